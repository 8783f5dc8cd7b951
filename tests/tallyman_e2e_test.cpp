// tallyman as a real process on free loopback ports, talked to by a ZeroMQ
// request socket.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/un.h>

#include <atomic>
#include <filesystem>
#include <map>
#include <random>

#include "e2e_support.h"

namespace {

using namespace std::chrono_literals;

class Tallyman : public ::testing::Test {
protected:
    e2e::TempDir dir;

    std::unique_ptr<e2e::Process> start(std::vector<std::string> args) {
        args.insert(args.begin(), TALLYMAN_PATH);
        return std::make_unique<e2e::Process>(args, dir.path);
    }
    // Started with an open-file limit of files, soft and hard.
    std::unique_ptr<e2e::Process> start_limited(int files, std::vector<std::string> args) {
        args.insert(args.begin(), {"/bin/sh", "-c", "ulimit -n " + std::to_string(files) + " && exec \"$0\" \"$@\"",
                                   TALLYMAN_PATH});
        return std::make_unique<e2e::Process>(args, dir.path);
    }
};

// Clients with no key, from loopback addresses of their own, each
// connection opened again as soon as the worker drops it: idle ones that
// send nothing, and ones that send a greeting and then stream zeros into a
// command frame that claims 200 MB.
class Flood {
public:
    Flood(int port, int idle, int big) : port_(port) {
        for (int i = 0; i < idle + big; ++i) conns_.push_back({-1, i >= idle, 0});
        thread_ = std::thread([this] { run(); });
    }
    ~Flood() {
        stop_ = true;
        thread_.join();
        for (auto &c : conns_) if (c.fd >= 0) ::close(c.fd);
    }
    long reopened() const { return reopened_; }
    long long sent() const { return sent_; }

private:
    struct conn {
        int fd;
        bool big;
        size_t header_sent;
    };
    void open(conn &c) {
        if (c.fd >= 0) {
            ::close(c.fd);
            ++reopened_;
        }
        c.fd = e2e::connect_from(c.big ? "127.0.0.3" : "127.0.0.2", port_);
        c.header_sent = 0;
    }
    void run() {
        const std::string header = e2e::curve_greeting_and_frame_header(200u << 20);
        const std::string zeros(256 << 10, '\0');
        for (auto &c : conns_) open(c);
        std::vector<pollfd> fds(conns_.size());
        char sink[4096];
        while (!stop_) {
            for (size_t i = 0; i < conns_.size(); ++i) {
                fds[i] = {conns_[i].fd, short(POLLIN | (conns_[i].big ? POLLOUT : 0)), 0};
            }
            if (::poll(fds.data(), fds.size(), 20) <= 0) continue;
            for (size_t i = 0; i < conns_.size(); ++i) {
                conn &c = conns_[i];
                short ev = fds[i].revents;
                if (ev & (POLLHUP | POLLERR)) {
                    open(c);
                    continue;
                }
                if ((ev & POLLIN) && ::recv(c.fd, sink, sizeof sink, MSG_DONTWAIT) <= 0) {
                    open(c);
                    continue;
                }
                if (c.big && (ev & POLLOUT)) {
                    const std::string &what = c.header_sent < header.size() ? header : zeros;
                    size_t from = c.header_sent < header.size() ? c.header_sent : 0;
                    ssize_t n = ::send(c.fd, what.data() + from, what.size() - from, MSG_DONTWAIT | MSG_NOSIGNAL);
                    if (n > 0) {
                        sent_ += n;
                        if (c.header_sent < header.size()) c.header_sent += size_t(n);
                    }
                }
            }
        }
    }
    int port_;
    std::vector<conn> conns_;
    std::thread thread_;
    std::atomic<bool> stop_{false};
    std::atomic<long> reopened_{0};
    std::atomic<long long> sent_{0};
};

TEST_F(Tallyman, AnswersMapAndReduceAndKeepsServingAfterEmptyReplies) {
    int port = e2e::free_port();
    auto worker = start({std::to_string(port)});
    struct Case {
        std::string request;
        std::string reply;
    } cases[] = {
        {"mapthe cat the", "the11cat1"},
        {"map Hello World", "hello1world1"},
        {"redthe111", "the3"},
        {"red", "0"},
        {"redthe11the1", "the3"},
        {"", ""},
        {"map 12 !!", ""},
        {"mapa", "a1"},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(e2e::request(port, c.request), c.reply) << "request '" << c.request << "'";
    }
    EXPECT_EQ(e2e::request(port, "rip"), std::string("rip\0", 4));
    EXPECT_EQ(worker->wait_for(5s), 0);
    std::string err = worker->err();
    for (const char *line : {"Starting...\n", "Initialized Thread: 1\n", "Init DONE\n", "Handling MAP\n",
                             "Handling RED\n", "Handling RIP\n", "Sending content: the11cat1\n"}) {
        EXPECT_NE(err.find(line), std::string::npos) << line;
    }
    EXPECT_NE(err.find("Got request from: tcp://127.0.0.1:" + std::to_string(port) + "\n"), std::string::npos);
    EXPECT_EQ(worker->out(), "");
}

TEST_F(Tallyman, AJunkConnectionCostsNoReply) {
    int port = e2e::free_port();
    auto worker = start({"--quiet", std::to_string(port)});
    std::string all_bytes;
    for (int c = 0; c < 256; ++c) all_bytes += char(c);
    const std::string junk[] = {
        "GET / HTTP/1.1\r\nHost: x\r\n\r\n" + all_bytes + all_bytes + all_bytes + all_bytes,
        all_bytes,
        std::string("\xff\0\0\0\0\0\0\0\1\x7f", 10),  // a greeting's start, then nothing
        "",
    };
    int lost = 0;
    for (int round = 0; round < 5; ++round) {
        for (const std::string &bytes : junk) {
            e2e::send_junk("127.0.0.1", port, bytes);
            lost += e2e::request(port, "mapprobe", 5000) != std::optional<std::string>("probe1");
        }
    }
    EXPECT_EQ(lost, 0) << "replies lost after junk connections, of 20";
    EXPECT_TRUE(worker->running());
}

TEST_F(Tallyman, BindsWhereItIsToldAndOffLoopbackOnlyWhenToldItIsInsecure) {
    int port = e2e::free_port();
    struct Case {
        const char *address;
        const char *err_has;
    } refused[] = {
        {"0.0.0.0", "0.0.0.0 is reachable from other hosts"},
        {"*", "* is reachable from other hosts"},
        {"10.1.2.3", "give --key and --allow, or --insecure to serve there anyway"},
        {"[::]", "[::] is reachable from other hosts"},
        {"localhost", "'localhost' is no address to bind"},
        {"::1", "'::1' is no address to bind"},
        {"1.2.3", "'1.2.3' is no address to bind"},
    };
    for (const Case &c : refused) {
        auto worker = start({"--bind", c.address, std::to_string(port)});
        EXPECT_EQ(worker->wait_for(5s), 1) << c.address;
        EXPECT_NE(worker->err().find(c.err_has), std::string::npos) << worker->err();
    }
    // IPv6 loopback needs no --insecure.
    auto worker = start({"--quiet", "--bind", "[::1]", std::to_string(port)});
    wire::context ctx;
    wire::socket sock(ctx, ZMQ_REQ);
    ASSERT_TRUE(sock.set_ipv6() && sock.set_timeout(5000) && sock.set_linger(0));
    ASSERT_EQ(zmq_connect(sock.get(), ("tcp://[::1]:" + std::to_string(port)).c_str()), 0);
    std::string reply;
    ASSERT_TRUE(sock.send("mapover six") && sock.recv(reply)) << worker->err();
    EXPECT_EQ(reply, "over1six1");
}

// Keys: the worker answers allowed clients only; a refused client, one
// with another server key and one without keys get nothing, and the
// worker keeps serving; junk on the port costs nothing here either.
TEST_F(Tallyman, EncryptedServesOnlyAllowedClients) {
    ASSERT_EQ(mkdir(dir.file("allow").c_str(), 0755), 0);
    security::keypair server = e2e::keygen(TALLYMAN_PATH, dir.path, "server");
    security::keypair client = e2e::keygen(TALLYMAN_PATH, dir.path, "allow/client");
    security::keypair stranger = e2e::keygen(TALLYMAN_PATH, dir.path, "stranger");
    ASSERT_FALSE(server.secret_key.empty() || client.secret_key.empty() || stranger.secret_key.empty());
    int port = e2e::free_port();
    auto worker = start({"--quiet", "--key", dir.file("server.key"), "--allow", dir.file("allow"),
                         std::to_string(port)});
    auto allowed = [&] { return e2e::request(port, "mapthe cat the", 5000, &client, &server.public_key); };
    EXPECT_EQ(allowed(), "the11cat1") << worker->err();
    struct Case {
        const char *who;
        const security::keypair *own;
        const security::key_text *server;
    } refused[] = {
        {"a client not allowed", &stranger, &server.public_key},
        {"another server key", &client, &stranger.public_key},
        {"no keys", nullptr, nullptr},
    };
    for (const Case &c : refused) {
        EXPECT_EQ(e2e::request(port, "mapx", 1500, c.own, c.server), std::nullopt) << c.who;
        EXPECT_EQ(allowed(), "the11cat1") << "after " << c.who;
    }
    e2e::send_junk("127.0.0.1", port, "GET / HTTP/1.1\r\nHost: x\r\n\r\n");
    EXPECT_EQ(allowed(), "the11cat1") << "after junk";
    EXPECT_EQ(e2e::request(port, "rip", 1500), std::nullopt) << "a shutdown without keys";
    EXPECT_TRUE(worker->running());
    EXPECT_NE(worker->err().find("tallyman: refused a client whose key is not allowed, from 127.0.0.1"),
              std::string::npos)
        << worker->err();
    EXPECT_EQ(e2e::request(port, "rip", 5000, &client, &server.public_key), std::string("rip\0", 4));
    EXPECT_EQ(worker->wait_for(5s), 0);
}

// A flood of connections from clients with no key, larger than the
// worker's open-file limit and reopened as soon as they are dropped, some
// of them streaming into a huge frame before any check: an allowed client
// from another address is still served at once, the worker's memory stays
// small and its descriptors below the limit.
TEST_F(Tallyman, AFloodFromClientsWithNoKeyLeavesAllowedClientsServed) {
    ASSERT_EQ(mkdir(dir.file("allow").c_str(), 0755), 0);
    security::keypair server = e2e::keygen(TALLYMAN_PATH, dir.path, "server");
    security::keypair client = e2e::keygen(TALLYMAN_PATH, dir.path, "allow/client");
    int port = e2e::free_port();
    // Small by default, so that the flood is small and fast; the figures in
    // docs/design.md come from larger ones (TALLYMAN_FLOOD_FILES, TALLYMAN_FLOOD_BIG).
    const char *files_env = std::getenv("TALLYMAN_FLOOD_FILES");
    const char *big_env = std::getenv("TALLYMAN_FLOOD_BIG");
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    // The sanitizers slow the watch tenfold: it needs more room to catch up.
    const int default_files = 512;
#else
    const int default_files = 128;
#endif
    const int files = files_env ? std::atoi(files_env) : default_files;
    const int big = big_env ? std::atoi(big_env) : 16;
    // More than the worker may hold, within this process's own limit.
    const int idle = std::min(4 * files, 8000);
    auto worker = start_limited(files, {"--quiet", "--key", dir.file("server.key"), "--allow", dir.file("allow"),
                                        std::to_string(port)});
    // Within foreman's own bound on a connection and its handshake.
    auto allowed = [&] { return e2e::request(port, "mapthe cat the", 5000, &client, &server.public_key); };
    ASSERT_EQ(allowed(), "the11cat1") << worker->err();
    long rss_before = e2e::memory_kib(worker->pid(), "VmRSS");
    double cpu_before = e2e::cpu_seconds(worker->pid());
    int answered = 0, probes = 15;
    long most_fds = 0;
    double slowest_ms = 0;
    long reopened = 0;
    long long streamed = 0;
    {
        Flood flood(port, idle, big);
        std::this_thread::sleep_for(500ms);
        for (int i = 0; i < probes; ++i) {
            auto t0 = std::chrono::steady_clock::now();
            answered += allowed() == std::optional<std::string>("the11cat1");
            slowest_ms = std::max(slowest_ms, std::chrono::duration<double, std::milli>(
                                                  std::chrono::steady_clock::now() - t0).count());
            most_fds = std::max(most_fds, e2e::open_descriptors(worker->pid()));
            std::this_thread::sleep_for(100ms);
        }
        reopened = flood.reopened();
        streamed = flood.sent();
    }
    long rss_peak = e2e::memory_kib(worker->pid(), "VmHWM");
    double cpu = e2e::cpu_seconds(worker->pid()) - cpu_before;
    std::printf("[ FIGURE   ] flood of %d idle and %d streaming connections at %d open files: %d of %d probes "
                "answered, slowest %.1f ms; %ld connections dropped and reopened, %lld MB streamed; worker at most "
                "%ld descriptors, resident %ld -> peak %ld KiB, %.2f CPU s\n",
                idle, big, files, answered, probes, slowest_ms, reopened, streamed >> 20, most_fds, rss_before,
                rss_peak, cpu);
    EXPECT_EQ(answered, probes) << worker->err();
    EXPECT_LT(most_fds, files);
    EXPECT_GT(reopened, 0);
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
    if (!files_env) {
        // What libzmq reads of a stream before the watch drops it grows
        // with how late the watch runs: 7-15 MB here, alone or with the rest
        // of the suite running beside this test, 29 MB once. Unwatched, the 16 streams
        // would fill their 200 MB frames.
        EXPECT_LT(rss_peak - rss_before, 64 << 10) << "KiB taken before any check";
        // The flood sent far more than that bound: a worker that took it
        // all would have failed it.
        EXPECT_GT(streamed, 8 * (int64_t(64) << 20));
    }
#endif
    EXPECT_TRUE(worker->running());
    EXPECT_EQ(allowed(), "the11cat1");
    EXPECT_NE(worker->err().find("tallyman: dropped a connection"), std::string::npos) << worker->err();
}

// Each refused client is noted, but one line per interval at most after
// the first, with the count.
TEST_F(Tallyman, RefusedClientsAreNotedOnceAnIntervalWithACount) {
    ASSERT_EQ(mkdir(dir.file("allow").c_str(), 0755), 0);
    security::keypair server = e2e::keygen(TALLYMAN_PATH, dir.path, "server");
    e2e::keygen(TALLYMAN_PATH, dir.path, "allow/client");
    security::keypair stranger = e2e::keygen(TALLYMAN_PATH, dir.path, "stranger");
    int port = e2e::free_port();
    auto worker = start({"--quiet", "--key", dir.file("server.key"), "--allow", dir.file("allow"),
                         std::to_string(port)});
    constexpr int attempts = 200;
    std::vector<std::thread> threads;
    for (int t = 0; t < 10; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < attempts / 10; ++i) e2e::request(port, "mapx", 100, &stranger, &server.public_key);
        });
    }
    for (std::thread &t : threads) t.join();
    auto lines = [&](const std::string &what) {
        std::string err = worker->err();
        size_t n = 0;
        for (size_t at = err.find(what); at != std::string::npos; at = err.find(what, at + 1)) ++n;
        return n;
    };
    EXPECT_EQ(lines("refused a client whose key is not allowed, from 127.0.0.1\n"), 1u) << worker->err();
    // The rest, counted, once the interval (5 s) has passed.
    EXPECT_TRUE(e2e::wait_until([&] { return lines(" more clients whose key is not allowed in the last ") == 1; },
                                7s))
        << worker->err();
    EXPECT_LE(lines("\n"), 2u) << worker->err();
    EXPECT_TRUE(worker->running());
}

TEST_F(Tallyman, KeyOptionsThatCannotWorkAreRefused) {
    ASSERT_EQ(mkdir(dir.file("allow").c_str(), 0755), 0);
    ASSERT_EQ(mkdir(dir.file("empty").c_str(), 0755), 0);
    ASSERT_EQ(mkdir(dir.file("open").c_str(), 0755), 0);
    e2e::keygen(TALLYMAN_PATH, dir.path, "server");
    e2e::keygen(TALLYMAN_PATH, dir.path, "open/client");
    chmod(dir.file("open").c_str(), 0777);  // anyone could add a key
    e2e::keygen(TALLYMAN_PATH, dir.path, "allow/client");
    e2e::write_file(dir.file("open.key"), e2e::read_file(dir.file("server.key")));
    chmod(dir.file("open.key").c_str(), 0644);
    e2e::write_file(dir.file("junk.key"), "no key\n");
    chmod(dir.file("junk.key").c_str(), 0600);
    std::string port = std::to_string(e2e::free_port());
    struct Case {
        std::vector<std::string> args;
        const char *err_has;
    } cases[] = {
        {{"--key", dir.file("server.key"), port}, "--key and --allow go together"},
        {{"--allow", dir.file("allow"), port}, "--key and --allow go together"},
        {{"--key", dir.file("open.key"), "--allow", dir.file("allow"), port}, "others may read this secret key"},
        {{"--key", dir.file("server.key"), "--allow", dir.file("empty"), port}, "holds no public key files"},
        {{"--key", dir.file("junk.key"), "--allow", dir.file("allow"), port}, "junk.key: not a key file"},
        {{"--key", dir.file("server.key"), "--allow", dir.file("open"), port},
         "open: others may write this folder (mode 0777)"},
        {{"--keygen", dir.file("server")}, "server.pub: exists already; not replaced"},
        // A name that ends in no file name would write hidden .key and .pub.
        {{"--keygen", ""}, "--keygen needs a NAME that ends in a file name"},
        {{"--keygen", dir.file("empty") + "/"}, "--keygen needs a NAME that ends in a file name"},
        {{"--keygen", dir.file("empty") + "/."}, "--keygen needs a NAME that ends in a file name"},
        {{"--keygen", dir.file("fresh"), port}, "--keygen takes no ports"},
        {{"--keygen", dir.file("one"), "--keygen", dir.file("two")}, "--keygen is given once"},
        {{"--key"}, "--key needs a value"},
    };
    for (const Case &c : cases) {
        auto worker = start(c.args);
        EXPECT_EQ(worker->wait_for(5s), 1) << c.err_has;
        EXPECT_NE(worker->err().find(c.err_has), std::string::npos) << worker->err();
    }
    // Refused before anything was written.
    for (const char *name : {"empty/.key", "empty/..key", "fresh.key", "one.key", "two.key"}) {
        EXPECT_FALSE(std::filesystem::exists(dir.file(name))) << name;
    }
    // With keys, an address other hosts can reach needs no --insecure.
    auto keyed = start({"--quiet", "--bind", "[::]", "--key", dir.file("server.key"), "--allow", dir.file("allow"),
                        port});
    EXPECT_EQ(keyed->wait_for(300ms), std::nullopt) << keyed->err();
}

TEST_F(Tallyman, QuietKeepsOnlyFailureReports) {
    int port = e2e::free_port();
    auto worker = start({"--quiet", std::to_string(port)});
    EXPECT_EQ(e2e::request(port, "mapthe cat"), "the1cat1");
    EXPECT_EQ(e2e::request(port, ""), "");
    EXPECT_EQ(e2e::request(port, "rip"), std::string("rip\0", 4));
    EXPECT_EQ(worker->wait_for(5s), 0);
    std::string err = worker->err();
    EXPECT_EQ(err.find("Handling"), std::string::npos) << err;
    EXPECT_EQ(err.find("Starting"), std::string::npos) << err;
    EXPECT_NE(err.find("Failed to receive request"), std::string::npos) << err;
}

TEST_F(Tallyman, UnsupportedRequestEndsWithStatusOneAndNoReply) {
    for (const char *bad : {"xyz", "MAP the"}) {
        int port = e2e::free_port();
        auto worker = start({std::to_string(port)});
        EXPECT_EQ(e2e::request(port, bad, 2000), std::nullopt) << bad;
        EXPECT_EQ(worker->wait_for(5s), 1) << bad;
        EXPECT_NE(worker->err().find("Got unsupported request\n: "), std::string::npos);
    }
}

TEST_F(Tallyman, CommandLineErrorsAndHelp) {
    auto bare = start({});
    EXPECT_EQ(bare->wait_for(5s), 1);
    EXPECT_EQ(bare->err(), std::string("Usage: ") + TALLYMAN_PATH + " <port>\n");

    for (const char *asked : {"--help", "-h"}) {
        auto help = start({asked});
        EXPECT_EQ(help->wait_for(5s), 0) << asked;
        EXPECT_NE(help->out().find("Usage: tallyman [OPTION]... <port> [<port> ...]"), std::string::npos) << asked;
    }
    auto version = start({"--version"});
    EXPECT_EQ(version->wait_for(5s), 0);
    EXPECT_EQ(version->out().rfind("tallyman ", 0), 0u) << version->out();
    // Neither is a success when it could not be written.
    for (const char *asked : {"--help", "--version"}) {
        e2e::Process full({"/bin/sh", "-c", std::string("exec '" TALLYMAN_PATH "' ") + asked + " > /dev/full"}, dir.path);
        EXPECT_EQ(full.wait_for(5s), 1) << asked;
        EXPECT_EQ(full.err(), "tallyman: No space left on device\n") << asked;
    }
    auto no_value = start({"--bind"});
    EXPECT_EQ(no_value->wait_for(5s), 1);
    EXPECT_EQ(no_value->err(), "tallyman: --bind needs a value (see --help)\n");

    auto unknown = start({"--bogus", "1"});
    EXPECT_EQ(unknown->wait_for(5s), 1);

    // A port is decimal digits alone, 1-65535, or 0 for any: "27520xyz"
    // bound 27520. Checked before any is bound.
    for (const char *bad : {"abc", "27520xyz", "00", "70000", "+5", " 5", "0x10", ""}) {
        auto not_a_port = start({"--quiet", "0", bad});
        EXPECT_EQ(not_a_port->wait_for(5s), 1) << bad;
        EXPECT_EQ(not_a_port->err(), "tallyman: '" + std::string(bad) + "' is not a port (0 for any, or 1-65535)\n");
    }

    // Too few open files for the ports: refused before any is bound, where
    // libzmq would abort ("Too many open files", src/epoll.cpp:65).
    struct Limited {
        int files;
        int ports;
    } limited[] = {{100, 16}, {6, 1}};
    for (const Limited &l : limited) {
        std::vector<std::string> args;
        for (int i = 0; i < l.ports; ++i) args.push_back(std::to_string(e2e::free_port()));
        auto few = start_limited(l.files, args);
        EXPECT_EQ(few->wait_for(5s), 1) << l.ports << " ports at " << l.files;
        EXPECT_NE(few->err().find(" at least "), std::string::npos) << few->err();
        EXPECT_NE(few->err().find(std::to_string(l.files) + " are allowed (ulimit -n)"), std::string::npos)
            << few->err();
    }

    // A port already bound: the endpoint is named with the cause.
    int port = e2e::free_port();
    auto first = start({std::to_string(port)});
    ASSERT_TRUE(e2e::request(port, "mapa").has_value());
    auto second = start({std::to_string(port)});
    EXPECT_EQ(second->wait_for(5s), 1);
    EXPECT_NE(second->err().find("tallyman: tcp://127.0.0.1:" + std::to_string(port) + ": Address already in use"),
              std::string::npos)
        << second->err();
}

// Started with standard input, output and error closed, the worker puts
// /dev/null there before libzmq opens its descriptors, which would take
// those numbers otherwise, and serves as usual.
TEST_F(Tallyman, ClosedStandardDescriptorsAreNoneOfLibzmqs) {
    int port = e2e::free_port();
    e2e::Process worker({"/bin/sh", "-c", "exec '" TALLYMAN_PATH "' " + std::to_string(port) + " 0<&- 1>&- 2>&-"},
                        dir.path);
    EXPECT_EQ(e2e::request(port, "mapb a b"), "b11a1");
    for (int fd : {0, 1, 2}) {
        std::string link = "/proc/" + std::to_string(worker.pid()) + "/fd/" + std::to_string(fd);
        char target[256] = {};
        EXPECT_GT(readlink(link.c_str(), target, sizeof target - 1), 0) << fd;
        EXPECT_STREQ(target, "/dev/null") << fd;
    }
    EXPECT_EQ(e2e::request(port, "rip"), std::string("rip\0", 4));
    EXPECT_EQ(worker.wait_for(5s), 0);
}

TEST_F(Tallyman, TwoPortsServeIndependentlyAndARipOnEitherEndsBoth) {
    for (int rip_on : {0, 1}) {
        int ports[] = {e2e::free_port(), e2e::free_port()};
        auto worker = start({std::to_string(ports[0]), std::to_string(ports[1])});
        EXPECT_EQ(e2e::request(ports[0], "mapone"), "one1");
        EXPECT_EQ(e2e::request(ports[1], "maptwo two"), "two11");
        EXPECT_EQ(e2e::request(ports[rip_on], "rip"), std::string("rip\0", 4));
        EXPECT_EQ(worker->wait_for(5s), 0);
        EXPECT_EQ(e2e::request(ports[1 - rip_on], "mapgone", 300), std::nullopt);
    }
}

TEST_F(Tallyman, TalliesAMebibytePayload) {
    const char *vocabulary[] = {"the", "of", "and", "worker", "tally", "Zebra", "quux", "a"};
    std::mt19937 rng(7);
    std::string payload;
    std::vector<std::string> order;
    std::map<std::string, size_t> counts;
    while (payload.size() < (1u << 20)) {
        std::string word = vocabulary[rng() % 8];
        if (!payload.empty()) payload += ' ';
        payload += word;
        for (char &c : word) c = static_cast<char>(std::tolower(c));
        if (counts[word]++ == 0) order.push_back(word);
    }
    std::string expected;
    for (const std::string &w : order) expected += w + std::string(counts[w], '1');

    int port = e2e::free_port();
    auto worker = start({"--quiet", std::to_string(port)});
    // Compared whole but not printed whole: a failure would print megabytes.
    auto mapped = e2e::request(port, "map" + payload, 20000);
    ASSERT_TRUE(mapped.has_value());
    EXPECT_TRUE(*mapped == expected) << "a " << mapped->size() << "-byte reply, " << expected.size() << " expected";
    std::string reduced;
    for (const std::string &w : order) reduced += w + std::to_string(counts[w]);
    EXPECT_EQ(e2e::request(port, "red" + expected, 20000), reduced);
}

TEST_F(Tallyman, OversizedRequestsAreDroppedUnansweredAndThePortKeepsServing) {
    ASSERT_EQ(mkdir(dir.file("allow").c_str(), 0755), 0);
    security::keypair server = e2e::keygen(TALLYMAN_PATH, dir.path, "server");
    security::keypair client = e2e::keygen(TALLYMAN_PATH, dir.path, "allow/client");
    // The limit is the request's, encrypted or not (a box is longer than
    // what it holds, and libzmq holds the box to the limit).
    for (bool encrypted : {false, true}) {
        SCOPED_TRACE(encrypted ? "encrypted" : "plain");
        int port = e2e::free_port();
        std::vector<std::string> args{"--quiet", "--max-request", "4096"};
        if (encrypted) args.insert(args.end(), {"--key", dir.file("server.key"), "--allow", dir.file("allow")});
        args.push_back(std::to_string(port));
        auto worker = start(args);
        auto request = [&](const std::string &message, int timeout_ms = 5000) {
            return encrypted ? e2e::request(port, message, timeout_ms, &client, &server.public_key)
                             : e2e::request(port, message, timeout_ms);
        };
        // The floor: a handshake and a tiny request still get through.
        EXPECT_EQ(request("mapab"), "ab1");
        std::string at_limit = "map" + std::string(4093, 'a');
        EXPECT_EQ(request(at_limit), std::string(4093, 'a') + "1");
        EXPECT_EQ(request(at_limit + " ", 1000), std::nullopt);
        // Far past the limit: refused from its header, so no memory is taken for it.
        long before = e2e::memory_kib(worker->pid(), "VmHWM");
        EXPECT_EQ(request("map" + std::string(64 << 20, 'b'), 2000), std::nullopt);
        long after = e2e::memory_kib(worker->pid(), "VmHWM");
        EXPECT_LT(after - before, 8 << 10) << "peak KiB before " << before << ", after " << after;
        EXPECT_EQ(request("mapstill here"), "still1here1");
        EXPECT_TRUE(worker->running());
    }

    // Below the floor even the handshake would be refused: refused at start.
    for (const char *limit : {"0", "5", "40", "4095", "x", "4096x", "+4096", " 4096", "0x10000"}) {
        auto bad = start({"--max-request", limit, std::to_string(e2e::free_port())});
        EXPECT_EQ(bad->wait_for(5s), 1) << limit;
        EXPECT_NE(bad->err().find("--max-request needs a whole number of bytes, at least 4096"), std::string::npos)
            << bad->err();
    }
}

// A client that sends requests and never reads the replies gets a few
// held for it, not libzmq's default of a thousand: the worker's memory
// stays near what a request takes.
TEST_F(Tallyman, RepliesThatNobodyReadsAreNotHeldWithoutBound) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "the sanitizers keep memory of their own (freed blocks wait in a quarantine)";
#endif
    int port = e2e::free_port();
    auto worker = start({"--quiet", std::to_string(port)});
    ASSERT_EQ(e2e::request(port, "mapa"), "a1");
    long before = e2e::memory_kib(worker->pid(), "VmHWM");
    wire::context ctx;
    wire::socket sock(ctx, ZMQ_DEALER);
    int one = 1, small = 4096;
    ASSERT_TRUE(sock && sock.set_linger(0));
    zmq_setsockopt(sock.get(), ZMQ_RCVHWM, &one, sizeof one);
    zmq_setsockopt(sock.get(), ZMQ_RCVBUF, &small, sizeof small);
    char endpoint[ENDPOINT_SIZE];
    wire::endpoint(CONNECT_FORMAT, port, endpoint);
    ASSERT_EQ(zmq_connect(sock.get(), endpoint), 0);
    // Each reply about half a MiB: 300 of them held would be 150 MB.
    std::string request = "map";
    for (int i = 0; i < 1 << 19; ++i) request += "a ";
    for (int i = 0; i < 300; ++i) {
        ASSERT_EQ(zmq_send(sock.get(), "", 0, ZMQ_SNDMORE), 0);
        ASSERT_EQ(zmq_send(sock.get(), request.data(), request.size(), 0), int(request.size()));
    }
    // Served once its time stops growing (bounded: the sanitizers are slow).
    double cpu = -1;
    e2e::wait_until(
        [&] {
            std::this_thread::sleep_for(500ms);
            double now = e2e::cpu_seconds(worker->pid());
            bool still = now == cpu;
            cpu = now;
            return still;
        },
        120s);
    long after = e2e::memory_kib(worker->pid(), "VmHWM");
    EXPECT_LT(after - before, 64 << 10) << "peak KiB before " << before << ", after " << after;
    EXPECT_EQ(e2e::request(port, "mapstill here"), "still1here1");
}

// Beside a client that sends requests and reads no reply, a request client
// that reads every reply gets each one, at once. libzmq learns in batches
// that a connection's replies were taken, so the reader's short queue
// could look full while the port never waited, and the router dropped its
// reply without a word (the client lost one within a few hundred round
// trips in every run). Bounded: 2 s a reply.
TEST_F(Tallyman, AClientThatReadsNothingCostsOthersNoReply) {
    int port = e2e::free_port();
    auto worker = start({"--quiet", std::to_string(port)});
    ASSERT_EQ(e2e::request(port, "mapa"), "a1");
    char endpoint[ENDPOINT_SIZE];
    wire::endpoint(CONNECT_FORMAT, port, endpoint);
    wire::context ctx;
    std::atomic<bool> stop{false};
    std::thread hog([&] {
        wire::socket sock(ctx, ZMQ_DEALER);
        int one = 1, small = 4096, give_up_ms = 100;
        if (!sock || !sock.set_linger(0)) return;
        zmq_setsockopt(sock.get(), ZMQ_RCVHWM, &one, sizeof one);
        zmq_setsockopt(sock.get(), ZMQ_RCVBUF, &small, sizeof small);
        zmq_setsockopt(sock.get(), ZMQ_SNDTIMEO, &give_up_ms, sizeof give_up_ms);
        if (zmq_connect(sock.get(), endpoint) != 0) return;
        const std::string request = "map" + std::string(60000, 'a');  // a reply of 60 kB
        while (!stop) {
            if (zmq_send(sock.get(), "", 0, ZMQ_SNDMORE) == 0) zmq_send(sock.get(), request.data(), request.size(), 0);
        }
    });
    std::this_thread::sleep_for(1s);  // its queues fill
    wire::socket sock(ctx, ZMQ_REQ);
    ASSERT_TRUE(sock && sock.set_linger(0) && sock.set_timeout(2000));
    ASSERT_EQ(zmq_connect(sock.get(), endpoint), 0);
    int answered = 0;
    std::string reply;
    for (; answered < 2000; ++answered) {
        if (!sock.send("mapb") || !sock.recv(reply) || reply != "b1") break;
    }
    stop = true;
    hog.join();
    EXPECT_EQ(answered, 2000) << "a reply went missing after " << answered;
}

// Standard error into a pipe whose reader went: the worker's notes are
// lost, not the worker (the first of them ended it, by SIGPIPE).
TEST_F(Tallyman, ALogWhoseReaderWentEndsNoService) {
    int ends[2];
    ASSERT_EQ(pipe2(ends, O_CLOEXEC), 0);
    close(ends[0]);
    int port = e2e::free_port();
    e2e::Process worker({TALLYMAN_PATH, std::to_string(port)}, dir.path, -1, ends[1]);
    close(ends[1]);
    EXPECT_EQ(e2e::request(port, "mapthe cat the"), "the11cat1");
    EXPECT_EQ(e2e::request(port, "mapstill here"), "still1here1");
    EXPECT_TRUE(worker.running());
}

// Under an address-space limit, a map request of all-different words runs
// the table out of memory as it grows: the request must fail then (status
// 1, no reply). It used to carry on, rebuilding the whole index for every
// new word after that, busy for minutes and deaf to a shutdown. The limits
// where that happened move with the machine, so several are tried: each
// run must answer exactly, end with status 1 within the bound, or (libzmq
// could not take the request in) still take a shutdown.
TEST_F(Tallyman, ARequestTheTableCannotGrowForFailsAtOnce) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "the sanitizers reserve address space of their own";
#endif
    // 16 MiB of every five-letter word in turn, once each.
    std::string payload = "map";
    std::string expected;
    std::string w(5, 'a');
    while (payload.size() < (16u << 20)) {
        payload += w + " ";
        expected += w + "1";
        for (size_t i = w.size(); i-- > 0 && ++w[i] > 'z';) w[i] = 'a';
    }
    int failed = 0;
    for (int mib : {60, 70, 90, 105, 140}) {
        std::string label = std::to_string(mib) + " MiB";
        int port = e2e::free_port();
        auto worker = std::make_unique<e2e::Process>(
            std::vector<std::string>{"/usr/bin/prlimit", "--as=" + std::to_string(size_t(mib) << 20), TALLYMAN_PATH,
                                     "--quiet", std::to_string(port)},
            dir.path);
        wire::context ctx;
        wire::socket sock = e2e::client(ctx, port, 5000);
        ASSERT_TRUE(sock && sock.send(payload)) << label;
        std::optional<int> status;
        std::string reply;
        bool replied = false;
        // Under a second here; the bound only tells a hang.
        auto deadline = std::chrono::steady_clock::now() + 15s;
        while (!status && !replied && std::chrono::steady_clock::now() < deadline) {
            zmq_pollitem_t item{sock.get(), 0, ZMQ_POLLIN, 0};
            if (zmq_poll(&item, 1, 20) == 1) {
                replied = sock.recv(reply);
            } else {
                status = worker->wait_for(0ms);
            }
        }
        if (replied) {
            EXPECT_TRUE(reply == expected) << label << ": a " << reply.size() << "-byte reply";
        } else if (status == -2 && (worker->err().find("(src/thread.cpp") != std::string::npos ||
                                    worker->err().find("FATAL ERROR: OUT OF MEMORY (src/") != std::string::npos)) {
            // libzmq aborts when it cannot start its own threads or
            // allocate in them, which a limit this tight does at times
            // ("src/yqueue.hpp:70" too, on a loaded machine): that is
            // libzmq's, not the table's.
            continue;
        } else if (status) {
            EXPECT_EQ(*status, 1) << label << ": " << worker->err();
            failed += *status == 1;
        } else {
            EXPECT_EQ(e2e::request(port, "rip", 5000), std::string("rip\0", 4))
                << label << ": no reply and no end after 15 s, and no shutdown taken";
        }
    }
    EXPECT_GT(failed, 0) << "no limit was tight enough to fail the request";
}

TEST_F(Tallyman, AnswersBinaryAndMisshapenPayloadsAndKeepsServing) {
    std::string all_bytes;
    for (int c = 0; c < 256; ++c) all_bytes += char(c);
    struct Case {
        std::string request;
        std::string reply;
    } cases[] = {
        // 'A'..'Z' and 'a'..'z' are each one run of letters: the same word.
        {"map" + all_bytes, "abcdefghijklmnopqrstuvwxyz11"},
        {"map" + std::string("the\0cat\0\0the", 12), "the11cat1"},
        {"map0123456789", ""},
        {"map1111", ""},
        {"map" + std::string(100000, 'x'), std::string(100000, 'x') + "1"},
        // Reduce counts the bytes after each key, whatever they are.
        {"red1111111", "7"},
        {"red0123456789", "10"},
        {"redhello world", "hello1world0"},
        {"red" + std::string("\0\xff" "ab\x01", 5), "2ab1"},
        // Keys are taken as they are: only map lower-cases.
        {"red" + all_bytes, "65ABCDEFGHIJKLMNOPQRSTUVWXYZ6abcdefghijklmnopqrstuvwxyz133"},
        {"red" + std::string(100000, 'x'), std::string(100000, 'x') + "0"},
    };
    int port = e2e::free_port();
    auto worker = start({"--quiet", std::to_string(port)});
    for (const Case &c : cases) {
        EXPECT_EQ(e2e::request(port, c.request), c.reply) << "request of " << c.request.size() << " bytes";
    }
    EXPECT_TRUE(worker->running());
    EXPECT_EQ(e2e::request(port, "rip"), std::string("rip\0", 4));
    EXPECT_EQ(worker->wait_for(5s), 0);
}

TEST_F(Tallyman, ServesTenThousandRequestsFromFiftyConcurrentClients) {
    constexpr int clients = 50;
    constexpr int per_client = 200;
    int port = e2e::free_port();
    auto worker = start({"--quiet", std::to_string(port)});
    std::atomic<int> good{0};
    std::vector<std::thread> threads;
    for (int k = 0; k < clients; ++k) {
        threads.emplace_back([&, k] {
            wire::context ctx;
            wire::socket sock = e2e::client(ctx, port, 30000);
            if (!sock) return;
            std::string word(1 + k % 7, char('a' + k % 26));
            for (int i = 0; i < per_client; ++i) {
                // Each client's own word and count, so a reply sent to the
                // wrong client would show.
                int n = 1 + (i + k) % 9;
                bool red = i % 2;
                std::string request = red ? "red" + word + std::string(n, '1') : "map";
                for (int j = 0; !red && j < n; ++j) request += word + " ";
                std::string expected = red ? word + std::to_string(n) : word + std::string(n, '1');
                std::string reply;
                if (!sock.send(request) || !sock.recv(reply)) return;
                good += reply == expected;
            }
        });
    }
    for (std::thread &t : threads) t.join();
    EXPECT_EQ(good, clients * per_client);
    long peak = e2e::memory_kib(worker->pid(), "VmHWM");
    std::printf("worker peak memory after %d requests from %d clients: %ld KiB\n", clients * per_client, clients, peak);
    RecordProperty("worker_peak_kib", std::to_string(peak));
    EXPECT_EQ(e2e::request(port, "mapafter"), "after1");
}

TEST_F(Tallyman, ClientsThatVanishBeforeTheReplyCostNothingLasting) {
    int port = e2e::free_port();
    auto worker = start({"--quiet", std::to_string(port)});
    // Different words, so that each reply is as large as its request.
    std::string big = "map";
    for (unsigned n = 0; big.size() < (64 << 10); ++n) {
        for (unsigned k = n; k; k /= 26) big += char('a' + k % 26);
        big += "z ";
    }
    std::vector<long> rss;
    for (int round = 0; round < 4; ++round) {
        for (int i = 0; i < 100; ++i) {
            {
                wire::context ctx;
                // Lingers long enough for the request to leave, then it is gone.
                wire::socket sock = e2e::client(ctx, port, 5000, 500);
                ASSERT_TRUE(sock && sock.send(big));
            }
            // One at a time: requests queued side by side would raise the
            // allocator's high-water mark by tens of megabytes, at random.
            EXPECT_EQ(e2e::request(port, "mapround", 20000), "round1");
        }
        rss.push_back(e2e::memory_kib(worker->pid(), "VmRSS"));
    }
    std::printf("worker resident KiB after each round of 100 vanished clients:");
    for (long kib : rss) std::printf(" %ld", kib);
    std::printf("\n");
    // 200 requests of 64 KiB went by after the first two rounds, which
    // warm up the allocator; keeping their replies would show here. The
    // sanitizers' own memory moves by megabytes (AddressSanitizer holds
    // freed memory back on purpose), so not there.
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
    EXPECT_LT(rss.back() - rss[1], 8 << 10);
#endif
    EXPECT_TRUE(worker->running());
}

// A request whose client gave it up (another worker answered it first)
// before the worker came to it is dropped, not worked on: its reply could
// reach no one, and a slow worker would only fall further behind.
TEST_F(Tallyman, ARequestWhoseClientHasGoneIsNotServed) {
    int port = e2e::free_port();
    auto worker = start({std::to_string(port)});
    {
        wire::context ctx;
        wire::socket sock = e2e::client(ctx, port, 5000);
        wire::message reply;
        ASSERT_TRUE(sock.send("mapfirst") && sock.recv(reply));
        EXPECT_EQ(reply.view(), "first1");
        ::kill(worker->pid(), SIGSTOP);
        // Stopped indeed (the signal is taken a moment later), so that the
        // request waits until its client is gone.
        std::string stat = "/proc/" + std::to_string(worker->pid()) + "/stat";
        ASSERT_TRUE(e2e::wait_until([&] {
            std::string s = e2e::read_file(stat);
            size_t close = s.rfind(')');
            return close != std::string::npos && s.compare(close, 3, ") T") == 0;
        }, 10s));
        ASSERT_TRUE(sock.send("mapforsaken"));
        // Time for the request to reach the stopped worker's side of the
        // connection, which is then closed.
        std::this_thread::sleep_for(300ms);
    }
    ::kill(worker->pid(), SIGCONT);
    // Before any new connection, which could take the old one's descriptor
    // (its request is then served: the worker cannot tell).
    EXPECT_TRUE(e2e::wait_until([&] {
        std::string err = worker->err();
        return err.find("Dropped a request") != std::string::npos || err.find("forsaken1") != std::string::npos;
    }, 10s));
    EXPECT_EQ(e2e::request(port, "mapafter"), "after1");
    EXPECT_EQ(e2e::request(port, "rip"), std::string("rip\0", 4));
    EXPECT_EQ(worker->wait_for(5s), 0);
    std::string err = worker->err();
    EXPECT_NE(err.find("Dropped a request whose client has gone\n"), std::string::npos) << err;
    EXPECT_EQ(err.find("forsaken"), std::string::npos) << err;
}

// Port 0: the system gives the worker a free port, and --ready-fd says
// which once every port is bound or has failed; each port named serves. A
// worker that bound nothing closes the descriptor without a line.
TEST_F(Tallyman, PortZeroIsNamedOnTheReadyDescriptorAndServes) {
    struct Case {
        std::vector<std::string> ports;
        size_t named;
    } cases[] = {
        {{"0"}, 1},
        {{"0", "0"}, 2},
        {{"0", "abc"}, 0},  // refused before any port is bound
    };
    for (const Case &c : cases) {
        std::vector<std::string> args = {"--quiet", "--ready-fd", "1"};
        args.insert(args.end(), c.ports.begin(), c.ports.end());
        auto worker = start(args);
        std::string label = "ports " + std::to_string(c.ports.size()) + ", " + c.ports.back();
        bool ended = false;
        ASSERT_TRUE(e2e::wait_until(
            [&] {
                ended = worker->wait_for(0ms).has_value();
                std::string out = worker->out();
                return ended || (!out.empty() && out.back() == '\n');
            },
            5s))
            << label;
        std::istringstream line(worker->out());
        std::vector<int> named;
        for (int port; line >> port;) named.push_back(port);
        ASSERT_EQ(named.size(), c.named) << label << ": '" << worker->out() << "'";
        if (c.named == 0) {
            EXPECT_EQ(worker->wait_for(5s), 1) << label;
            continue;
        }
        for (int port : named) {
            EXPECT_GT(port, 0) << label;
            EXPECT_EQ(e2e::request(port, "mapzero port"), "zero1port1") << label << ": port " << port;
        }
        if (c.named == 2) {
            EXPECT_NE(named[0], named[1]);
        }
        EXPECT_EQ(e2e::request(named[0], "rip"), std::string("rip\0", 4)) << label;
        EXPECT_EQ(worker->wait_for(5s), 0) << label;
        if (c.named == c.ports.size()) {
            EXPECT_EQ(worker->err(), "") << label;
        }
    }
    // Without --ready-fd and --quiet, the port the system gave is said.
    auto worker = start({"0"});
    const std::string said = "Port 0 is port ";
    ASSERT_TRUE(e2e::wait_until([&] { return worker->err().find('\n', worker->err().find(said)) != std::string::npos; }, 5s))
        << worker->err();
    std::string err = worker->err();
    int port = std::atoi(err.c_str() + err.find(said) + said.size());
    EXPECT_EQ(e2e::request(port, "rip"), std::string("rip\0", 4)) << err;
    EXPECT_EQ(worker->wait_for(5s), 0);
}

// systemd's Type=notify: READY=1 on NOTIFY_SOCKET once the port is bound.
TEST_F(Tallyman, TellsSystemdItIsReady) {
    std::string path = dir.file("notify");
    int fd = ::socket(AF_UNIX, SOCK_DGRAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr), 0);
    timeval wait{5, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
    int port = e2e::free_port();
    setenv("NOTIFY_SOCKET", path.c_str(), 1);
    auto worker = start({"--quiet", std::to_string(port)});
    unsetenv("NOTIFY_SOCKET");
    char message[64] = {};
    ssize_t n = ::recv(fd, message, sizeof message - 1, 0);
    ::close(fd);
    EXPECT_EQ(std::string(message, n > 0 ? size_t(n) : 0), "READY=1") << worker->err();
    EXPECT_EQ(e2e::request(port, "mapready"), "ready1");
}

TEST_F(Tallyman, StopSignalsEndItPromptlyAndFreeItsPorts) {
    for (int sig : {SIGINT, SIGTERM}) {
        int ports[] = {e2e::free_port(), e2e::free_port()};
        auto worker = start({"--quiet", std::to_string(ports[0]), std::to_string(ports[1])});
        ASSERT_EQ(e2e::request(ports[1], "mapready"), "ready1");
        ::kill(worker->pid(), sig);
        EXPECT_EQ(worker->wait_for(2s), -2) << "signal " << sig;  // ended by the signal
        EXPECT_EQ(worker->err(), "tallyman: stopped by a signal\n");
        EXPECT_TRUE(e2e::can_bind(ports[0]) && e2e::can_bind(ports[1]));
    }
}

}  // namespace
