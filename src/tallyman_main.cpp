// tallyman: the word-count worker. One service thread per port answers map,
// reduce and shutdown requests, one at a time per port.
#include <fcntl.h>
#include <getopt.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstddef>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "address.h"
#include "command_line.h"
#include "diag.h"
#include "gate.h"
#include "security.h"
#include "tallyman.h"
#include "wire.h"

namespace {

// How long a "rip" reply may take to leave before the process ends anyway.
constexpr int RIP_LINGER_MS = 2000;

// The default limit on one request's size; see --help.
constexpr int64_t DEFAULT_MAX_REQUEST = int64_t(256) << 20;
// A request client has one request outstanding; more queued per connection
// only holds memory (up to the size limit each) for a client that floods.
constexpr int RECEIVE_QUEUE = 4;
// So too for replies: a client that sends requests without reading the
// replies had up to libzmq's default of 1000 of them held for it. A reply
// past this is dropped (see send_reply).
constexpr int SEND_QUEUE = 4;

// How long a new connection may take to finish its handshake before
// libzmq drops it (its own default is 30 s). An allowed client needs a few
// round trips (about 1 ms on this machine, 0.2 s over a 20 ms link), and
// the access check, which a loaded host (or a checked build) may hold up
// for a second or more: 2 s cut allowed clients off there. foreman waits
// as long for a handshake. Until then a connection holds a descriptor and
// its share of memory, within the watch's limits.
constexpr int HANDSHAKE_MS = 5000;
// The most a client may send before its handshake is done: an allowed
// client sends about 600 bytes (greeting, HELLO, INITIATE); libzmq itself
// would take a frame of up to --max-request bytes there.
constexpr uint64_t HANDSHAKE_BYTES = 8192;
// Connections the kernel queues for libzmq to accept (libzmq's default is
// 100): under a flood, a full queue turns an allowed client's connection
// away, and its next try comes a second or more later.
constexpr int LISTEN_BACKLOG = 1024;
// Connections in their handshake at once, on all ports (see gate.h).
constexpr size_t MOST_IN_HANDSHAKE = 1024;
// Descriptors: the process's own (standard streams, the gate's epoll and
// wake-up descriptors, spares), and each port's: its context (two threads, each with an epoll
// descriptor and a wake-up descriptor, and the context's own), the
// socket's wake-up descriptor, the listening socket, the monitor's two
// pair sockets, and the access handler's socket with keys.
constexpr size_t PROCESS_DESCRIPTORS = 9;
constexpr size_t PORT_DESCRIPTORS = 9;
// Kept free, so that libzmq never runs out while the gate catches up.
constexpr size_t SPARE_DESCRIPTORS = 16;
// The fewest connections a port must be able to hold to be served at all.
constexpr size_t LEAST_CONNECTIONS_PER_PORT = 4;

std::atomic<int> bound_ports{0};
int64_t max_request = DEFAULT_MAX_REQUEST;
std::string bind_host = "127.0.0.1";  // the address every port is bound on
bool bind_ipv6 = false;
// With a key, every port serves encrypted and lets in only allowed clients.
std::optional<security::keypair> server_key;
std::vector<security::key_bytes> allowed_clients;

// Port 0 asks for any free port, which the system chooses.
constexpr int ANY_PORT = 0;

// Each service thread's port once bound (the system's choice for port 0),
// or -1 when it could not bind; what the readiness report says.
struct readiness {
    std::mutex lock;
    std::condition_variable settled_cv;
    std::vector<int> ports;
    size_t settled = 0;

    void settle(size_t index, int port) {
        std::lock_guard<std::mutex> hold(lock);
        ports[index] = port;
        ++settled;
        settled_cv.notify_all();
    }
    void wait_all() {
        std::unique_lock<std::mutex> hold(lock);
        settled_cv.wait(hold, [&] { return settled == ports.size(); });
    }
} ready;

const char HELP[] =
    "Usage: tallyman [OPTION]... <port> [<port> ...]\n"
    "  or:  tallyman --keygen NAME\n"
    "\n"
    "Word-count worker. Binds each port (one service thread per port) and\n"
    "answers foreman's requests: \"map\" + cleaned text gets word tallies,\n"
    "\"red\" + tally text gets decimal counts, \"rip\" ends the process.\n"
    "Anything that is no request from a request socket is dropped unanswered.\n"
    "\n"
    "Options:\n"
    "  --quiet              no progress lines; failure reports still appear\n"
    "  --max-request BYTES  the largest request accepted, tag included (default\n"
    "                       268435456, 256 MiB); the connection of a client that\n"
    "                       sends a larger one is dropped unanswered before any\n"
    "                       memory is taken for it, and the port keeps serving;\n"
    "                       a request of ordinary text takes about twice its\n"
    "                       size to serve, one of all-different words up to\n"
    "                       about 7 times (measured), so lower this on a\n"
    "                       small machine\n"
    "  --bind ADDRESS       the address to bind every port on: an IPv4 address,\n"
    "                       [IPv6] or * for all (default 127.0.0.1, this machine\n"
    "                       only). Anything but a loopback address needs --key\n"
    "                       and --allow, or --insecure\n"
    "  --key FILE           serve encrypted (CURVE) with the secret key in FILE,\n"
    "                       which only its owner may read; needs --allow\n"
    "  --allow DIR          with --key: let in only clients whose public key\n"
    "                       file (NAME.pub) is in DIR, read at start; any other\n"
    "                       client is refused before it can send a request, and\n"
    "                       said so on standard error\n"
    "  --insecure           serve unencrypted on a --bind address other hosts can\n"
    "                       reach: anyone who reaches the port can send requests,\n"
    "                       a \"rip\" that ends the worker included\n"
    "  --ready-fd FD        once every port is bound or has failed, write the\n"
    "                       ports bound, in the order given, on one line to\n"
    "                       descriptor FD and close it; port 0 is any free\n"
    "                       port, so this line says which one. FD is closed\n"
    "                       without a line when no port could be bound. With\n"
    "                       NOTIFY_SOCKET set (systemd's Type=notify), READY=1\n"
    "                       is also sent there once a port is bound\n"
    "  --keygen NAME        write a new key pair, NAME.key (secret, mode 0600)\n"
    "                       and NAME.pub (public), and exit; an existing file is\n"
    "                       never replaced\n"
    "  -h, --help           show this help and exit\n"
    "  --version            show the version and exit\n"
    "\n"
    "Connections that have not finished their handshake are held to limits (5 s,\n"
    "8 KiB sent, 1024 at once, all connections below the open-file limit, which\n"
    "is raised to the hard one); over them, the oldest from the address with\n"
    "the most goes, so that clients with no key cannot keep others out.\n"
    "\n"
    "Exit status: 0 after a shutdown request or --keygen; 1 on a usage error,\n"
    "an unreadable key, too few open files for the ports, an unsupported or\n"
    "unservable request, or when no port could be bound. SIGINT or SIGTERM ends\n"
    "the worker at once.\n";

// Other threads may be inside a request; nothing of theirs needs unwinding.
[[noreturn]] void end_process(int status) {
    std::fflush(nullptr);
    std::_Exit(status);
}

char *handle(TYPE type, std::string_view payload) {
    progress(type == MAP ? "Handling MAP\n" : "Handling RED\n");
    return tallyman::answer(type, payload);
}

// The next request from a request client, with its envelope: the id libzmq
// gives the connection and the empty part a request socket sends first.
// Messages of any other shape (junk on the port, a client that speaks no
// request and reply) are dropped whole: served, their reply would take
// the place of another client's. False when the socket failed.
bool next_request(wire::socket &sock, wire::message &client, wire::message &request) {
    for (;;) {
        if (!sock.recv(client)) {
            if (errno == EINTR) continue;
            return false;
        }
        size_t parts = 1;
        bool delimited = false;
        wire::message other;
        while (sock.more()) {
            ++parts;
            if (!sock.recv(parts == 3 ? request : other)) return false;
            if (parts == 2) delimited = other.view().empty();
        }
        if (parts == 3 && delimited) return true;
        progress("Dropped a message that is no request\n");
    }
}

// Whether the connection a request came in on has ended: its client gave
// the request up (another worker's reply came first, or it timed out),
// and a reply would reach no one. A connection's descriptor stays open
// until libzmq has seen it end, so one that is closed, or whose peer hung
// up, says so; one taken by a newer connection since looks alive, and its
// request is served as before. A message libzmq decrypted carries no
// descriptor: served.
bool client_gone(wire::message &request) {
    int fd = zmq_msg_get(request.get(), ZMQ_SRCFD);
    if (fd < 0) return false;
    pollfd p{fd, POLLRDHUP, 0};
    return poll(&p, 1, 0) == 1 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR | POLLNVAL));
}

enum class sent { yes, dropped, failed };

// Sends the reply to client, in the envelope its request came in; dropped
// when the client can take none (gone, or its queue full): nothing of the
// reply went, and the port serves on, waiting for no one.
// libzmq learns that a connection's replies were taken from notes to this
// thread, sent every few replies and read in batches, so a request
// client's queue can look full though its earlier replies went, and a
// router dropped such a live client's reply without a word (beside a
// client that read nothing, within a few thousand replies; a client with
// no timeout then waits for ever). The note was sent before the client's
// request came, so a queue that looks full is asked again once the notes
// waiting are read.
sent send_reply(wire::socket &sock, wire::message &client, std::string_view reply) {
    bool first = sock.send(client.view(), ZMQ_SNDMORE | ZMQ_DONTWAIT);
    if (!first && errno == EAGAIN && sock.take_notes()) first = sock.send(client.view(), ZMQ_SNDMORE | ZMQ_DONTWAIT);
    if (!first) return errno == EHOSTUNREACH || errno == EAGAIN ? sent::dropped : sent::failed;
    return sock.send("", ZMQ_SNDMORE) && sock.send(reply) ? sent::yes : sent::failed;
}

// The port a bound socket listens on, from its last endpoint; -1 if unknown.
int bound_port(wire::socket &sock) {
    char last[256];
    size_t size = sizeof last;
    if (zmq_getsockopt(sock.get(), ZMQ_LAST_ENDPOINT, last, &size) != 0) return -1;
    const char *colon = std::strrchr(last, ':');
    return colon ? std::atoi(colon + 1) : -1;
}

// Settles a service thread's readiness as failed unless it bound its port.
struct settle_unless_bound {
    size_t index;
    bool bound = false;
    ~settle_unless_bound() {
        if (!bound) ready.settle(index, -1);
    }
};

void workerFunc(int port, size_t index) {
    settle_unless_bound settle{index};
    wire::context ctx;
    if (!ctx) {
        report("[THREAD] Failed to create context");
        return;
    }
    // Answers the encrypted socket's access checks; bound before the
    // socket is, so no client is ever let in unchecked.
    std::optional<security::allow_list> access;
    if (server_key) {
        access.emplace(ctx, allowed_clients);
        if (!access->start()) {
            report("[THREAD] Failed to start the access checks");
            return;
        }
    }
    // A router socket, so that every message's envelope can be checked;
    // request clients see the same wire as from a reply socket.
    wire::socket sock(ctx, ZMQ_ROUTER);
    // Watched before it is bound, so that no connection goes unseen.
    // Encrypted, a request arrives as a box that is longer than it (a
    // limit near the largest is no limit: it stays there, not wrapped).
    const int64_t overhead = server_key ? security::BOX_OVERHEAD : 0;
    int64_t frame_limit = std::min(max_request, INT64_MAX - overhead) + overhead;
    if (!sock || !sock.set_max_message(frame_limit) || !sock.set_receive_queue(RECEIVE_QUEUE) ||
        !sock.set_send_queue(SEND_QUEUE) || !sock.set_mandatory_routing() ||
        !sock.set_handshake_timeout(HANDSHAKE_MS) || !sock.set_backlog(LISTEN_BACKLOG) ||
        (server_key && !security::serve_encrypted(sock, *server_key)) || !gate::watch(ctx, sock)) {
        report("[THREAD] Failed to create socket");
        return;
    }
    if ((port < MIN_PORT && port != ANY_PORT) || port > MAX_PORT) {
        errno = EINVAL;
        report("Failed to connect");
        return;
    }
    std::string endpoint = "tcp://" + bind_host + ":" + std::to_string(port);
    if ((bind_ipv6 && !sock.set_ipv6()) || zmq_bind(sock.get(), endpoint.c_str()) != 0) {
        report("Failed to connect");
        report_named("tallyman", endpoint.c_str());
        return;
    }
    ++bound_ports;
    settle.bound = true;
    int got = bound_port(sock);
    ready.settle(index, got);
    // Port 0 is the system's choice: said, for a worker started by hand.
    if (port == ANY_PORT) progress("Port 0 is port %d\n", got);
    sock.set_linger(RIP_LINGER_MS);

    // Served where libzmq received it: a copy would double a large
    // request's memory, and a reused string would keep its size for good.
    wire::message client;
    wire::message message;
    for (;;) {
        if (!next_request(sock, client, message)) {
            // A socket that failed cannot receive again.
            report("Failed to receive request");
            return;
        }
        std::string_view request = message.view();
        if (request.empty()) {
            // The client still waits for an answer, or its socket would be stuck.
            report("Failed to receive request");
            if (send_reply(sock, client, "") == sent::failed) {
                report("Failed to send response");
                return;
            }
            continue;
        }
        char last[256];
        size_t last_size = sizeof last;
        if (zmq_getsockopt(sock.get(), ZMQ_LAST_ENDPOINT, last, &last_size) == 0) {
            progress("Got request from: %s\n", last);
        }
        TYPE type = get_request_type(request);
        if (type == RIP) {
            progress("Handling RIP\n");
            send_reply(sock, client, std::string_view(RIP_REPLY, RIP_REPLY_LENGTH));
            // A decrypted request may lie in a buffer of libzmq's, which
            // must be let go before the context ends.
            client.release();
            message.release();
            sock.close();
            access.reset();
            ctx.term();
            end_process(0);
        }
        if (type == UNSUPPORTED) {
            report("Got unsupported request\n");
            end_process(1);
        }
        if (client_gone(message)) {
            progress("Dropped a request whose client has gone\n");
            continue;
        }
        char *reply = handle(type, request.substr(TAG_LENGTH));
        if (reply == nullptr) {
            // No reply at all: the client sends the chunk elsewhere.
            report("Could not extract dyads");
            end_process(1);
        }
        progress("Sending content: %s\n", reply);
        sent result = send_reply(sock, client, reply);
        std::free(reply);
        if (result == sent::failed) {
            report("Failed to send response");
            return;
        }
        if (result == sent::dropped) progress("Dropped a reply its client did not take\n");
    }
}

// An open descriptor's number, or -1 for anything else.
int descriptor_number(const char *arg) {
    std::optional<uint64_t> n = command_line::whole(arg, 0, INT_MAX);
    return n && fcntl(static_cast<int>(*n), F_GETFD) != -1 ? static_cast<int>(*n) : -1;
}

// Sends READY=1 to systemd's notification socket (a path, or @name in the
// abstract namespace), as sd_notify does.
void notify_systemd(const char *path) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    size_t length = std::strlen(path);
    if (length == 0 || length >= sizeof addr.sun_path) return;
    std::memcpy(addr.sun_path, path, length);
    if (addr.sun_path[0] == '@') addr.sun_path[0] = '\0';
    int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return;
    const char message[] = "READY=1";
    if (::sendto(fd, message, sizeof message - 1, 0, reinterpret_cast<sockaddr *>(&addr),
                 socklen_t(offsetof(sockaddr_un, sun_path) + length)) < 0) {
        report("tallyman: could not notify systemd");
    }
    ::close(fd);
}

// Once every service thread has bound its port or failed: the ports bound
// on one line to fd, which is then closed (without a line when none was
// bound), and READY=1 to systemd when it asked for it.
void tell_ready(int fd, const std::vector<int> &ports) {
    std::string line;
    for (int port : ports) {
        if (port < 0) continue;
        if (!line.empty()) line += ' ';
        line += std::to_string(port);
    }
    if (fd >= 0) {
        if (!line.empty()) {
            line += '\n';
            if (!write_all(fd, line)) report("tallyman: could not write the ports to --ready-fd");
        }
        ::close(fd);
    }
    const char *notify = std::getenv("NOTIFY_SOCKET");
    if (notify && !line.empty()) notify_systemd(notify);
}

}  // namespace

int main(int argc, char **argv) {
    // Before any descriptor is opened: see command_line.h.
    if (!command_line::standard_descriptors()) return 1;
    stop_on_signals("tallyman: stopped by a signal\n");
    // A log whose reader went (standard error into a pipe that was closed)
    // must not end a service at its next note: the note is lost, and the
    // port keeps serving. libzmq's own sockets never raise the signal.
    std::signal(SIGPIPE, SIG_IGN);
    const char *bind_address = "127.0.0.1";
    const char *key_file = nullptr;
    const char *allow_dir = nullptr;
    const char *keygen = nullptr;
    bool insecure = false;
    int ready_fd = -1;
    static const option long_options[] = {
        {"quiet", no_argument, nullptr, 'q'},      {"max-request", required_argument, nullptr, 'm'},
        {"bind", required_argument, nullptr, 'b'}, {"insecure", no_argument, nullptr, 'i'},
        {"key", required_argument, nullptr, 'k'},  {"allow", required_argument, nullptr, 'a'},
        {"keygen", required_argument, nullptr, 'g'}, {"help", no_argument, nullptr, 'h'},
        {"ready-fd", required_argument, nullptr, 'r'}, {"version", no_argument, nullptr, 'V'},
        {nullptr, 0, nullptr, 0},
    };
    // "+": options end at the first argument that is not one (a port);
    // ":": a missing value is told apart from an unknown option.
    opterr = 0;
    for (int c; (c = getopt_long(argc, argv, "+:h", long_options, nullptr)) != -1;) {
        switch (c) {
        case 'q': quiet_mode() = true; break;
        case 'm':
            max_request = int64_t(command_line::whole(optarg, 0, INT64_MAX).value_or(0));
            if (max_request < wire::LEAST_MAX_REQUEST) {
                std::fprintf(stderr,
                             "tallyman: --max-request needs a whole number of bytes, at least %lld: the connection "
                             "handshake is held to the same limit (see --help)\n",
                             static_cast<long long>(wire::LEAST_MAX_REQUEST));
                return 1;
            }
            break;
        case 'b': bind_address = optarg; break;
        case 'i': insecure = true; break;
        case 'k': key_file = optarg; break;
        case 'a': allow_dir = optarg; break;
        case 'g':
            if (keygen) {
                std::fputs("tallyman: --keygen is given once: one key pair a run (see --help)\n", stderr);
                return 1;
            }
            keygen = optarg;
            break;
        case 'r':
            ready_fd = descriptor_number(optarg);
            if (ready_fd < 0) {
                std::fprintf(stderr, "tallyman: --ready-fd needs an open descriptor's number (see --help)\n");
                return 1;
            }
            break;
        case 'h': return command_line::print("tallyman", HELP);
        case 'V': return command_line::print("tallyman", "tallyman " WORDCOUNT_VERSION "\n");
        case ':':
            if (optopt == 'm') {
                std::fprintf(stderr, "tallyman: --max-request needs a whole number of bytes, at least %lld (see --help)\n",
                             static_cast<long long>(wire::LEAST_MAX_REQUEST));
            } else {
                std::fprintf(stderr, "tallyman: %s needs a value (see --help)\n", argv[optind - 1]);
            }
            return 1;
        default:
            std::fprintf(stderr, "tallyman: unknown option '%s' (see --help)\n", argv[optind - 1]);
            return 1;
        }
    }
    int first = optind;
    if (keygen) {
        // NAME ends in a file name of its own: "", "keys/" or "." would make
        // hidden files (.key, ..key).
        std::string_view name(keygen);
        std::string_view last = name.substr(name.rfind('/') + 1);
        if (last.empty() || last == "." || last == "..") {
            std::fprintf(stderr, "tallyman: --keygen needs a NAME that ends in a file name, not '%s' (see --help)\n",
                         keygen);
            return 1;
        }
        if (first < argc) {
            std::fputs("tallyman: --keygen takes no ports: it writes a key pair and exits (see --help)\n", stderr);
            return 1;
        }
        std::string error;
        if (!security::generate(keygen, error)) {
            std::fprintf(stderr, "tallyman: %s\n", error.c_str());
            return 1;
        }
        std::printf("tallyman: wrote %s.key (secret: keep it on this host) and %s.pub (public: copy it to the "
                    "other side)\n",
                    keygen, keygen);
        if (std::fflush(stdout) != 0) {
            report("tallyman: the key pair was written, but not this note of it");
            return 1;
        }
        return 0;
    }
    if (!key_file != !allow_dir) {
        // A key without an allow-list would let every client in.
        std::fputs("tallyman: --key and --allow go together: the key encrypts, the folder says who may connect "
                   "(see --help)\n",
                   stderr);
        return 1;
    }
    if (key_file) {
        std::string error;
        server_key.emplace();
        // An error names the option its file or folder came from.
        const char *option = nullptr;
        if (!security::read_secret(key_file, *server_key, error)) {
            option = "--key";
        } else if (!security::read_allowed(allow_dir, allowed_clients, error)) {
            option = "--allow";
        }
        if (option) {
            std::fprintf(stderr, "tallyman: %s %s\n", option, error.c_str());
            return 1;
        }
    }
    bool loopback = false;
    if (!address::parse_bind(bind_address, bind_ipv6, loopback)) {
        std::fprintf(stderr, "tallyman: '%s' is no address to bind: an IPv4 address, [IPv6] or * (see --help)\n",
                     bind_address);
        return 1;
    }
    if (!loopback && !insecure && !server_key) {
        // Anyone who reaches the port could send requests, a shutdown among them.
        std::fprintf(stderr,
                     "tallyman: %s is reachable from other hosts, and without keys requests there are neither "
                     "encrypted nor checked: anyone who reaches the port can send them, \"rip\" included; give "
                     "--key and --allow, or --insecure to serve there anyway\n",
                     bind_address);
        return 1;
    }
    bind_host = bind_address;
    if (first >= argc) {
        std::fprintf(stderr, "Usage: %s <port>\n", argv[0]);
        return 1;
    }
    std::vector<int> ports;
    for (int i = first; i < argc; ++i) {
        // "0" is ANY_PORT: any free port, named on --ready-fd once bound.
        ports.push_back(command_line::port(argv[i]));
        if (ports.back() == 0 && std::strcmp(argv[i], "0") != 0) {
            std::fprintf(stderr, "tallyman: '%s' is not a port (0 for any, or 1-65535)\n", argv[i]);
            return 1;
        }
    }

    // Every port must be able to hold connections, with descriptors to
    // spare: libzmq aborts when it cannot make its own descriptors, and
    // retries accepting at full speed when it has none for a connection.
    size_t limit = command_line::raise_descriptor_limit();
    size_t per_port = PORT_DESCRIPTORS + (server_key ? 1 : 0);
    size_t fixed = PROCESS_DESCRIPTORS + SPARE_DESCRIPTORS + limit / 16 + per_port * ports.size();
    if (limit < fixed || limit - fixed < LEAST_CONNECTIONS_PER_PORT * ports.size()) {
        std::fprintf(stderr,
                     "tallyman: %zu port%s need%s at least %zu open files, and %zu are allowed (ulimit -n): raise the "
                     "limit, or serve fewer ports from one process\n",
                     ports.size(), ports.size() == 1 ? "" : "s", ports.size() == 1 ? "s" : "",
                     (fixed - limit / 16 + LEAST_CONNECTIONS_PER_PORT * ports.size()) * 16 / 15 + 1, limit);
        return 1;
    }
    gate::limits gate_limits;
    gate_limits.most_connections = limit - fixed;
    // Half of them at most, so that a flood leaves room for clients let in.
    gate_limits.most_in_handshake =
        std::min(MOST_IN_HANDSHAKE, std::max<size_t>(1, gate_limits.most_connections / 2));
    gate_limits.handshake_bytes = HANDSHAKE_BYTES;
    gate_limits.sent_when_done = gate::sent_when_done(server_key.has_value());
    if (!gate::start(gate_limits)) {
        report("[MAIN] Failed to start the connection watch");
        return 1;
    }

    progress("Starting...\n");
    std::vector<std::thread> threads;
    ready.ports.assign(ports.size(), -1);
    for (size_t i = 0; i < ports.size(); ++i) {
        try {
            threads.emplace_back(workerFunc, ports[i], i);
        } catch (const std::system_error &) {
            report("[MAIN] Failed to create thread");
            end_process(1);
        }
        progress("Initialized Thread: %d\n", static_cast<int>(threads.size()));
    }
    progress("Init DONE\n");
    if (ready_fd >= 0 || std::getenv("NOTIFY_SOCKET")) {
        ready.wait_all();
        tell_ready(ready_fd, ready.ports);
    }
    for (std::thread &t : threads) t.join();
    // Threads end by themselves only after a failure; a worker that never
    // bound a port has served nothing.
    end_process(bound_ports > 0 ? 0 : 1);
}
