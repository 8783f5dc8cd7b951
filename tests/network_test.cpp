// Workers on hosts of their own: a distributor host and three worker hosts,
// network namespaces joined by a bridge that scripts/cluster makes for each
// test and removes after it. Every address is on a link the test made.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/stat.h>

#include <algorithm>
#include <csignal>
#include <cstdio>

#include "e2e_support.h"

namespace {

using namespace std::chrono_literals;

constexpr int PORT = 25001;  // every host has ports of its own
constexpr int HOSTS = 3;

struct Outcome {
    int status;
    std::string out;
    std::string err;
};

bool can_make_hosts() {
    static const bool ok = geteuid() == 0 &&
                           std::system("ip netns add wcprobe$$ 2>/dev/null && ip netns del wcprobe$$") == 0;
    return ok;
}

std::string quoted(const std::vector<std::string> &args) {
    std::string cmd;
    for (const std::string &a : args) cmd += "'" + a + "' ";
    return cmd;
}

// The table of text repeated times, from the table of text once.
std::string repeated_table(const std::string &table, int times) {
    std::istringstream in(table);
    std::string line, out;
    std::getline(in, line);
    out = line + "\n";
    while (std::getline(in, line)) {
        size_t comma = line.rfind(',');
        out += line.substr(0, comma + 1) + std::to_string(std::stol(line.substr(comma + 1)) * times) + "\n";
    }
    return out;
}

class Network : public ::testing::Test {
protected:
    e2e::TempDir dir;
    std::string name;
    std::vector<std::unique_ptr<e2e::Process>> workers;
    std::vector<std::string> endpoints;

    void SetUp() override {
        if (!can_make_hosts()) GTEST_SKIP() << "network tests need root and a working 'ip netns': skipped";
        static int serial = 0;
        name = "wct" + std::to_string(getpid()) + "-" + std::to_string(serial++);
        ASSERT_EQ(cluster({"up", name, std::to_string(HOSTS)}), 0);
        ASSERT_EQ(mkdir(dir.file("allow").c_str(), 0755), 0);
        for (const char *key : {"server", "other", "allow/client", "stranger"}) {
            ASSERT_FALSE(e2e::keygen(TALLYMAN_PATH, dir.path, key).secret_key.empty()) << key;
        }
    }

    void TearDown() override {
        workers.clear();  // each killed by its pid
        if (!name.empty()) cluster({"down", name});
    }

    int cluster(const std::vector<std::string> &args) {
        return std::system((quoted({CLUSTER_PATH}) + quoted(args) + ">&2").c_str());
    }

    static std::string address(int host) { return "10.200.0." + std::to_string(10 + host); }

    // argv run on host ("d" or "w1", ...), as the same process.
    std::vector<std::string> on(const std::string &host, std::vector<std::string> argv) {
        argv.insert(argv.begin(), {CLUSTER_PATH, "exec", name, host});
        return argv;
    }

    // Starts a worker on host w<host>, bound to its address; options go
    // before the port. Its endpoint is added for foreman.
    e2e::Process &start_worker(int host, std::vector<std::string> options, bool quiet = true) {
        std::vector<std::string> argv{TALLYMAN_PATH, "--bind", address(host)};
        if (quiet) argv.push_back("--quiet");
        argv.insert(argv.end(), options.begin(), options.end());
        argv.push_back(std::to_string(PORT));
        workers.push_back(std::make_unique<e2e::Process>(on("w" + std::to_string(host), argv), dir.path));
        endpoints.push_back(address(host) + ":" + std::to_string(PORT));
        return *workers.back();
    }

    std::vector<std::string> worker_keys(const std::string &key = "server") {
        return {"--key", dir.file(key + ".key"), "--allow", dir.file("allow")};
    }
    std::vector<std::string> client_keys(const std::string &own = "allow/client") {
        return {"--key", dir.file(own + ".key"), "--server-key", dir.file("server.pub")};
    }

    // foreman on the distributor host, run in the background.
    std::unique_ptr<e2e::Process> start_foreman(std::vector<std::string> options, const std::string &file) {
        std::vector<std::string> argv{FOREMAN_PATH};
        argv.insert(argv.end(), options.begin(), options.end());
        argv.push_back(file);
        argv.insert(argv.end(), endpoints.begin(), endpoints.end());
        return std::make_unique<e2e::Process>(on("d", argv), dir.path);
    }

    Outcome count(std::vector<std::string> options, const std::string &file, std::chrono::seconds limit = 120s) {
        auto foreman = start_foreman(std::move(options), file);
        std::optional<int> status = foreman->wait_for(limit);
        EXPECT_TRUE(status.has_value()) << "foreman still running after " << limit.count() << " s";
        return {status.value_or(-1), foreman->out(), foreman->err()};
    }

    // Runs fn in a thread joined to host's network, so that the sockets it
    // makes (and libzmq's threads started from it) live there.
    template <typename Fn>
    void on_host(const std::string &host, Fn fn) {
        std::thread t([&] {
            int fd = open(("/var/run/netns/" + name + "-" + host).c_str(), O_RDONLY | O_CLOEXEC);
            bool joined = fd >= 0 && setns(fd, CLONE_NEWNET) == 0;
            if (fd >= 0) close(fd);
            EXPECT_TRUE(joined) << "could not join " << host;
            if (joined) fn();
        });
        t.join();
    }

    std::string file(const std::string &file_name, const std::string &content) {
        std::string path = dir.file(file_name);
        e2e::write_file(path, content);
        return path;
    }
};

TEST_F(Network, ThreeWorkerHostsCountExactly) {
    struct Case {
        const char *what;
        size_t bytes;
        std::vector<std::string> options;
    } cases[] = {
        {"the default window", 100000, {}},
        {"1 MiB chunks", 8 << 20, {"--chunk-size", "1048576"}},
    };
    for (const Case &c : cases) {
        workers.clear();
        endpoints.clear();
        for (int h = 1; h <= HOSTS; ++h) start_worker(h, worker_keys());
        std::string path = file("varied.txt", e2e::varied_text(c.bytes, 31));
        std::vector<std::string> options{"--quiet"};
        options.insert(options.end(), c.options.begin(), c.options.end());
        std::vector<std::string> keys = client_keys();
        options.insert(options.end(), keys.begin(), keys.end());
        auto started = std::chrono::steady_clock::now();
        Outcome r = count(options, path);
        double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
        EXPECT_EQ(r.status, 0) << c.what << ": " << r.err;
        EXPECT_TRUE(r.out == e2e::independent_table(path)) << c.what;
        for (auto &w : workers) EXPECT_EQ(w->wait_for(5s), 0) << c.what << ": each host shut down";
        std::printf("[ FIGURE   ] %s across %d hosts, encrypted: %.1f MB in %.2f s, %.1f MB/s\n", c.what, HOSTS,
                    double(c.bytes) / 1e6, seconds, double(c.bytes) / 1e6 / seconds);
    }
}

TEST_F(Network, KeysDecideWhoIsServed) {
    std::string path = file("varied.txt", e2e::varied_text(50000, 32));
    std::string expected = e2e::independent_table(path);
    start_worker(1, worker_keys());
    start_worker(2, worker_keys("other"));  // not the key foreman is given
    start_worker(3, worker_keys());

    Outcome stranger = count(client_keys("stranger"), path);
    EXPECT_EQ(stranger.status, 1) << stranger.err;
    EXPECT_EQ(stranger.out, "");
    EXPECT_NE(stranger.err.find("foreman: " + endpoints[0] + " refused this client's key"), std::string::npos)
        << stranger.err;
    for (auto &w : workers) EXPECT_TRUE(w->running()) << "a refused client cannot end a worker";

    std::vector<std::string> options = client_keys();
    options.insert(options.begin(), {"--quiet", "--chunk-size", "2000"});
    Outcome r = count(options, path);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(r.out == expected);
    EXPECT_NE(r.err.find("foreman: the encrypted handshake with " + endpoints[1] + " failed"), std::string::npos)
        << r.err;
    EXPECT_EQ(workers[0]->wait_for(5s), 0);
    EXPECT_EQ(workers[2]->wait_for(5s), 0);
    EXPECT_TRUE(workers[1]->running());
    EXPECT_NE(workers[0]->err().find("refused a client whose key is not allowed, from 10.200.0.2"), std::string::npos)
        << workers[0]->err();
}

TEST_F(Network, PlaintextOffLoopbackNeedsInsecure) {
    e2e::Process &refused = start_worker(1, {});
    EXPECT_EQ(refused.wait_for(5s), 1);
    EXPECT_NE(refused.err().find(address(1) + " is reachable from other hosts"), std::string::npos) << refused.err();
    workers.clear();
    endpoints.clear();
    start_worker(1, {"--insecure"});
    start_worker(2, {"--insecure"});
    std::string path = file("varied.txt", e2e::varied_text(50000, 33));
    Outcome r = count({"--quiet", "--chunk-size", "2000"}, path);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(r.out == e2e::independent_table(path));
}

TEST_F(Network, JunkConnectionsCostNoReply) {
    start_worker(1, worker_keys());
    start_worker(2, {"--insecure"});
    security::keypair client, server;
    std::string error;
    ASSERT_TRUE(security::read_secret(dir.file("allow/client.key"), client, error) &&
                security::read_secret(dir.file("server.key"), server, error))
        << error;
    std::string all_bytes;
    for (int c = 0; c < 256; ++c) all_bytes += char(c);
    std::string junk = "GET / HTTP/1.1\r\nHost: x\r\n\r\n" + all_bytes + all_bytes;
    constexpr int ROUNDS = 10;
    int tried = 0, lost = 0;
    on_host("d", [&] {
        for (int round = 0; round < ROUNDS; ++round) {
            for (int host : {1, 2}) {
                e2e::send_junk(address(host), PORT, round % 2 ? junk : all_bytes);
                ++tried;
                wire::context ctx;
                wire::socket sock(ctx, ZMQ_REQ);
                std::string reply;
                bool ok = sock.set_linger(0) && sock.set_timeout(5000) &&
                          (host == 2 || security::connect_encrypted(sock, client, server.public_key)) &&
                          zmq_connect(sock.get(), ("tcp://" + endpoints[size_t(host - 1)]).c_str()) == 0 &&
                          sock.send("mapprobe") && sock.recv(reply) && reply == "probe1";
                lost += !ok;
            }
        }
    });
    EXPECT_EQ(lost, 0);
    std::printf("[ FIGURE   ] junk connections across the network: %d tried, %d replies lost\n", tried, lost);
    for (auto &w : workers) EXPECT_TRUE(w->running());
}

// The distributor's link delayed by 20 ms +- 5 ms each way, as workers on
// another site are: exact counts, and the throughput.
TEST_F(Network, ADelayedLinkCountsExactly) {
    if (std::system("command -v vde_switch >/dev/null && command -v wirefilter >/dev/null") != 0) {
        GTEST_SKIP() << "the delay test needs vde-switch and vde-wirefilter: skipped";
    }
    ASSERT_EQ(cluster({"delay", name, "d", "20", "5"}), 0);
    std::string path = file("varied.txt", e2e::varied_text(4 << 20, 35));
    std::string expected = e2e::independent_table(path);
    for (const char *chunk : {"1048576", "65536"}) {
        workers.clear();
        endpoints.clear();
        for (int h = 1; h <= HOSTS; ++h) start_worker(h, worker_keys());
        std::vector<std::string> options = client_keys();
        options.insert(options.begin(), {"--quiet", "--chunk-size", chunk});
        auto started = std::chrono::steady_clock::now();
        Outcome r = count(options, path);
        double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
        EXPECT_EQ(r.status, 0) << chunk << ": " << r.err;
        EXPECT_TRUE(r.out == expected) << chunk;
        std::printf("[ FIGURE   ] %s-byte chunks over a 20 +- 5 ms link to %d hosts: %.1f MB in %.2f s, %.1f MB/s\n",
                    chunk, HOSTS, double(4 << 20) / 1e6, seconds, double(4 << 20) / 1e6 / seconds);
    }
}

// Every worker's link loses 2% of its packets and sends 1% twice, each
// way: ten rounds in a row, each exact and with status 0 (TCP bears the
// loss; the run must bear what it costs in time).
TEST_F(Network, LossyLinksCountExactlyEveryRound) {
    if (std::system("command -v vde_switch >/dev/null && command -v wirefilter >/dev/null") != 0) {
        GTEST_SKIP() << "the lossy-link test needs vde-switch and vde-wirefilter: skipped";
    }
    for (int h = 1; h <= HOSTS; ++h) {
        ASSERT_EQ(cluster({"link", name, "w" + std::to_string(h), "--loss", "2", "--dup", "1"}), 0);
    }
    std::string path = file("varied.txt", e2e::varied_text(1 << 20, 36));
    std::string expected = e2e::independent_table(path);
    auto began = std::chrono::steady_clock::now();
    for (int round = 1; round <= 10; ++round) {
        workers.clear();
        endpoints.clear();
        for (int h = 1; h <= HOSTS; ++h) start_worker(h, worker_keys());
        std::vector<std::string> options = client_keys();
        options.insert(options.begin(), {"--quiet", "--chunk-size", "65536"});
        Outcome r = count(options, path, 60s);
        ASSERT_EQ(r.status, 0) << "round " << round << ": " << r.err;
        ASSERT_TRUE(r.out == expected) << "round " << round;
    }
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
    std::printf("[ FIGURE   ] 10 rounds of 1 MB over links losing 2%% and doubling 1%% to %d hosts: %.1f s\n", HOSTS,
                seconds);
}

// One worker host of three slow to answer: its worker stopped 96% of the
// time (SIGSTOP and SIGCONT in a 50 ms cycle), as a host whose CPU is
// taken. The table is exact with and without backups, and the run takes
// not much more than without that host at all.
TEST_F(Network, ASlowHostDoesNotSetThePace) {
    std::string path = file("varied.txt", e2e::varied_text(4 << 20, 37));
    std::string expected = e2e::independent_table(path);
    struct Case {
        const char *what;
        int first_host;  // 1: the slow one too; 2: the others alone
        bool backups;
    } cases[] = {{"slow host, backups", 1, true}, {"slow host, no backups", 1, false}, {"no slow host", 2, true}};
    // The best of two runs each: one busy moment must not decide.
    double seconds[3] = {1e9, 1e9, 1e9};
    for (size_t run = 0; run < 6; ++run) {
        size_t c = run % 3;
        workers.clear();
        endpoints.clear();
        for (int h = cases[c].first_host; h <= HOSTS; ++h) start_worker(h, worker_keys());
        std::atomic<bool> done{false};
        std::thread slow;
        if (cases[c].first_host == 1) {
            pid_t pid = workers[0]->pid();
            slow = std::thread([pid, &done] {
                for (int k = 0; k < 4000 && !done; ++k) {  // 200 s at most
                    ::kill(pid, SIGSTOP);
                    std::this_thread::sleep_for(48ms);
                    ::kill(pid, SIGCONT);
                    std::this_thread::sleep_for(2ms);
                }
                ::kill(pid, SIGCONT);
            });
        }
        std::vector<std::string> options = client_keys();
        options.insert(options.begin(), {"--quiet", "--stream", "--chunk-size", "65536"});
        options.push_back(cases[c].backups ? "--backups" : "--no-backups");
        auto began = std::chrono::steady_clock::now();
        Outcome r = count(options, path);
        seconds[c] = std::min(seconds[c], std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count());
        done = true;
        if (slow.joinable()) slow.join();
        EXPECT_EQ(r.status, 0) << cases[c].what << ": " << r.err;
        EXPECT_TRUE(r.out == expected) << cases[c].what;
    }
    std::printf("[ FIGURE   ] 4 MB, one host of %d stopped 96%% of the time: %.2f s with backups, %.2f s without; "
                "%.2f s without that host\n",
                HOSTS, seconds[0], seconds[1], seconds[2]);
    // Streaming already gives a slow worker fewer first attempts, so here
    // backups save little (the stand-in test with a worker 1.5 s late is
    // the one that fails without them); they must cost nothing.
    EXPECT_LT(seconds[0], seconds[1] * 1.25 + 0.1) << "backups made the run slower";
    // Loose, for a loaded machine: the slow host's handshakes and its
    // shutdown still wait for it.
    EXPECT_LT(seconds[0], 3 * seconds[2] + 2.0);
}

// One worker host cut off while the count runs: by dropping every packet
// (a host that vanished) or by turning each away with a reset. The count
// must still be exact; how soon foreman noticed is reported.
class CutOff : public Network, public ::testing::WithParamInterface<const char *> {};

TEST_P(CutOff, AHostCutOffMidRunCostsNoWord) {
    const std::string block = e2e::varied_text(1 << 20, 34);
    constexpr int TIMES = 60;
    std::string text;
    for (int i = 0; i < TIMES; ++i) text += block;
    std::string path = file("big.txt", text);
    std::string expected = repeated_table(e2e::independent_table(file("block.txt", block)), TIMES);
    for (int h = 1; h <= HOSTS; ++h) start_worker(h, worker_keys());
    std::vector<std::string> options = client_keys();
    options.insert(options.begin(), {"--quiet", "--chunk-size", "1048576"});
    auto foreman = start_foreman(options, path);
    // Cut once the host has done some of the work (50 ms of processor time).
    pid_t victim = workers[1]->pid();
    bool working = e2e::wait_until([&] { return e2e::cpu_seconds(victim) >= 0.05 || !foreman->running(); }, 60s);
    ASSERT_TRUE(working && foreman->running()) << "the run ended before the cut";
    ASSERT_EQ(cluster({"cut", name, "w2", GetParam()}), 0);
    auto cut_at = std::chrono::steady_clock::now();
    bool noticed = e2e::wait_until(
        [&] { return foreman->err().find("Failed to receive reply") != std::string::npos || !foreman->running(); },
        30s);
    double notice = std::chrono::duration<double>(std::chrono::steady_clock::now() - cut_at).count();
    std::optional<int> status = foreman->wait_for(120s);
    ASSERT_TRUE(status.has_value()) << "foreman still running";
    EXPECT_EQ(*status, 0) << foreman->err();
    EXPECT_TRUE(foreman->out() == expected);
    EXPECT_TRUE(noticed && foreman->err().find("Failed to receive reply") != std::string::npos) << foreman->err();
    std::printf("[ FIGURE   ] a host cut off (%s) noticed after %.2f s\n", GetParam(), notice);
    EXPECT_EQ(workers[0]->wait_for(5s), 0);
    EXPECT_EQ(workers[2]->wait_for(5s), 0);
}

INSTANTIATE_TEST_SUITE_P(DropOrReset, CutOff, ::testing::Values("drop", "reset"));

}  // namespace
