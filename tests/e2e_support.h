// Helpers for end-to-end tests: real processes started and stopped by pid,
// free loopback ports outside the kernel's ephemeral range, and a ZeroMQ
// request client with a bounded wait.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <netinet/in.h>
#include <arpa/inet.h>
#include <unistd.h>

#include <chrono>
#include <iterator>
#include <fstream>
#include <algorithm>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "security.h"
#include "wire.h"

extern char **environ;

namespace e2e {

inline std::string read_file(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

inline void write_file(const std::string &path, const std::string &bytes) {
    std::ofstream(path, std::ios::binary) << bytes;
}

// A scratch directory removed at the end of the test.
struct TempDir {
    std::string path;
    TempDir() {
        char tmpl[] = "/tmp/wordcount-test-XXXXXX";
        path = mkdtemp(tmpl);
    }
    ~TempDir() {
        std::string cmd = "rm -rf '" + path + "'";
        if (std::system(cmd.c_str()) != 0) perror("rm");
    }
    std::string file(const std::string &name) const { return path + "/" + name; }
};

// A child process with its standard output and error in files, and
// /dev/null for its standard input unless given input, a descriptor of the
// caller's that becomes the child's fd 0 (the caller still closes its
// own); error, when given, becomes its fd 2 in the same way. It starts with
// SIGPIPE's default action, as from a shell. The destructor kills it by pid
// if it is still running.
class Process {
public:
    Process(const std::vector<std::string> &argv, const std::string &dir, int input = -1, int error = -1) {
        static int serial = 0;
        std::string stem = dir + "/proc" + std::to_string(getpid()) + "-" + std::to_string(serial++);
        out_path_ = stem + ".out";
        err_path_ = stem + ".err";
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        if (input >= 0) posix_spawn_file_actions_adddup2(&actions, input, 0);
        else posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 1, out_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (error >= 0) posix_spawn_file_actions_adddup2(&actions, error, 2);
        else posix_spawn_file_actions_addopen(&actions, 2, err_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        posix_spawnattr_t attributes;
        posix_spawnattr_init(&attributes);
        sigset_t defaults;
        sigemptyset(&defaults);
        sigaddset(&defaults, SIGPIPE);
        posix_spawnattr_setsigdefault(&attributes, &defaults);
        posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF);
        std::vector<char *> args;
        for (const std::string &a : argv) args.push_back(const_cast<char *>(a.c_str()));
        args.push_back(nullptr);
        if (posix_spawn(&pid_, args[0], &actions, &attributes, args.data(), environ) != 0) pid_ = -1;
        posix_spawnattr_destroy(&attributes);
        posix_spawn_file_actions_destroy(&actions);
    }
    Process(const Process &) = delete;
    Process &operator=(const Process &) = delete;
    ~Process() { kill(SIGKILL); }

    pid_t pid() const { return pid_; }
    bool running() const { return pid_ > 0 && !status_; }

    // The exit status once the process has ended within timeout; -2 when it
    // died of a signal; nullopt if it is still running.
    std::optional<int> wait_for(std::chrono::milliseconds timeout) {
        auto deadline = std::chrono::steady_clock::now() + timeout;
        while (running()) {
            int st = 0;
            pid_t r = waitpid(pid_, &st, WNOHANG);
            if (r == pid_) {
                status_ = WIFEXITED(st) ? WEXITSTATUS(st) : -2;
                break;
            }
            if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return status_;
    }

    void kill(int sig) {
        if (!running()) return;
        ::kill(pid_, sig);
        wait_for(std::chrono::seconds(10));
    }

    std::string out() const { return read_file(out_path_); }
    std::string err() const { return read_file(err_path_); }

private:
    pid_t pid_ = -1;
    std::optional<int> status_;
    std::string out_path_;
    std::string err_path_;
};

// The loopback address's port.
inline sockaddr_in loopback(int port) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return addr;
}

// Whether nothing holds the loopback port.
inline bool can_bind(int port) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr = loopback(port);
    bool ok = ::bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) == 0;
    ::close(fd);
    return ok;
}

// Claims port for this process among the test processes running at once,
// which may each find the same port free before any binds it: a claim is
// a lock on a file named after the port, held until this process ends
// (the kernel lets it go then, so no claim outlives its process, and no
// two can take it at once, as they could when a stale claim file was
// removed and made again).
inline bool claim_port(int port) {
    const std::string dir = "/tmp/wordcount-test-ports";
    mkdir(dir.c_str(), 0777);
    std::string path = dir + "/" + std::to_string(port);
    int fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
    if (fd < 0) return false;
    if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
        ::close(fd);
        return false;
    }
    return true;  // the descriptor stays open, and the lock held
}

// A loopback port nobody listens on, outside the ephemeral range, so that
// no outgoing connection of the run can take it, and claimed so that no
// other test process picks it too. Spread by pid, so that parallel test
// processes seldom try the same ones.
inline int free_port() {
    int lo = 32768, hi = 60999;
    std::ifstream("/proc/sys/net/ipv4/ip_local_port_range") >> lo >> hi;
    static int next = 20000 + static_cast<int>(getpid() * 37 % 9000);
    for (int tries = 0; tries < 20000; ++tries) {
        int port = next++;
        if (next >= 65535) next = 20000;
        if (port >= lo && port <= hi) continue;
        if (can_bind(port) && claim_port(port)) return port;
    }
    return -1;
}

// Whether something listens on the loopback port (a TCP connection is made
// and closed at once).
inline bool listening(int port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    sockaddr_in addr = loopback(port);
    bool made = ::connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) == 0;
    ::close(fd);
    return made;
}

// Opens a raw TCP connection to an IPv4 host's port, writes bytes and
// closes it at once, as a port scan or a stray HTTP probe does.
inline void send_junk(const std::string &host, int port, const std::string &bytes) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    inet_pton(AF_INET, host.c_str(), &addr.sin_addr);
    if (::connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) == 0) {
        ssize_t sent = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        (void)sent;
    }
    ::close(fd);
}

// A TCP connection from the loopback address source (127.x.y.z: the
// kernel lets any of them be a source) to port, connecting in the
// background; -1 if the socket could not be made.
inline int connect_from(const std::string &source, int port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    sockaddr_in from{};
    from.sin_family = AF_INET;
    inet_pton(AF_INET, source.c_str(), &from.sin_addr);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<uint16_t>(port));
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd, reinterpret_cast<sockaddr *>(&from), sizeof from) != 0 ||
        (::connect(fd, reinterpret_cast<sockaddr *>(&to), sizeof to) != 0 && errno != EINPROGRESS)) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// The bytes a ZMTP 3.1 client sends first to a CURVE server, then the
// header of a command frame that claims size bytes: what an unknown client
// can send before any check, and libzmq takes memory for.
inline std::string curve_greeting_and_frame_header(uint64_t size) {
    std::string g("\xff\0\0\0\0\0\0\0\x01\x7f\x03\x01", 12);
    std::string mechanism = "CURVE";
    mechanism.resize(20, '\0');
    g += mechanism;
    g += std::string(32, '\0');
    g += '\x06';  // a command, with a long size
    for (int shift = 56; shift >= 0; shift -= 8) g += char((size >> shift) & 0xff);
    return g;
}

// Total CPU seconds a process has used (user and system).
inline double cpu_seconds(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    size_t close = text.rfind(')');
    if (close == std::string::npos) return -1;
    std::istringstream rest(text.substr(close + 2));
    std::string field;
    unsigned long long utime = 0, stime = 0;
    for (int i = 3; i <= 15 && rest >> field; ++i) {
        if (i == 14) utime = std::stoull(field);
        if (i == 15) stime = std::stoull(field);
    }
    return double(utime + stime) / double(sysconf(_SC_CLK_TCK));
}

// Descriptors a process holds open; -1 if unreadable.
inline long open_descriptors(pid_t pid) {
    std::string cmd = "ls /proc/" + std::to_string(pid) + "/fd 2>/dev/null | wc -l";
    FILE *p = popen(cmd.c_str(), "r");
    long n = -1;
    if (p && std::fscanf(p, "%ld", &n) != 1) n = -1;
    if (p) pclose(p);
    return n;
}

// A figure of a running process from /proc/PID/status in KiB ("VmHWM" for
// the peak resident size, "VmRSS" for the current one); -1 if unreadable.
inline long memory_kib(pid_t pid, const std::string &field) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);) {
        if (line.rfind(field + ":", 0) == 0) return std::stol(line.substr(field.size() + 1));
    }
    return -1;
}

// Polls cond every millisecond until it holds or timeout has passed;
// whether it held.
template <typename Cond>
bool wait_until(Cond cond, std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!cond()) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

// A request socket connected to a loopback port, each send and receive
// bounded by timeout_ms, its close by linger_ms; a closed socket if the
// connect failed.
inline wire::socket client(wire::context &ctx, int port, int timeout_ms, int linger_ms = 0) {
    wire::socket sock(ctx, ZMQ_REQ);
    char endpoint[ENDPOINT_SIZE];
    wire::endpoint(CONNECT_FORMAT, port, endpoint);
    sock.set_linger(linger_ms);
    sock.set_timeout(timeout_ms);
    if (zmq_connect(sock.get(), endpoint) != 0) sock.close();
    return sock;
}

// Sends one request to a port and waits at most timeout_ms for the reply;
// encrypted, as own to a server whose public key is server, when given.
inline std::optional<std::string> request(int port, std::string_view message, int timeout_ms = 5000,
                                          const security::keypair *own = nullptr,
                                          const security::key_text *server = nullptr) {
    wire::context ctx;
    wire::socket sock(ctx, ZMQ_REQ);
    char endpoint[ENDPOINT_SIZE];
    wire::endpoint(CONNECT_FORMAT, port, endpoint);
    std::string reply;
    if (!sock || !sock.set_linger(0) || !sock.set_timeout(timeout_ms)) return std::nullopt;
    if (own && server && !security::connect_encrypted(sock, *own, *server)) return std::nullopt;
    if (zmq_connect(sock.get(), endpoint) != 0 || !sock.send(message) || !sock.recv(reply)) return std::nullopt;
    return reply;
}

// A key pair made with tallyman --keygen as dir/name.key and dir/name.pub,
// read back; the secret key empty when either failed.
inline security::keypair keygen(const std::string &tallyman, const std::string &dir, const std::string &name) {
    security::keypair pair;
    std::string stem = dir + "/" + name;
    std::string cmd = "'" + tallyman + "' --keygen '" + stem + "' >/dev/null";
    std::string error;
    if (std::system(cmd.c_str()) != 0 || !security::read_secret(stem + ".key", pair, error)) return {};
    return pair;
}

// The table counted by the classic shell pipeline, in foreman's order.
inline std::string independent_table(const std::string &path) {
    std::string cmd = "LC_ALL=C tr -cs A-Za-z '\\n' < '" + path + "' | LC_ALL=C tr A-Z a-z | LC_ALL=C sort | uniq -c";
    FILE *p = popen(cmd.c_str(), "r");
    std::vector<std::pair<long, std::string>> rows;
    char line[4096];
    while (p && std::fgets(line, sizeof line, p)) {
        std::istringstream in(line);
        long n;
        std::string word;
        if (in >> n >> word) rows.emplace_back(-n, word);
    }
    if (p) pclose(p);
    std::sort(rows.begin(), rows.end());
    std::string table = "word,frequency\n";
    for (const auto &[n, w] : rows) table += w + "," + std::to_string(-n) + "\n";
    return table;
}

// Mixed case, punctuation, digits, bytes from 0x80 up, zero bytes, words
// longer than the window, and a vocabulary where a few words dominate.
inline std::string varied_text(size_t size, unsigned seed) {
    std::mt19937 rng(seed);
    const char *common[] = {"the", "The", "THE", "of", "and", "worker", "Tally", "a", "I"};
    const char *separators[] = {" ", ", ", ".\n", "  ", "-", "'", "\t", "42", " \xc3\xa9 ", std::string("\0", 1).c_str()};
    std::string text;
    while (text.size() < size) {
        unsigned r = rng() % 100;
        if (r < 50) {
            text += common[rng() % 9];
        } else if (r < 97) {
            size_t len = 1 + rng() % 8;
            for (size_t i = 0; i < len; ++i) text += char((rng() % 2 ? 'a' : 'A') + rng() % 6);
        } else {
            size_t len = 21 + rng() % 30;
            for (size_t i = 0; i < len; ++i) text += char('a' + rng() % 26);
        }
        unsigned s = rng() % 10;
        if (s == 9) text += '\0';
        else text += separators[s];
    }
    return text;
}

}  // namespace e2e
