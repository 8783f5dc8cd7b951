#include "security.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string_view>

#include "diag.h"

// libzmq has the option, but its header shows it only to draft builds.
#ifndef ZMQ_ZAP_ENFORCE_DOMAIN
#define ZMQ_ZAP_ENFORCE_DOMAIN 93
#endif

namespace security {

namespace {

// The access requests of one context arrive here (libzmq's fixed name).
constexpr const char ZAP_ENDPOINT[] = "inproc://zeromq.zap.01";
// The domain every serving socket names in its requests: with a domain,
// libzmq refuses a client when no handler answers.
constexpr const char ZAP_DOMAIN[] = "tallyman";
// How often the handler looks whether it should stop.
constexpr int ZAP_POLL_MS = 200;
// Refused clients are noted once per interval at most, with a count: a
// client may try as often as it likes.
constexpr std::chrono::seconds REFUSAL_NOTE_INTERVAL{5};
// A key file is a line; anything longer is not one.
constexpr size_t MOST_KEY_FILE = 256;

std::string why(const std::string &path, const char *what) { return path + ": " + what; }
std::string why_errno(const std::string &path) { return why(path, std::strerror(errno)); }

// One for the process: every port's handler notes into it.
collapsed_note &refusals() {
    static collapsed_note note("tallyman", "refused a client whose key is not allowed",
                               "refused %lu more clients whose key is not allowed", REFUSAL_NOTE_INTERVAL);
    return note;
}

bool decode(const char *z85, key_bytes &out) { return zmq_z85_decode(out.data(), z85) != nullptr; }

// As ssh's StrictModes: a key file, or the allow-list folder, must belong
// to this user or to root, and no one else may write it (group-writable
// is refused too, as ssh does): whoever can write it could put their own
// key there. False with the reason in error, the path named first.
bool trusted(const std::string &path, const struct stat &st, const char *what, std::string &error) {
    char reason[160];
    if (st.st_uid != 0 && st.st_uid != geteuid()) {
        std::snprintf(reason, sizeof reason, "this %s belongs to another user (uid %u): it must be yours or root's",
                      what, unsigned(st.st_uid));
    } else if (st.st_mode & (S_IWGRP | S_IWOTH)) {
        std::snprintf(reason, sizeof reason, "others may write this %s (mode %04o); chmod go-w it", what,
                      unsigned(st.st_mode & 07777));
    } else {
        return true;
    }
    error = why(path, reason);
    return false;
}

// Creates path with mode and the key as its one line; never replaces a file.
bool write_key_file(const std::string &path, const key_text &key, mode_t mode, std::string &error) {
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, mode);
    if (fd < 0) {
        error = why_errno(path);
        return false;
    }
    // The umask may have taken bits away; it must not have added any.
    bool ok = fchmod(fd, mode) == 0 && write_all(fd, std::string(key.z85) + "\n") && fsync(fd) == 0;
    if (!ok) error = why_errno(path);
    if (close(fd) != 0 && ok) {
        error = why_errno(path);
        ok = false;
    }
    if (!ok) unlink(path.c_str());
    return ok;
}

// Reads the one key of a key file into out. Any key file must be trusted
// (above); secret: the file must not be open to anyone but its owner.
bool read_key_file(const std::string &path, bool secret, key_text &out, std::string &error) {
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) {
        error = why_errno(path);
        return false;
    }
    struct stat st {};
    char buf[MOST_KEY_FILE + 1];
    ssize_t n = -1;
    if (fstat(fd, &st) != 0) {
        error = why_errno(path);
    } else if (!S_ISREG(st.st_mode)) {
        error = why(path, "not a regular file");
    } else if (secret && (st.st_mode & (S_IRWXG | S_IRWXO))) {
        char mode[96];
        std::snprintf(mode, sizeof mode, "others may read this secret key (mode %04o); chmod 600 it",
                      unsigned(st.st_mode & 07777));
        error = why(path, mode);
    } else if (trusted(path, st, "key file", error)) {
        while ((n = read(fd, buf, sizeof buf)) < 0 && errno == EINTR) {
        }
        if (n < 0) error = why_errno(path);
    }
    close(fd);
    if (n < 0) return false;
    std::string_view text(buf, size_t(n));
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) text.remove_suffix(1);
    key_bytes bytes;
    char z85[KEY_TEXT + 1] = {};
    if (text.size() == KEY_TEXT) std::memcpy(z85, text.data(), KEY_TEXT);
    explicit_bzero(buf, sizeof buf);
    if (text.size() != KEY_TEXT || !decode(z85, bytes)) {
        error = why(path, "not a key file (one key of 40 Z85 characters, as tallyman --keygen writes)");
        return false;
    }
    std::memcpy(out.z85, z85, sizeof z85);
    explicit_bzero(z85, sizeof z85);
    return true;
}

bool set_key(wire::socket &sock, int option, const key_text &key) {
    return zmq_setsockopt(sock.get(), option, key.z85, KEY_TEXT + 1) == 0;
}

bool set_int(wire::socket &sock, int option, int value) {
    return zmq_setsockopt(sock.get(), option, &value, sizeof value) == 0;
}

}  // namespace

keypair::~keypair() { explicit_bzero(secret_key.z85, sizeof secret_key.z85); }

bool generate(const std::string &name, std::string &error) {
    std::string secret_path = name + ".key";
    std::string public_path = name + ".pub";
    keypair pair;
    if (zmq_curve_keypair(pair.public_key.z85, pair.secret_key.z85) != 0) {
        error = std::string("could not make a key pair: ") + std::strerror(errno);
        return false;
    }
    struct stat st {};
    if (lstat(public_path.c_str(), &st) == 0) {
        error = why(public_path, "exists already; not replaced");
        return false;
    }
    if (!write_key_file(secret_path, pair.secret_key, 0600, error)) {
        if (errno == EEXIST) error = why(secret_path, "exists already; not replaced");
        return false;
    }
    if (!write_key_file(public_path, pair.public_key, 0644, error)) {
        if (errno == EEXIST) error = why(public_path, "exists already; not replaced");
        unlink(secret_path.c_str());
        return false;
    }
    return true;
}

// Whether path's file name ends with suffix (as tallyman --keygen names its
// files: NAME.key, the secret one, and NAME.pub).
bool named(const std::string &path, std::string_view suffix) {
    size_t slash = path.rfind('/');
    std::string_view name = std::string_view(path).substr(slash == std::string::npos ? 0 : slash + 1);
    return name.size() > suffix.size() && name.substr(name.size() - suffix.size()) == suffix;
}

bool read_secret(const std::string &path, keypair &out, std::string &error) {
    // Any 40 Z85 characters make a secret key, so a public key file given
    // here would be taken, after the chmod its mode asks for, and every
    // handshake would fail.
    if (named(path, ".pub")) {
        error = why(path, "a public key file (NAME.pub); give the secret one, NAME.key");
        return false;
    }
    if (!read_key_file(path, true, out.secret_key, error)) return false;
    if (zmq_curve_public(out.public_key.z85, out.secret_key.z85) != 0) {
        error = why(path, "not a secret key");
        return false;
    }
    return true;
}

bool read_public(const std::string &path, key_text &out, std::string &error) {
    if (named(path, ".key")) {
        error = why(path, "a secret key file (NAME.key); give the public one, NAME.pub");
        return false;
    }
    return read_key_file(path, false, out, error);
}

bool read_allowed(const std::string &dir, std::vector<key_bytes> &out, std::string &error) {
    DIR *d = opendir(dir.c_str());
    if (!d) {
        error = why_errno(dir);
        return false;
    }
    out.clear();
    // Whoever may add a file here could let their own key in.
    struct stat st {};
    bool ok = fstat(dirfd(d), &st) == 0;
    if (!ok) error = why_errno(dir);
    ok = ok && trusted(dir, st, "folder", error);
    for (dirent *e; ok && (e = readdir(d)) != nullptr;) {
        std::string_view name = e->d_name;
        if (name.size() <= 4 || name.front() == '.' || !name.ends_with(".pub")) continue;
        key_text key;
        key_bytes bytes;
        ok = read_public(dir + "/" + std::string(name), key, error) && decode(key.z85, bytes);
        if (ok) out.push_back(bytes);
    }
    closedir(d);
    if (ok && out.empty()) {
        error = why(dir, "holds no public key files (NAME.pub): no client could be let in");
        ok = false;
    }
    return ok;
}

bool serve_encrypted(wire::socket &sock, const keypair &key) {
    return set_int(sock, ZMQ_CURVE_SERVER, 1) && set_key(sock, ZMQ_CURVE_SECRETKEY, key.secret_key) &&
           zmq_setsockopt(sock.get(), ZMQ_ZAP_DOMAIN, ZAP_DOMAIN, sizeof ZAP_DOMAIN - 1) == 0 &&
           set_int(sock, ZMQ_ZAP_ENFORCE_DOMAIN, 1);
}

bool connect_encrypted(wire::socket &sock, const keypair &own, const key_text &server) {
    return set_key(sock, ZMQ_CURVE_SERVERKEY, server) && set_key(sock, ZMQ_CURVE_PUBLICKEY, own.public_key) &&
           set_key(sock, ZMQ_CURVE_SECRETKEY, own.secret_key);
}

allow_list::allow_list(wire::context &ctx, std::vector<key_bytes> allowed)
    : ctx_(ctx), allowed_(std::move(allowed)) {
    std::sort(allowed_.begin(), allowed_.end());
}

allow_list::~allow_list() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    sock_.close();
}

bool allow_list::start() {
    sock_ = wire::socket(ctx_, ZMQ_REP);
    if (!sock_ || !sock_.set_linger(0) || zmq_bind(sock_.get(), ZAP_ENDPOINT) != 0) {
        int err = errno;
        sock_.close();
        errno = err;
        return false;
    }
    try {
        thread_ = std::thread(&allow_list::serve, this);
    } catch (const std::system_error &e) {
        sock_.close();
        errno = e.code().value();
        return false;
    }
    return true;
}

bool allow_list::allowed(const std::string &key) const {
    if (key.size() != KEY_BYTES) return false;
    key_bytes k;
    std::memcpy(k.data(), key.data(), KEY_BYTES);
    return std::binary_search(allowed_.begin(), allowed_.end(), k);
}

// One request: version, request id, domain, client address, routing id,
// mechanism, then the client's public key; one reply: version, request
// id, status code and text, user id, metadata.
void allow_list::serve() {
    constexpr size_t MOST_PARTS = 16;
    while (!stop_) {
        zmq_pollitem_t item{sock_.get(), 0, ZMQ_POLLIN, 0};
        int ready = zmq_poll(&item, 1, ZAP_POLL_MS);
        if (ready < 0 && errno == EINTR) continue;
        if (ready < 0) break;
        refusals().flush();
        if (ready == 0) continue;
        std::vector<std::string> parts;
        bool received = true;
        do {
            std::string part;
            received = sock_.recv(part);
            if (received && parts.size() < MOST_PARTS) parts.push_back(std::move(part));
        } while (received && sock_.more());
        if (!received) break;
        bool ok = parts.size() == 7 && parts[0] == "1.0" && parts[5] == "CURVE" && allowed(parts[6]);
        if (!ok) {
            ++refused_;
            refusals().note(parts.size() > 3 && !parts[3].empty() ? parts[3] : "an unknown address");
        }
        std::string id = parts.size() > 1 ? parts[1] : std::string();
        bool sent = sock_.send("1.0", ZMQ_SNDMORE) && sock_.send(id, ZMQ_SNDMORE) &&
                    sock_.send(ok ? "200" : "400", ZMQ_SNDMORE) &&
                    sock_.send(ok ? "OK" : "key not allowed", ZMQ_SNDMORE) && sock_.send("", ZMQ_SNDMORE) &&
                    sock_.send("");
        if (!sent) break;
    }
    // Closed, so that libzmq finds no handler: with the domain enforced,
    // every client is then refused.
    sock_.close();
}

}  // namespace security
