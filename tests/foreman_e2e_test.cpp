// foreman end to end: real tallyman processes on free loopback ports, and
// foreman run as a process against them.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <map>
#include <random>
#include <set>
#include <sstream>
#include <thread>

#include "e2e_support.h"
#include "tallyman.h"

namespace {

using namespace std::chrono_literals;

struct Outcome {
    int status;
    std::string out;
    std::string err;
};

class Foreman : public ::testing::Test {
protected:
    e2e::TempDir dir;
    std::vector<std::unique_ptr<e2e::Process>> workers;
    std::vector<std::string> ports;

    // Starts n workers, each serving ports_each ports (listed together),
    // and waits (a bounded while) until each port listens: a run with
    // nothing to count sends only its shutdown requests, which wait 2 s at
    // most, and a loaded machine may take longer to start one.
    void start_workers(int n, bool quiet = true, int ports_each = 1) {
        for (int i = 0; i < n; ++i) {
            std::vector<std::string> args{TALLYMAN_PATH};
            if (quiet) args.push_back("--quiet");
            for (int k = 0; k < ports_each; ++k) {
                ports.push_back(std::to_string(e2e::free_port()));
                args.push_back(ports.back());
            }
            workers.push_back(std::make_unique<e2e::Process>(args, dir.path));
        }
        for (size_t i = ports.size() - size_t(n * ports_each); i < ports.size(); ++i) {
            int port = std::stoi(ports[i]);
            EXPECT_TRUE(e2e::wait_until([&] { return e2e::listening(port); }, 10s)) << "no worker on port " << port;
        }
    }

    // Stops the workers started so far, by pid as the teardown does (one
    // still running is killed), forgets every port given, and starts n new
    // workers: a fresh set for each case of a table.
    void restart_workers(int n, bool quiet = true) {
        workers.clear();
        ports.clear();
        start_workers(n, quiet);
    }

    // Runs foreman with options, the file and the given ports, bounded in time.
    Outcome run(std::vector<std::string> args, std::chrono::seconds limit = 120s) {
        args.insert(args.begin(), FOREMAN_PATH);
        e2e::Process foreman(args, dir.path);
        std::optional<int> status = foreman.wait_for(limit);
        EXPECT_TRUE(status.has_value()) << "foreman still running after " << limit.count() << " s";
        return {status.value_or(-1), foreman.out(), foreman.err()};
    }

    Outcome count(const std::string &file, std::vector<std::string> options = {}) {
        options.push_back(file);
        options.insert(options.end(), ports.begin(), ports.end());
        return run(options);
    }

    // count() with foreman under resource limits ("--nofile=256:256", ...).
    Outcome count_limited(const std::vector<std::string> &limits, const std::string &file,
                          std::vector<std::string> options = {}) {
        std::vector<std::string> prlimit{"/usr/bin/prlimit"};
        prlimit.insert(prlimit.end(), limits.begin(), limits.end());
        return count_with(prlimit, file, options);
    }

    // count() with foreman started by a command ("/usr/bin/env", "NAME=VALUE", ...).
    Outcome count_with(const std::vector<std::string> &command, const std::string &file,
                       const std::vector<std::string> &options = {}) {
        std::vector<std::string> args = command;
        args.push_back(FOREMAN_PATH);
        args.insert(args.end(), options.begin(), options.end());
        args.push_back(file);
        args.insert(args.end(), ports.begin(), ports.end());
        e2e::Process foreman(args, dir.path);
        std::optional<int> status = foreman.wait_for(120s);
        EXPECT_TRUE(status.has_value()) << "foreman still running after 120 s";
        return {status.value_or(-1), foreman.out(), foreman.err()};
    }

    // Whether every worker ended by itself, as after its shutdown request.
    bool workers_shut_down() {
        bool all = true;
        for (size_t i = 0; i < workers.size(); ++i) {
            std::optional<int> status = workers[i]->wait_for(5s);
            if (status == std::optional<int>(0)) continue;
            all = false;
            std::string err = workers[i]->err();
            ADD_FAILURE() << "the worker on port " << ports[i] << " did not end with 0 after its shutdown request: "
                          << (status ? "status " + std::to_string(*status) : std::string("still running")) << "\n"
                          << err.substr(err.size() - std::min<size_t>(err.size(), 400));
        }
        return all;
    }

    // Kills worker i by SIGKILL once it has served some of the map phase
    // (it must have been started without --quiet).
    void kill_worker_mid_map(size_t i) {
        e2e::wait_until([&] { return workers[i]->err().find("Handling MAP") != std::string::npos; }, 20s);
        workers[i]->kill(SIGKILL);
    }

    std::string file(const std::string &name, const std::string &content) {
        std::string path = dir.file(name);
        e2e::write_file(path, content);
        return path;
    }

    // A --files0-from list of names, each ended by a zero byte.
    std::string files0(const std::string &name, const std::vector<std::string> &names) {
        std::string list;
        for (const std::string &n : names) list += n + '\0';
        return file(name, list);
    }

    // Runs foreman with options and the ports, standard input the bytes
    // stdin_bytes (through a pipe; small enough to fit in it).
    Outcome count_inputs(std::vector<std::string> options, const std::string &stdin_bytes = "") {
        int ends[2];
        EXPECT_EQ(pipe2(ends, O_CLOEXEC), 0);
        EXPECT_EQ(write(ends[1], stdin_bytes.data(), stdin_bytes.size()), ssize_t(stdin_bytes.size()));
        close(ends[1]);
        options.insert(options.begin(), FOREMAN_PATH);
        options.insert(options.end(), ports.begin(), ports.end());
        e2e::Process foreman(options, dir.path, ends[0]);
        close(ends[0]);
        std::optional<int> status = foreman.wait_for(120s);
        EXPECT_TRUE(status.has_value()) << "foreman still running after 120 s";
        return {status.value_or(-1), foreman.out(), foreman.err()};
    }
};

TEST_F(Foreman, CountsTheExampleWithOneWorker) {
    start_workers(1);
    Outcome r = count(file("cat.txt", "The cat saw the dog."));
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "word,frequency\nthe,2\ncat,1\ndog,1\nsaw,1\n");
    EXPECT_NE(r.err.find("[THREAD] Send request: mapthe cat saw the dog\n"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("MAP:\nthe11cat1saw1dog1\n"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("REDUCE:\nthe2cat1saw1dog1\n"), std::string::npos) << r.err;
    EXPECT_EQ(workers[0]->wait_for(5s), 0);
}

TEST_F(Foreman, QuietKeepsTheTableAndDropsProgress) {
    start_workers(1);
    Outcome r = count(file("cat.txt", "The cat saw the dog."), {"--quiet"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "word,frequency\nthe,2\ncat,1\ndog,1\nsaw,1\n");
    EXPECT_EQ(r.err, "");
}

// A listener that is no worker: it takes each connection on its loopback
// port and closes it a moment later (after the greeting a client sends),
// until it is destroyed.
class HangsUp {
public:
    explicit HangsUp(int port) : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
        int on = 1;
        setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        sockaddr_in addr = e2e::loopback(port);
        EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr *>(&addr), sizeof addr), 0);
        EXPECT_EQ(::listen(fd_, 16), 0);
        thread_ = std::thread([this] {
            while (!stop_) {
                pollfd p{fd_, POLLIN, 0};
                if (::poll(&p, 1, 50) <= 0) continue;
                int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
                std::this_thread::sleep_for(50ms);
                ::close(c);
            }
        });
    }
    ~HangsUp() {
        stop_ = true;
        thread_.join();
        ::close(fd_);
    }

private:
    int fd_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// One tallyman of several ports ends with the first shutdown request it
// gets; its other ports' requests then find it gone. That is no failure,
// whether those ports had work this run (a large text) or none (one
// chunk). A port found gone that was no worker is still told.
TEST_F(Foreman, AWorkerOfSeveralPortsShutsDownWithoutAFailureTold) {
    const std::string small = file("cat.txt", "The cat saw the dog."),
                      large = file("varied.txt", e2e::varied_text(50000, 3));
    const std::string small_table = "word,frequency\nthe,2\ncat,1\ndog,1\nsaw,1\n",
                      large_table = e2e::independent_table(large);
    for (const std::string *path : {&small, &large}) {
        for (const char *mode : {"--quiet", "--stream"}) {
            SCOPED_TRACE(*path + ", " + mode);
            restart_workers(0);
            start_workers(1, true, 4);
            std::vector<std::string> options{"--quiet", mode};
            if (path == &large) options.insert(options.end(), {"--chunk-size", "2000"});
            Outcome r = count(*path, options);
            EXPECT_EQ(r.status, 0) << r.err;
            EXPECT_TRUE(r.out == (path == &small ? small_table : large_table));
            EXPECT_EQ(r.err, "");
            EXPECT_EQ(workers[0]->wait_for(5s), 0);
        }
    }
    // Listed after them, and given no chunk.
    restart_workers(0);
    start_workers(1, true, 4);
    int port = e2e::free_port();
    HangsUp stranger(port);
    ports.push_back(std::to_string(port));
    Outcome r = count(small, {"--quiet"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, small_table);
    EXPECT_NE(r.err.find("foreman: port " + ports.back() + ": 1 failed attempt(s)"), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("foreman: port " + ports[0]), std::string::npos) << r.err;
    // One worker given by its port and again by a loopback address: one
    // host, so the second shutdown request finds it gone, as it should.
    for (const char *host : {"127.0.0.1:", "localhost:"}) {
        restart_workers(1);
        ports.push_back(host + ports[0]);
        Outcome twice = count(small, {"--quiet"});
        EXPECT_EQ(twice.status, 0) << twice.err;
        EXPECT_EQ(twice.out, small_table);
        EXPECT_EQ(twice.err, "") << host;
    }
}

TEST_F(Foreman, TwoPortsAlternateAndEachGetsOneShutdown) {
    start_workers(2, false);
    // Window 2 cuts five chunks: 'aa', ' bb', ' cc', ' dd', ' aa'.
    Outcome r = count(file("five.txt", "aa bb cc dd aa"), {"--chunk-size", "2"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "word,frequency\naa,2\nbb,1\ncc,1\ndd,1\n");
    for (auto &w : workers) EXPECT_EQ(w->wait_for(5s), 0);
    // The reply after each "Handling MAP"; the main thread's start-up lines
    // may come between the two on a busy machine.
    auto served = [](const std::string &err) {
        std::vector<std::string> maps;
        std::istringstream lines(err);
        bool mapping = false;
        for (std::string line; std::getline(lines, line);) {
            if (line == "Handling MAP") mapping = true;
            if (mapping && line.rfind("Sending content: ", 0) == 0) {
                maps.push_back(line.substr(17));
                mapping = false;
            }
        }
        return maps;
    };
    std::string first = workers[0]->err(), second = workers[1]->err();
    auto sorted = [](std::vector<std::string> v) {
        std::sort(v.begin(), v.end());
        return v;
    };
    EXPECT_EQ(sorted(served(first)), (std::vector<std::string>{"aa1", "aa1", "cc1"}));
    EXPECT_EQ(sorted(served(second)), (std::vector<std::string>{"bb1", "dd1"}));
    for (const std::string *err : {&first, &second}) {
        size_t rips = 0;
        for (size_t at = 0; (at = err->find("Handling RIP", at)) != std::string::npos; ++at) ++rips;
        EXPECT_EQ(rips, 1u);
        EXPECT_NE(err->find("Handling RED"), std::string::npos);
    }
}

TEST_F(Foreman, CommandLineErrors) {
    std::string text = file("t.txt", "a b");
    struct Case {
        std::vector<std::string> args;
        std::string err_has;
    } cases[] = {
        {{}, std::string("Usage: ") + FOREMAN_PATH + " <file.txt> <worker port 1> <worker port 2> ... <worker port n>"},
        {{text}, "Usage: "},
        {{"--bogus", text, "25000"}, "see --help"},
        {{text, "abc"}, "'abc' is not a worker port"},
        {{text, "70000"}, "'70000' is not a worker port"},
        {{text, "host:"}, "'host:' is not a worker address (PORT, HOST:PORT or [IPv6]:PORT, with a port from 1 to 65535)"},
        {{text, "localhost:0"}, "'localhost:0' is not a worker address"},
        {{text, "[::1]25001"}, "'[::1]25001' is not a worker address"},
        {{"--chunk-size", "0", text, "25000"}, "invalid chunk size"},
        {{"--timeout", "-1", text, "25000"}, "invalid timeout"},
        {{"--jobs", "x", text, "25000"}, "invalid job count"},
        {{"--top", "0", text, "25000"}, "invalid row count '0'"},
        {{"--top", "ten", text, "25000"}, "invalid row count 'ten'"},
        // Numbers are decimal digits alone, not read as far as they go.
        {{text, "27521junk"}, "'27521junk' is not a worker port (1-65535)"},
        {{text, "27521="}, "'27521=' names no key file after '='"},
        {{text, "+25000"}, "'+25000' is not a worker port"},
        {{"--timeout", "0x10", text, "25000"}, "invalid timeout '0x10'"},
        {{"--timeout", "1e3", text, "25000"}, "invalid timeout '1e3'"},
        {{"--timeout", " 5", text, "25000"}, "invalid timeout ' 5'"},
        {{"--timeout", "inf", text, "25000"}, "invalid timeout 'inf'"},
        {{"--chunk-size", "+20", text, "25000"}, "invalid chunk size '+20'"},
        {{"--chunk-size", "20k", text, "25000"}, "invalid chunk size '20k'"},
        {{"--retries", "0x3", text, "25000"}, "invalid retry count '0x3'"},
        {{"--jobs", " 4", text, "25000"}, "invalid job count ' 4'"},
        {{"--retries", "1001", text, "25000"}, "invalid retry count '1001': a whole number from 0 to 1000 (see --help)"},
        {{"--top", "0", text, "25000"}, "invalid row count '0': a whole number from 1 up (see --help)"},
        {{"--top", "5 ", text, "25000"}, "invalid row count '5 '"},
        // A key file's error names the option or worker it was given for.
        {{"--key", dir.file("none.key"), text, "25000"}, "foreman: --key " + dir.file("none.key") + ": No such file or directory"},
        {{"--server-key", text, text, "25000"}, "foreman: --server-key " + text + ": not a key file"},
        {{text, "25000=" + dir.file("none.pub")}, "foreman: the key of port 25000: " + dir.file("none.pub") + ": No such file"},
        // Several inputs: every operand is a worker, standard input is read
        // once at most, and a list's names are never empty.
        {{"--input", text}, "foreman: no worker given"},
        {{"--input", text, text, "25000"},
         "'" + text + "' is not a worker port (1-65535); with --input or --files0-from every operand is a worker"},
        {{text, "25000", "--quiet"}, "'--quiet' is not a worker port (1-65535); options go before the file and the workers"},
        {{"--files0-from", files0("names", {text}), "--input", text}, "foreman: no worker given"},
        {{"--input", "-", "--input", text, "--input", "-", "25000"}, "- (standard input) may be an input once only"},
        {{"--files0-from", "-", "--input", "-", "25000"}, "so - cannot be an input"},
        {{"--files0-from", files0("gap", {text, "", text}), "25000"}, "gap:2: invalid zero-length file name"},
        {{"--files0-from", files0("first", {"", text}), "25000"}, "first:1: invalid zero-length file name"},
        {{"--files0-from", dir.file("no-list"), "25000"}, "foreman: " + dir.file("no-list") + ": No such file"},
    };
    for (const Case &c : cases) {
        Outcome r = run(c.args, 10s);
        EXPECT_EQ(r.status, 1);
        EXPECT_NE(r.err.find(c.err_has), std::string::npos) << r.err;
        EXPECT_EQ(r.out, "");
    }
    Outcome bare = run({}, 10s);
    EXPECT_EQ(bare.err, cases[0].err_has);  // the usage line ends without a newline

    Outcome help = run({"--help"}, 10s);
    EXPECT_EQ(help.status, 0);
    EXPECT_NE(help.out.find("Usage: foreman [OPTION]..."), std::string::npos);
    Outcome version = run({"--version"}, 10s);
    EXPECT_EQ(version.status, 0);
    EXPECT_EQ(version.out.rfind("foreman ", 0), 0u);
    // Neither is a success when it could not be written.
    for (const char *asked : {"--help", "--version"}) {
        e2e::Process full({"/bin/sh", "-c", std::string("exec '" FOREMAN_PATH "' ") + asked + " > /dev/full"}, dir.path);
        EXPECT_EQ(full.wait_for(10s), 1) << asked;
        EXPECT_EQ(full.err(), "foreman: No space left on device\n") << asked;
    }
}

// Started with standard descriptors closed: libzmq's descriptors must not
// take their numbers. A closed output fails the table's write, said so,
// as a full disk does, whatever the table's size (written a block at a
// time, or in ranges from 32,768 rows); a closed input is an empty one.
TEST_F(Foreman, ClosedStandardDescriptors) {
    std::string text = file("t.txt", "b a b");
    auto distinct = [&](const char *name, size_t n) {
        std::string words;
        for (size_t i = 0; i < n; ++i) {
            for (size_t k = i + 26; k > 0; k /= 26) words += char('a' + k % 26);
            words += ' ';
        }
        return file(name, words);
    };
    std::string block = distinct("block.txt", 5000), ranges = distinct("ranges.txt", 40000);
    const char *full = "foreman: failed to write the table: No space left on device";
    struct Case {
        const char *redirect;
        std::string input;
        int status;
        std::string out;
        std::string err_has;
    } cases[] = {
        {">&-", text, 1, "", "foreman: failed to write the table: Bad file descriptor"},
        {"0<&-", "-", 0, "word,frequency\n", ""},
        {"0<&- >&-", "-", 1, "", "foreman: failed to write the table: Bad file descriptor"},
        {"2>&-", text, 0, "word,frequency\nb,2\na,1\n", ""},
        {">/dev/full", text, 1, "", full},
        {">/dev/full", block, 1, "", full},
        {">/dev/full", ranges, 1, "", full},
    };
    for (const Case &c : cases) {
        restart_workers(1);
        std::string command = "exec '" FOREMAN_PATH "' --quiet '" + c.input + "' " + ports[0] + " " + c.redirect;
        e2e::Process foreman({"/bin/sh", "-c", command}, dir.path);
        EXPECT_EQ(foreman.wait_for(60s), c.status) << c.redirect << ": " << foreman.err();
        EXPECT_EQ(foreman.out(), c.out) << c.redirect;
        EXPECT_NE(foreman.err().find(c.err_has), std::string::npos) << c.redirect << ": " << foreman.err();
        EXPECT_TRUE(workers_shut_down()) << c.redirect;
    }
}

// Standard input open for writing only cannot be read (EBADF): a stream
// that could not be read to its end, so no table, not even its header,
// status 1, and the workers it was given are still shut down. Both ways
// standard input is read: a regular file block by block where it lies,
// a pipe in turn; as the file operand and as an input of --input, whose
// line must give the cause too (no other line does).
TEST_F(Foreman, StandardInputThatCannotBeReadPrintsNoTable) {
    std::string path = file("t.txt", "some words to count\n");
    std::string empty = file("empty.txt", "");
    struct Case {
        const char *what;
        std::function<int()> open_end;
    } cases[] = {
        {"a regular file", [&] { return open(path.c_str(), O_WRONLY | O_CLOEXEC); }},
        // Its size says nothing is to be read; the read still fails.
        {"an empty regular file", [&] { return open(empty.c_str(), O_WRONLY | O_CLOEXEC); }},
        {"a pipe's writing end",
         [] {
             int pipe_ends[2];
             if (pipe2(pipe_ends, O_CLOEXEC) != 0) return -1;
             close(pipe_ends[0]);
             return pipe_ends[1];
         }},
    };
    for (const Case &c : cases) {
        for (bool as_input : {false, true}) {
            SCOPED_TRACE(std::string(c.what) + (as_input ? ", --input -" : ", -"));
            int fd = c.open_end();
            ASSERT_GE(fd, 0);
            restart_workers(2);
            std::vector<std::string> args{FOREMAN_PATH};
            if (as_input) args.push_back("--input");
            args.push_back("-");
            args.insert(args.end(), ports.begin(), ports.end());
            e2e::Process foreman(args, dir.path, fd);
            close(fd);
            EXPECT_EQ(foreman.wait_for(60s), 1) << foreman.err();
            EXPECT_EQ(foreman.out(), "");
            EXPECT_NE(foreman.err().find("foreman: standard input: could not be read to its end"), std::string::npos)
                << foreman.err();
            EXPECT_NE(foreman.err().find("Bad file descriptor"), std::string::npos) << foreman.err();
            EXPECT_NE(foreman.err().find("; no table printed\n"), std::string::npos) << foreman.err();
            EXPECT_TRUE(workers_shut_down());
        }
    }
}

TEST_F(Foreman, InputsThatCannotBeReadEndWithStatusOne) {
    struct Case {
        std::string path;
        std::string err_has;
    } cases[] = {
        {dir.file("missing.txt"), "Failed to open file: No such file or directory\n"},
        {dir.path, "Failed to open file: Is a directory\n"},
        {"/dev/null", "foreman: /dev/null: not a regular file or a pipe\n"},
    };
    for (const Case &c : cases) {
        Outcome r = run({c.path, "25000"}, 10s);
        EXPECT_EQ(r.status, 1) << c.path;
        EXPECT_NE(r.err.find(c.err_has), std::string::npos) << r.err;
        EXPECT_NE(r.err.find("Failed to read file"), std::string::npos) << r.err;
        // Named, beside the lines above, both ways.
        EXPECT_NE(r.err.find("foreman: " + c.path + ": "), std::string::npos) << r.err;
        Outcome streamed = run({"--stream", c.path, "25000"}, 10s);
        EXPECT_EQ(streamed.status, 1) << c.path;
        EXPECT_NE(streamed.err.find("foreman: " + c.path + ": "), std::string::npos) << streamed.err;
        EXPECT_EQ(r.out, "");
    }
    if (geteuid() != 0) {  // root reads any file
        std::string locked = file("locked.txt", "a b");
        chmod(locked.c_str(), 0);
        Outcome r = run({locked, "25000"}, 10s);
        EXPECT_EQ(r.status, 1);
        EXPECT_NE(r.err.find("Permission denied"), std::string::npos) << r.err;
    }
}

// Several inputs in one run: one table, as the plain count of the counted
// files' concatenation with a newline between files (each input's end ends
// a word). A folder is walked whole but for hidden entries and symbolic
// links; --stats counts the inputs and all their bytes.
TEST_F(Foreman, ManyInputsCountAsTheirConcatenation) {
    std::string a = file("a.txt", "The cat saw the dog.\n");
    std::string b = file("b.txt", "the end of THE story");
    std::string cut = file("cut.txt", "a word cut inside");  // ends inside a word...
    std::string rest = file("rest.txt", "out of place");     // ...and this one starts with letters
    std::string empty = file("empty.txt", "");
    std::string port_named = file("25001", "a file named like a port");
    std::string varied = file("varied.txt", e2e::varied_text(400000, 7));  // many blocks of 4096 bytes
    ASSERT_EQ(mkdir(dir.file("tree").c_str(), 0755), 0);
    ASSERT_EQ(mkdir(dir.file("tree/sub").c_str(), 0755), 0);
    ASSERT_EQ(mkdir(dir.file("tree/sub/deeper").c_str(), 0755), 0);
    ASSERT_EQ(mkdir(dir.file("tree/.hidden").c_str(), 0755), 0);
    std::string t1 = file("tree/one.txt", "Tree words, first level");
    std::string t2 = file("tree/sub/two.txt", "second level tree");
    std::string t3 = file("tree/sub/deeper/three", "third Level");
    file("tree/.dot.txt", "hidden hidden");
    file("tree/.hidden/inside.txt", "hidden hidden");
    // Links inside the tree are passed over: to a file, to a folder above
    // (a loop), and to one outside.
    ASSERT_EQ(symlink(a.c_str(), dir.file("tree/link.txt").c_str()), 0);
    ASSERT_EQ(symlink("..", dir.file("tree/sub/up").c_str()), 0);
    ASSERT_EQ(symlink(dir.path.c_str(), dir.file("tree/outside").c_str()), 0);
    // A link named as an input is followed.
    std::string named_link = dir.file("named-link");
    ASSERT_EQ(symlink(b.c_str(), named_link.c_str()), 0);
    std::string stdin_text = "piped Cat and DOG";
    std::string stdin_file = file("stdin.txt", stdin_text);  // for the expected table only

    struct Case {
        const char *what;
        std::vector<std::string> options;
        std::vector<std::string> counted;  // in the order read
        std::string stdin_bytes = {};
    } cases[] = {
        {"several files", {"--input", a, "--input", b, "--input", varied}, {a, b, varied}},
        // Read by the request threads themselves, each block as it lies,
        // all of them while the one input is still being opened.
        {"one file of many blocks", {"--input", varied}, {varied}},
        {"a word never runs into the next input", {"--input", cut, "--input", rest}, {cut, rest}},
        {"a folder, nested", {"--input", dir.file("tree")}, {t1, t2, t3}},
        {"a folder and a file, a link named",
         {"--input", dir.file("tree") + "/", "--input", named_link},
         {t1, t2, t3, b}},
        {"an empty file and a file named like a port", {"--input", empty, "--input", port_named}, {empty, port_named}},
        {"--files0-from a file",
         {"--files0-from", files0("list", {a, port_named, dir.file("tree")})},
         {a, port_named, t1, t2, t3}},
        {"--files0-from -", {"--files0-from", "-"}, {cut, rest, b}, cut + '\0' + rest + '\0' + b},
        {"- among files", {"--input", a, "--input", "-", "--input", cut}, {a, stdin_file, cut}, stdin_text},
        {"--files0-from and --input in the order given",
         {"--input", varied, "--files0-from", files0("list2", {"-", b})},
         {varied, stdin_file, b},
         stdin_text},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        std::string joined;
        uint64_t bytes = 0;
        for (const std::string &path : c.counted) {
            std::string content = e2e::read_file(path);
            bytes += content.size();
            joined += content + "\n";
        }
        std::string expected = e2e::independent_table(file("expected.txt", joined));
        restart_workers(2);
        std::vector<std::string> options{"--quiet", "--stats", "--chunk-size", "4096"};
        options.insert(options.end(), c.options.begin(), c.options.end());
        Outcome r = count_inputs(options, c.stdin_bytes);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_TRUE(r.out == expected) << r.out.substr(0, 400) << "\nexpected:\n" << expected.substr(0, 400);
        EXPECT_NE(r.err.find("stats: bytes read " + std::to_string(bytes) + "\n"), std::string::npos) << r.err;
        EXPECT_NE(r.err.find("stats: inputs " + std::to_string(c.counted.size()) + "\n"), std::string::npos) << r.err;
        EXPECT_TRUE(workers_shut_down());
    }
}

// An input that cannot be opened is named with its cause. By default the
// run fails without a table, the workers still shut down; with
// --skip-unreadable the rest is counted, the skipped ones are summed up
// last, and the status is 3.
TEST_F(Foreman, InputsThatCannotBeOpened) {
    std::string a = file("a.txt", "one two two");
    std::string b = file("b.txt", "three two");
    std::string missing = dir.file("missing.txt");
    std::string dangling = dir.file("dangling");
    ASSERT_EQ(symlink(missing.c_str(), dangling.c_str()), 0);
    std::string list = files0("list", {a, missing, dangling, b});
    const std::string rest = "word,frequency\ntwo,3\none,1\nthree,1\n";
    struct Case {
        std::vector<std::string> options;
        int status;
        std::string out;
        std::vector<std::string> err_has;
    } cases[] = {
        {{"--input", a, "--input", missing, "--input", b},
         1,
         "",
         {"foreman: " + missing + ": No such file or directory\n",
          "foreman: " + missing + ": could not be read; no table printed\n"}},
        {{"--skip-unreadable", "--input", a, "--input", missing, "--input", b},
         3,
         rest,
         {"foreman: " + missing + ": No such file or directory\n"}},
        {{"--skip-unreadable", "--files0-from", list},
         3,
         rest,
         {"foreman: " + missing + ": No such file or directory\n",
          "foreman: " + dangling + ": No such file or directory\n"}},
        {{"--skip-unreadable", "--input", a, "--input", "/dev/null", "--input", b},
         3,
         rest,
         {"foreman: /dev/null: not a regular file or a pipe\n"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.options.back());
        restart_workers(2);
        std::vector<std::string> options{"--quiet"};
        options.insert(options.end(), c.options.begin(), c.options.end());
        Outcome r = count_inputs(options);
        EXPECT_EQ(r.status, c.status) << r.err;
        EXPECT_EQ(r.out, c.out);
        for (const std::string &line : c.err_has) EXPECT_NE(r.err.find(line), std::string::npos) << r.err;
        // One line an input, which names it: no unnamed report beside it.
        EXPECT_EQ(r.err.find("Failed to"), std::string::npos) << r.err;
        if (c.status == 3) {
            size_t skipped = c.err_has.size();
            std::string summary =
                "foreman: " + std::to_string(skipped) + " input(s) could not be read and were skipped\n";
            EXPECT_TRUE(r.err.size() >= summary.size() && r.err.substr(r.err.size() - summary.size()) == summary)
                << r.err;
        } else {
            EXPECT_EQ(r.err.find("skipped"), std::string::npos) << r.err;
        }
        EXPECT_TRUE(workers_shut_down());
    }
}

// Compressed inputs and tar archives count as the text they hold, told by
// their bytes, not their names, several side by side; --stats says how
// many were unpacked and their bytes as stored. A corrupt or cut-short one
// fails the run with its name and where it went wrong, the workers still
// shut down.
TEST_F(Foreman, PackedInputsCountAsTheTextTheyHold) {
    std::string a = file("a.txt", e2e::varied_text(300000, 3));  // several blocks of 4096 bytes
    std::string b = file("b.txt", "The cat saw the dog.\n");
    std::string c = file("c.txt", "a word cut inside");  // ends inside a word
    ASSERT_EQ(mkdir(dir.file("tree").c_str(), 0755), 0);
    std::string t1 = file("tree/one.txt", "out of place");  // begins with letters
    std::string t2 = file("tree/two.txt", e2e::varied_text(20000, 4));
    auto shell = [&](const std::string &command) {
        return std::system(("cd '" + dir.path + "' && { " + command + "; } 2>/dev/null").c_str()) == 0;
    };
    ASSERT_TRUE(shell("mkdir packed && gzip -c a.txt > packed/a.gz && bzip2 -c b.txt > packed/b.bz2 && "
                      "xz -c c.txt > packed/c.xz && zstd -q -c a.txt > packed/named-plain.txt && "
                      "tar -C tree -cf packed/t.tar one.txt two.txt && "
                      "tar -C tree -cf - one.txt two.txt | zstd -q -c > packed/t.tar.zst && "
                      "cp b.txt packed/plain && gzip -c b.txt > b.gz"));
    std::string stdin_gz = e2e::read_file(dir.file("b.gz"));
    uint64_t packed_bytes = 0;
    for (const char *name : {"a.gz", "b.bz2", "c.xz", "named-plain.txt", "t.tar", "t.tar.zst", "plain"}) {
        packed_bytes += e2e::read_file(dir.file(std::string("packed/") + name)).size();
    }
    // In the walk's byte order: a.gz b.bz2 c.xz named-plain.txt plain t.tar t.tar.zst.
    std::vector<std::string> texts{a, b, c, a, b, t1, t2, t1, t2};
    std::string joined;
    uint64_t bytes = 0;
    for (const std::string &path : texts) {
        std::string content = e2e::read_file(path);
        bytes += content.size();
        joined += content + "\n";
    }
    joined += e2e::read_file(b) + "\n";  // the gzip on standard input
    bytes += e2e::read_file(b).size();
    std::string expected = e2e::independent_table(file("expected.txt", joined));
    for (const char *chunk : {"4096", "1048576"}) {
        SCOPED_TRACE(chunk);
        restart_workers(3);
        Outcome r = count_inputs(
            {"--quiet", "--stats", "--chunk-size", chunk, "--input", dir.file("packed"), "--input", "-"}, stdin_gz);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_TRUE(r.out == expected) << r.out.substr(0, 400) << "\nexpected:\n" << expected.substr(0, 400);
        EXPECT_NE(r.err.find("stats: bytes read " + std::to_string(bytes) + "\n"), std::string::npos) << r.err;
        EXPECT_NE(r.err.find("stats: inputs 8\n"), std::string::npos) << r.err;
        EXPECT_NE(r.err.find("stats: inputs unpacked 7\n"), std::string::npos) << r.err;
        EXPECT_NE(r.err.find("stats: bytes in " + std::to_string(packed_bytes + stdin_gz.size()) + "\n"),
                  std::string::npos)
            << r.err;
        EXPECT_TRUE(workers_shut_down());
    }

    ASSERT_TRUE(shell("gzip -c a.txt > g && head -c $(($(stat -c %s g) / 2)) g > packed/cut.gz"));
    std::string cut = dir.file("packed/cut.gz");
    uint64_t cut_size = e2e::read_file(cut).size();
    for (bool skip : {false, true}) {
        SCOPED_TRACE(skip ? "with --skip-unreadable" : "without");
        restart_workers(2);
        std::vector<std::string> options{"--quiet", "--input", dir.file("packed")};
        if (skip) options.push_back("--skip-unreadable");  // only for inputs that cannot be opened
        Outcome r = count_inputs(options);
        EXPECT_EQ(r.status, 1) << r.err;
        EXPECT_EQ(r.out, "");
        EXPECT_NE(r.err.find("foreman: " + cut + ": gzip data cut short at byte " + std::to_string(cut_size) +
                             "; no table printed\n"),
                  std::string::npos)
            << r.err;
        EXPECT_TRUE(workers_shut_down());
    }
}

// The independent count of Unicode words (tests/unicode_count.py) of the
// file at path.
std::string unicode_table(const std::string &path) {
    FILE *p = popen(("python3 '" UNICODE_COUNT_PATH "' '" + path + "'").c_str(), "r");
    std::string out;
    char buf[4096];
    for (size_t n; p && (n = std::fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
    if (p) pclose(p);
    return out;
}

// Text of several scripts, cased and spelled every way (composed and
// decomposed accents, ß and SS, final sigma), with marks alone, digits,
// punctuation and invalid bytes between the words.
std::string many_scripts(size_t bytes, unsigned seed) {
    static const char *const pieces[] = {
        "naïve", "nai\xcc\x88ve", "NAÏVE", "café", "cafe\xcc\x81", "Café", "Straße", "STRASSE", "strasse",
        "Größe", "GRÖSSE", "œuvre", "Œuvre", "ﬁn", "Привет", "ПРИВЕТ", "мир", "Ёлка", "ёлка", "е\xcc\x88лка",
        "Σίσυφος", "ΣΊΣΥΦΟΣ", "σίσυφοσ", "Ωμέγα", "漢字", "かな", "한국어", "עברית", "العربية", "हिन्दी", "İstanbul",
        "zebra", "Zoo", "z", "word", "Ǆemal", "ǅemal", "\xcc\x81", "\xff", "\xc3", "\xe2\x82", "42", "3rd",
        ", ", ". ", "! ", "\n", " ", " - ", "\xc2\xa0", "\xe3\x80\x80", "l'homme", "co-op", "x\xcc\x81\xcc\x82y"};
    std::mt19937 rng(seed);
    std::string s;
    while (s.size() < bytes) {
        s += pieces[rng() % (sizeof pieces / sizeof pieces[0])];
        s += rng() % 3 ? " " : "";
    }
    return s;
}

// --letters unicode: words of Unicode letters, folded and normalised, exact
// against the independent count, from a file and from a pipe, in blocks
// from 5 bytes (a word always longer than its block) to 1 MiB, and across
// several inputs; the workers are unchanged.
TEST_F(Foreman, UnicodeWordsCountExactly) {
    struct Case {
        const char *what;
        std::string text;
    } cases[] = {
        {"composed and decomposed accents", "café cafe\xcc\x81 CAFÉ Cafe\xcc\x81 naïve nai\xcc\x88ve"},
        {"full case folding", "Straße STRASSE strasse GROSS groß ΣΊΣΥΦΟΣ σίσυφος σίσυφοσ ﬁn FIN İstanbul"},
        {"scripts without case", "漢字 漢字、かな。한국어 עברית العربية हिन्दी"},
        {"marks: inside a word, and alone", "e\xcc\x81 \xcc\x81" "alone a\xcc\x80\xcc\x81" "b x \xcc\x81 \xcc\x81"},
        {"invalid bytes separate", "bad\xff" "byte \xc3 cut\xc3 \xe2\x82" "end \xed\xa0\x80surrogate \xf4\x90\x80\x80over"},
        {"ASCII words, z among them", "Zebra zoo Z z zz ZZZ buzz jazz A a"},
        {"separators beyond ASCII", "one\xc2\xa0two\xe3\x80\x80three\xe2\x80\x94" "four 5five"},
        {"one alphabet's words and mixed ones, tied", "я ж а ё z é ёлка ЁЛКА е\xcc\x88лка ёlka lёлка ѣ ά ω ΐ αΐ Ωμέγα ա עברית ბ"},
        // A letter with ypogegrammeni, and an accent after it: one word
        // however written, as its decomposition is folded.
        {"iota subscript and accents", "\xe1\xbe\xb4 \xe1\xbe\xb3\xcc\x81 \xce\xb1\xcc\x81\xcd\x85 \xe1\xbf\xb7 \xe1\xbf\xb3\xcd\x82"},
        // Many marks of two classes in one word, put in canonical order.
        {"a word of many marks", "x a" + [] {
             std::string marks;
             for (int i = 0; i < 20000; ++i) marks += "\xcc\x81\xcc\x96";
             return marks;
         }() + " b"},
        {"many scripts", many_scripts(200000, 11)},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        std::string path = file("unicode.txt", c.text);
        std::string expected = unicode_table(path);
        ASSERT_NE(expected, "");
        for (const char *chunk : {"5", "4096", "1048576"}) {
            SCOPED_TRACE(chunk);
            restart_workers(2);
            Outcome r = count(path, {"--quiet", "--letters", "unicode", "--chunk-size", chunk});
            EXPECT_EQ(r.status, 0) << r.err;
            EXPECT_TRUE(r.out == expected) << r.out.substr(0, 600) << "\nexpected:\n" << expected.substr(0, 600);
            EXPECT_TRUE(workers_shut_down());
        }
        // One file of many blocks named with --input: read by the request
        // threads, each block where it lies, in pieces.
        restart_workers(2);
        Outcome one = count_inputs({"--quiet", "--letters", "unicode", "--chunk-size", "4", "--input", path});
        EXPECT_EQ(one.status, 0) << one.err;
        EXPECT_TRUE(one.out == expected) << one.out.substr(0, 600) << "\nexpected:\n" << expected.substr(0, 600);
        EXPECT_TRUE(workers_shut_down());
        restart_workers(2);
        Outcome piped = count_inputs({"--quiet", "--letters", "unicode", "--chunk-size", "7", "--input", "-"},
                                     c.text.substr(0, 60000));
        EXPECT_EQ(piped.status, 0) << piped.err;
        std::string piped_path = file("piped.txt", c.text.substr(0, 60000));
        EXPECT_TRUE(piped.out == unicode_table(piped_path)) << piped.out.substr(0, 600);
        EXPECT_TRUE(workers_shut_down());
    }
    // Text whose words are separated by separators beyond ASCII alone is
    // still cut into blocks (at those separators), not sent whole.
    std::string cjk;
    for (int i = 0; i < 3000; ++i) cjk += "日本語\u3000中文字、";
    restart_workers(1);
    Outcome blocks = count(file("cjk.txt", cjk), {"--quiet", "--stats", "--letters", "unicode", "--chunk-size", "4096"});
    EXPECT_EQ(blocks.out, "word,frequency\n中文字,3000\n日本語,3000\n");
    size_t at = blocks.err.find("stats: worker port ");
    ASSERT_NE(at, std::string::npos) << blocks.err;
    EXPECT_GE(std::atol(blocks.err.c_str() + blocks.err.find(": ", at + 19) + 2), long(cjk.size() / 4096)) << blocks.err;
    EXPECT_TRUE(workers_shut_down());
    // Two inputs: a word never runs from one into the next, even when the
    // first ends inside a code point.
    std::string first = file("first.txt", "Ёл\xd0");
    std::string second = file("second.txt", "\xba\xd0\xb0 ёлка");
    restart_workers(2);
    Outcome r = count_inputs({"--quiet", "--letters", "unicode", "--input", first, "--input", second});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "word,frequency\nа,1\nёл,1\nёлка,1\n");  // а after the bytes that end no code point
    EXPECT_TRUE(workers_shut_down());
    // What a word is in ASCII, the default, is unchanged.
    restart_workers(1);
    Outcome ascii = count(file("ascii.txt", "naïve Straße"), {"--quiet", "--letters", "ascii"});
    EXPECT_EQ(ascii.out, "word,frequency\ne,1\nna,1\nstra,1\nve,1\n");
    EXPECT_TRUE(workers_shut_down());
}

TEST_F(Foreman, FileWithoutWordsPrintsTheHeaderAndSendsNoWork) {
    start_workers(1, false);
    Outcome r = count(file("none.txt", "1234 !!! ... \n\n--"));
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "word,frequency\n");
    EXPECT_EQ(workers[0]->wait_for(5s), 0);
    std::string err = workers[0]->err();
    EXPECT_EQ(err.find("Handling MAP"), std::string::npos) << err;
    EXPECT_EQ(err.find("Handling RED"), std::string::npos) << err;
    EXPECT_NE(err.find("Handling RIP"), std::string::npos) << err;
}

// Exact counts both ways: the phases, with the default 20-byte chunks and
// with large ones, and streaming, with blocks small enough that words and
// tally entries straddle their ends, and large ones. A word longer than a
// chunk or block grows it, and a word repeated across chunks is summed.
TEST_F(Foreman, MatchesAnIndependentCount) {
    std::string varied = file("varied.txt", e2e::varied_text(300000, 12));
    std::string repeats = "Abcdefghijklmnopqrstuvwxy is long; ";
    for (int i = 0; i < 50; ++i) repeats += "the Cat, the DOG. ";
    struct Input {
        std::string path;
        std::string table;
    } inputs[] = {
        {varied, e2e::independent_table(varied)},
        {file("rep.txt", repeats),
         "word,frequency\nthe,100\ncat,50\ndog,50\nabcdefghijklmnopqrstuvwxy,1\nis,1\nlong,1\n"},
    };
    ASSERT_GT(inputs[0].table.size(), 1000u);
    const std::vector<std::string> ways[] = {
        {},
        {"--chunk-size", "65536"},
        {"--stream", "--chunk-size", "5"},
        {"--stream", "--chunk-size", "13"},
        {"--stream", "--chunk-size", "4096"},
        {"--stream", "--chunk-size", "1048576"},
        // Blocks far longer than the file: its buffers are the file's size.
        {"--stream", "--chunk-size", "100000000000"},
    };
    for (const std::vector<std::string> &way : ways) {
        for (const Input &in : inputs) {
            std::vector<std::string> options{"--quiet"};
            options.insert(options.end(), way.begin(), way.end());
            std::string label = in.path;
            for (const std::string &o : options) label += " " + o;
            SCOPED_TRACE(label);
            restart_workers(3);
            Outcome r = count(in.path, options);
            EXPECT_EQ(r.status, 0) << r.err;
            EXPECT_TRUE(r.out == in.table) << r.out.substr(0, 300);
            EXPECT_TRUE(workers_shut_down());
        }
    }
}

// --top keeps the first rows of the table, in its order, both ways.
TEST_F(Foreman, TopKeepsTheMostFrequentRows) {
    std::string path = file("t.txt", "b a A c C d the The THE");
    const std::string header = "word,frequency\n";
    struct Case {
        const char *top;
        std::string rows;
    } cases[] = {
        {"1", "the,3\n"},
        {"3", "the,3\na,2\nc,2\n"},
        {"4", "the,3\na,2\nc,2\nb,1\n"},  // a tie at the cut: byte order decides
        {"50", "the,3\na,2\nc,2\nb,1\nd,1\n"},
    };
    for (const char *mode : {"--quiet", "--stream"}) {
        for (const Case &c : cases) {
            restart_workers(1);
            Outcome r = count(path, {"--quiet", mode, "--top", c.top});
            EXPECT_EQ(r.status, 0) << r.err;
            EXPECT_EQ(r.out, header + c.rows) << mode << " --top " << c.top;
        }
    }
}

// The progress line: on a terminal (a pseudo-terminal that script(1) opens)
// with --quiet it is drawn in place and cleared at the end, and the table on
// standard output is untouched; a file gets none of it, nor does a terminal
// with --no-progress.
TEST_F(Foreman, ProgressLineOnATerminalOnly) {
    if (access("/usr/bin/script", X_OK) != 0) GTEST_SKIP() << "no script(1) to open a terminal";
    // The default 20-byte window: a run long enough for several redraws.
    std::string path = file("varied.txt", e2e::varied_text(200000, 16));
    std::string expected = e2e::independent_table(path);
    const std::string redraw = "\r\x1b[K";
    struct Case {
        std::vector<std::string> options;
        bool terminal;
        bool drawn;
    } cases[] = {
        {{"--timeout", "10"}, true, true},
        {{"--timeout", "10", "--chunk-size", "20", "--stream"}, true, true},
        {{"--timeout", "10", "--no-progress"}, true, false},
        {{"--timeout", "10"}, false, false},
    };
    for (const Case &c : cases) {
        restart_workers(2);
        std::string label;
        for (const std::string &o : c.options) label += o + " ";
        label += c.terminal ? "on a terminal" : "into a file";
        std::string table = dir.file("table.csv");
        std::string command = "'" FOREMAN_PATH "' --quiet";
        for (const std::string &o : c.options) command += " " + o;
        command += " '" + path + "'";
        for (const std::string &port : ports) command += " " + port;
        std::string err;
        if (c.terminal) {
            std::string typescript = dir.file("typescript");
            e2e::Process run({"/usr/bin/script", "-qec", "TERM=xterm " + command + " > '" + table + "'", typescript},
                             dir.path);
            ASSERT_EQ(run.wait_for(120s), 0) << label << ": " << run.err();
            err = e2e::read_file(typescript);
        } else {
            e2e::Process run({"/bin/sh", "-c", command + " > '" + table + "'"}, dir.path);
            ASSERT_EQ(run.wait_for(120s), 0) << label << ": " << run.err();
            err = run.err();
        }
        EXPECT_TRUE(e2e::read_file(table) == expected) << label;
        if (c.drawn) {
            EXPECT_NE(err.find(redraw + (c.options.back() == "--stream" ? "stream " : "map ")), std::string::npos)
                << label << ": " << err.substr(0, 400);
            // Cut to the terminal's width (80 here), so the end of the line may go.
            EXPECT_NE(err.find("; workers: 2 answering"), std::string::npos) << label;
            // Cleared at the end: the last thing drawn is the clearing.
            size_t last = err.rfind(redraw);
            ASSERT_NE(last, std::string::npos);
            EXPECT_EQ(err.find("MB", last), std::string::npos) << label << ": " << err.substr(last);
        } else {
            EXPECT_EQ(err.find("\x1b["), std::string::npos) << label << ": " << err.substr(0, 400);
            EXPECT_EQ(err.find("workers:"), std::string::npos) << label;
        }
        EXPECT_TRUE(workers_shut_down()) << label;
    }
}

// Standard input, a FIFO and a pipe given as a path (bash's <(...)) are
// read as they come, as --stream reads: the dumps are not printed.
TEST_F(Foreman, StandardInputAFifoOrAPipeIsStreamed) {
    std::string path = file("varied.txt", e2e::varied_text(100000, 13));
    std::string fifo = dir.file("fifo");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    struct Case {
        std::string input;  // a shell command that writes the input
        std::string table;
    } inputs[] = {
        {"cat '" + path + "'", e2e::independent_table(path)},
        {"printf ''", "word,frequency\n"},
        {"printf '1234 !!! ... \\n\\n--'", "word,frequency\n"},
        // The writer starts late, so the first read finds nothing.
        {"(sleep 0.3; cat '" + path + "')", e2e::independent_table(path)},
    };
    // How foreman is given the input: the command, with FOREMAN for
    // foreman and its options and INPUT for the input's command. (The
    // writer is bounded, should foreman never open the FIFO.) A pipe left
    // non-blocking by whoever made it is waited on as a blocking one is.
    const std::string non_blocking =
        "perl -MFcntl -e 'fcntl(STDIN, F_SETFL, fcntl(STDIN, F_GETFL, 0) | O_NONBLOCK) or die; exec @ARGV or die' ";
    const std::string forms[] = {"INPUT | FOREMAN -", "INPUT | " + non_blocking + "FOREMAN -",
                                 "timeout 60 sh -c \"INPUT > '" + fifo + "'\" & FOREMAN '" + fifo + "'; wait",
                                 "FOREMAN <(INPUT)"};
    for (const std::string &form : forms) {
        for (const Case &c : inputs) {
            restart_workers(2);
            std::string command = form;
            command.replace(command.find("INPUT"), 5, c.input);
            command.replace(command.find("FOREMAN"), 7, "'" FOREMAN_PATH "' --chunk-size 1000");
            // The ports go after the input, before "; wait".
            std::string port_list;
            for (const std::string &port : ports) port_list += " " + port;
            command.insert(std::min(command.find("; wait"), command.size()), port_list);
            e2e::Process foreman({"/bin/bash", "-c", command}, dir.path);
            ASSERT_EQ(foreman.wait_for(60s), 0) << command << ": " << foreman.err();
            EXPECT_TRUE(foreman.out() == c.table) << command << ": " << foreman.out().substr(0, 200);
            EXPECT_EQ(foreman.err().find("MAP:\n"), std::string::npos) << command;
            EXPECT_EQ(foreman.err().find("REDUCE:\n"), std::string::npos) << command;
            EXPECT_TRUE(workers_shut_down()) << command;
        }
    }
}

// The figures of --stats agree with the run: bytes read with the file,
// words and distinct words with the table, requests per worker with what
// the workers handled. Without backups: a request a backup overtook is
// handled by a worker and counted for the other, and on a loaded machine
// one may go.
TEST_F(Foreman, StatsAgreeWithTheRun) {
    std::string content = e2e::varied_text(200000, 14);
    std::string path = file("varied.txt", content);
    for (const char *mode : {"--quiet", "--stream"}) {
        restart_workers(2, false);
        Outcome r = count(path, {"--quiet", mode, "--stats", "--no-backups", "--chunk-size", "8192"});
        ASSERT_EQ(r.status, 0) << r.err;
        auto figure = [&](const std::string &name) -> long long {
            size_t at = r.err.find("stats: " + name + " ");
            if (at == std::string::npos) return -1;
            return std::atoll(r.err.c_str() + at + name.size() + 8);
        };
        long long words = 0;
        long long rows = -1;  // the header is no row
        std::istringstream table(r.out);
        for (std::string line; std::getline(table, line); ++rows) {
            if (rows >= 0) words += std::atoll(line.c_str() + line.rfind(',') + 1);
        }
        EXPECT_EQ(figure("bytes read"), (long long)content.size()) << mode;
        EXPECT_EQ(figure("words"), words) << mode;
        EXPECT_EQ(figure("distinct words"), rows) << mode;
        EXPECT_EQ(figure("failed attempts"), 0) << mode;
        ASSERT_TRUE(workers_shut_down());
        for (size_t i = 0; i < ports.size(); ++i) {
            std::string err = workers[i]->err();
            long long handled = 0;
            for (const char *what : {"Handling MAP", "Handling RED"}) {
                for (size_t at = err.find(what); at != std::string::npos; at = err.find(what, at + 1)) ++handled;
            }
            std::string line = "stats: worker port " + ports[i] + ": ";
            size_t at = r.err.find(line);
            ASSERT_NE(at, std::string::npos) << r.err;
            EXPECT_EQ(std::atoll(r.err.c_str() + at + line.size()), handled) << mode << " " << line;
        }
        EXPECT_NE(r.err.find("stats: seconds in all "), std::string::npos);
    }
}

// Streaming holds a few blocks, not the input: 64 MB in stays under a cap
// that the whole-file way passes.
TEST_F(Foreman, StreamingMemoryStaysBelowACap) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "the sanitizers keep memory of their own";
#endif
    constexpr double CAP_MB = 48;
    std::string piece = e2e::varied_text(1 << 20, 15);
    std::string content;
    while (content.size() < (64u << 20)) content += piece;
    std::string path = file("big.txt", content);
    content.clear();
    auto peak = [](const Outcome &r) {
        size_t at = r.err.find("stats: peak memory ");
        return at == std::string::npos ? -1.0 : std::atof(r.err.c_str() + at + 19);
    };
    std::vector<std::string> options{"--quiet", "--stats", "--chunk-size", "1048576"};
    start_workers(2);
    Outcome whole = count(path, options);
    ASSERT_EQ(whole.status, 0) << whole.err;
    restart_workers(2);
    options.push_back("--stream");
    Outcome streamed = count(path, options);
    ASSERT_EQ(streamed.status, 0) << streamed.err;
    EXPECT_TRUE(streamed.out == whole.out);
    EXPECT_GT(peak(whole), CAP_MB) << whole.err;
    EXPECT_GT(peak(streamed), 0) << streamed.err;
    EXPECT_LT(peak(streamed), CAP_MB) << streamed.err;
}

TEST_F(Foreman, WorkersGivenAsPortHostAndPortOrIPv6InOneRun) {
    start_workers(2);
    int v6 = e2e::free_port();
    workers.push_back(std::make_unique<e2e::Process>(
        std::vector<std::string>{TALLYMAN_PATH, "--quiet", "--bind", "[::1]", std::to_string(v6)}, dir.path));
    ports = {ports[0], "127.0.0.1:" + ports[1], "[::1]:" + std::to_string(v6)};
    std::string path = file("varied.txt", e2e::varied_text(20000, 12));
    Outcome r = count(path, {"--quiet", "--chunk-size", "200"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(r.out == e2e::independent_table(path));
    EXPECT_TRUE(workers_shut_down());
}

// Keys: exact counts on encrypted workers; a worker whose handshake fails
// is named with the likely cause and the others count, or the run fails
// without a table when none is left.
TEST_F(Foreman, EncryptedWorkersAndKeysThatDoNotMatch) {
    ASSERT_EQ(mkdir(dir.file("allow").c_str(), 0755), 0);
    for (const char *name : {"server", "other", "allow/client", "stranger"}) {
        ASSERT_FALSE(e2e::keygen(TALLYMAN_PATH, dir.path, name).secret_key.empty()) << name;
    }
    std::string path = file("varied.txt", e2e::varied_text(20000, 21));
    std::string expected = e2e::independent_table(path);
    std::string as_client = dir.file("allow/client.key");
    struct Case {
        const char *what;
        std::vector<std::string> worker_keys;  // one worker each
        std::vector<std::string> options;
        int per_worker_key;  // the worker given WORKER=other.pub, or -1
        int status;
        const char *err_has;  // "%s": the port of worker 1
    } cases[] = {
        {"shared server key", {"server", "server"}, {"--key", as_client}, -1, 0, ""},
        {"one worker with another key", {"server", "other", "server"}, {"--key", as_client}, -1, 0,
         "foreman: the encrypted handshake with port %s failed: the server key given for it is not its key"},
        // Requests longer than a worker's least --max-request, lost with
        // the handshakes: never sent, so no sign of that limit.
        {"one worker with another key, streamed in blocks of 8 KiB", {"server", "other", "server"},
         {"--key", as_client, "--stream", "--chunk-size", "8192"}, -1, 0,
         "foreman: the encrypted handshake with port %s failed: the server key given for it is not its key"},
        {"that worker given its own key", {"server", "other"}, {"--key", as_client}, 1, 0, ""},
        {"this client's key not allowed", {"server"}, {"--key", dir.file("stranger.key")}, -1, 1,
         "foreman: port %s refused this client's key"},
        {"no keys at all", {"server"}, {}, -1, 1, "foreman: the handshake with port %s failed: if it serves encrypted, give --key"},
    };
    for (const Case &c : cases) {
        workers.clear();
        ports.clear();
        for (const std::string &key : c.worker_keys) {
            int port = e2e::free_port();
            workers.push_back(std::make_unique<e2e::Process>(
                std::vector<std::string>{TALLYMAN_PATH, "--quiet", "--key", dir.file(key + ".key"), "--allow",
                                         dir.file("allow"), std::to_string(port)},
                dir.path));
            ports.push_back(std::to_string(port));
        }
        std::string port1 = ports[c.worker_keys.size() > 1 ? 1 : 0];
        if (c.per_worker_key >= 0) ports[size_t(c.per_worker_key)] += "=" + dir.file("other.pub");
        std::vector<std::string> options{"--quiet", "--chunk-size", "200"};
        options.insert(options.end(), c.options.begin(), c.options.end());
        if (!c.options.empty()) options.insert(options.end(), {"--server-key", dir.file("server.pub")});
        Outcome r = count(path, options);
        EXPECT_EQ(r.status, c.status) << c.what << ": " << r.err;
        EXPECT_TRUE(r.out == (c.status == 0 ? expected : "")) << c.what;
        char want[256];
        std::snprintf(want, sizeof want, c.err_has, port1.c_str());
        EXPECT_NE(r.err.find(want), std::string::npos) << c.what << ": " << r.err;
        EXPECT_EQ(r.err.find("--max-request"), std::string::npos) << c.what << ": " << r.err;
        if (!*c.err_has) {
            EXPECT_EQ(r.err, "") << c.what;
        }
    }
    Outcome half = run({"--server-key", dir.file("server.pub"), path, "25000"}, 10s);
    EXPECT_EQ(half.status, 1);
    EXPECT_NE(half.err.find("a worker's public key needs --key"), std::string::npos) << half.err;
    Outcome unkeyed = run({"--key", as_client, path, "25000", "25001=" + dir.file("server.pub")}, 10s);
    EXPECT_EQ(unkeyed.status, 1);
    EXPECT_NE(unkeyed.err.find("no public key for port 25000: give --server-key FILE, or 25000=FILE"),
              std::string::npos)
        << unkeyed.err;
}


// Open-file limits: exact counts with the requests in flight capped to what
// fits, or a clear refusal before any work; never a socket that could not
// be made, a blamed worker, or an abort.
TEST_F(Foreman, OpenFileLimitsCapTheRequestsInFlight) {
    std::string path = file("varied.txt", e2e::varied_text(100000, 8));
    std::string expected = e2e::independent_table(path);
    struct Case {
        const char *limit;
        int workers;
        std::vector<std::string> options;
        const char *note;  // on standard error; empty: none
    } cases[] = {
        {"--nofile=256:256", 14, {}, "3 requests in flight at once, not 64: 256 open files allowed"},
        {"--nofile=256:256", 14, {"--chunk-size", "1048576"}, "requests in flight at once, not 28"},
        {"--nofile=1024:1024", 14, {}, "requests in flight at once, not 64: 1024 open files allowed"},
        {"--nofile=1024:1024", 14, {"--chunk-size", "1048576"}, "16 requests in flight at once, not 28"},
        {"--nofile=4096:4096", 2, {"--jobs", "4096"}, "requests in flight at once, not 4096"},
        // The soft limit is raised to the hard one before anything is sized.
        {"--nofile=64:4096", 14, {}, ""},
    };
    for (const Case &c : cases) {
        restart_workers(c.workers);
        std::vector<std::string> options = c.options;
        options.push_back("--quiet");
        Outcome r = count_limited({c.limit}, path, options);
        std::string label = std::string(c.limit) + " with " + std::to_string(c.workers) + " workers";
        EXPECT_EQ(r.status, 0) << label << ": " << r.err;
        EXPECT_TRUE(r.out == expected) << label;
        if (*c.note) {
            EXPECT_NE(r.err.find(c.note), std::string::npos) << label << ": " << r.err;
        }
        for (const char *shortage : {"Failed to create socket", "Too many open files"}) {
            EXPECT_EQ(r.err.find(shortage), std::string::npos) << label << ": " << r.err;
        }
        EXPECT_TRUE(workers_shut_down()) << label;
    }
    // Too few for even one connection to each worker: refused before any work.
    Outcome r = count_limited({"--nofile=64:64"}, path);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_NE(r.err.find("foreman: 14 worker port(s) need more open files than the 64 allowed (ulimit -n): "),
              std::string::npos)
        << r.err;
}

// Small chunks of many distinct words, one worker, no retries: the reduce
// phase's chunks were a few bytes longer than the map phase's, so every
// request thread made its connection again at once, and libzmq, which frees
// a closed socket's place later, refused the new ones ("Too many open
// files"): chunks were lost. A bound too low is now raised to twice what it
// needs, so the connections are kept; the context has room for both sets,
// and a socket that could not be made uses up no attempt of its chunk.
TEST_F(Foreman, ConnectionsMadeAgainForLongerRepliesLoseNoChunk) {
    std::mt19937 rng(5);
    std::vector<std::string> vocabulary(40000);
    for (std::string &w : vocabulary) {
        for (int i = 0; i < 6; ++i) w += char('a' + rng() % 10);
    }
    std::string text;
    while (text.size() < 20000000) text += vocabulary[rng() % vocabulary.size()] + ' ';
    std::string path = file("distinct.txt", text);
    std::string expected = e2e::independent_table(path);
    start_workers(1);
    Outcome r = count(path, {"--quiet", "--retries", "0", "--chunk-size", "65536"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_TRUE(r.out == expected);
}

// Address-space limits from too small to start to enough for the whole
// run: each run either prints the exact table, or fails with status 1 and
// no table; once work has begun, every worker is shut down. Never an abort.
TEST_F(Foreman, AddressSpaceLimitsFailCleanly) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "the sanitizers reserve address space of their own";
#endif
    std::string path = file("big.txt", e2e::varied_text(8 << 20, 9));
    start_workers(2);
    // One chunk for the whole file: the largest request there can be.
    std::vector<std::string> options{"--quiet", "--chunk-size", "1000000000"};
    Outcome full = count(path, options);
    ASSERT_EQ(full.status, 0) << full.err;
    int chunk_failures = 0;
    for (int mib : {20, 40, 50, 60, 80, 100, 300}) {
        restart_workers(2);
        Outcome r = count_limited({"--as=" + std::to_string(size_t(mib) << 20)}, path, options);
        std::string label = std::to_string(mib) + " MiB";
        // foreman leaves libzmq room, but libzmq's own threads may still run
        // out on a loaded machine and end the process (seen once in some
        // dozens of runs, at 80 MiB): that is libzmq's abort, not foreman's.
        if (r.status == -2 && r.err.find("FATAL ERROR: OUT OF MEMORY (src/") != std::string::npos) continue;
        ASSERT_TRUE(r.status == 0 || r.status == 1) << label << ": status " << r.status << "\n" << r.err;
        if (r.status == 0) {
            EXPECT_TRUE(r.out == full.out) << label;
            EXPECT_TRUE(workers_shut_down()) << label;
            continue;
        }
        EXPECT_EQ(r.out, "") << label;
        // Refused before any work: the file or libzmq's threads did not fit.
        if (r.err.find("Failed to read file") != std::string::npos ||
            r.err.find("could not start messaging") != std::string::npos) {
            continue;
        }
        chunk_failures += r.err.find("got no good reply from any worker; no table printed") != std::string::npos;
        EXPECT_TRUE(workers_shut_down()) << label << ": " << r.err.substr(r.err.size() - std::min<size_t>(r.err.size(), 300));
    }
    EXPECT_GT(chunk_failures, 0) << "no limit was tight enough to fail the chunk";
}

// Allocations of foreman's own that fail (a shim fails the n-th operator
// new of one size, or of any, but never libzmq's, which ends the process
// by design): each run prints the exact table, or fails with status 1 and
// no table, and once work has begun the workers are shut down either way.
// 40 bytes: the control blocks of pooled request buffers, whose failure
// freed a buffer that the pool kept.
TEST_F(Foreman, AllocationFailuresFailCleanly) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "the sanitizers' allocator cannot be replaced by a preloaded one";
#endif
    std::string path = file("varied.txt", e2e::varied_text(100000, 19));
    std::string expected = e2e::independent_table(path);
    std::string tally = dir.file("allocations");
    for (const char *mode : {"--quiet", "--stream"}) {
        for (int size : {40, 0}) {
            auto shim = [&](uint64_t at) {
                return std::vector<std::string>{"/usr/bin/env", "LD_PRELOAD=" FAIL_NEW_PATH,
                                                "WORDCOUNT_FAIL_NEW_SIZE=" + std::to_string(size),
                                                "WORDCOUNT_FAIL_NEW_AT=" + std::to_string(at),
                                                "WORDCOUNT_FAIL_NEW_COUNT=" + tally};
            };
            std::vector<std::string> options{"--quiet", mode, "--chunk-size", "4096"};
            std::string label = std::string(mode) + ", size " + std::to_string(size);
            // Counted first, with none failing.
            restart_workers(2);
            Outcome clean = count_with(shim(0), path, options);
            ASSERT_EQ(clean.status, 0) << label << ": " << clean.err;
            ASSERT_TRUE(clean.out == expected) << label;
            uint64_t total = std::strtoull(e2e::read_file(tally).c_str(), nullptr, 10);
            ASSERT_GT(total, 16u) << label;
            // The first few, then spread over the run to its end.
            std::vector<uint64_t> table{1, 2, 3};
            for (uint64_t k = 1; k <= 12; ++k) table.push_back(std::max<uint64_t>(4, total * k / 12));
            int failed = 0;
            for (uint64_t at : table) {
                restart_workers(2);
                Outcome r = count_with(shim(at), path, options);
                std::string which = label + ", allocation " + std::to_string(at) + " of " + std::to_string(total);
                ASSERT_TRUE(r.status == 0 || r.status == 1) << which << ": status " << r.status << "\n" << r.err;
                if (r.status == 0) {
                    EXPECT_TRUE(r.out == expected) << which;
                } else {
                    ++failed;
                    EXPECT_EQ(r.out, "") << which;
                }
                // Refused before any work, the workers were never reached.
                if (r.err.find("foreman: out of memory") == std::string::npos &&
                    r.err.find("foreman: could not start messaging") == std::string::npos) {
                    EXPECT_TRUE(workers_shut_down()) << which << ": " << r.err;
                }
            }
            EXPECT_GT(failed, 0) << label << ": no failure ended a run";
        }
    }
}

TEST_F(Foreman, AWorkerKilledMidRunLosesNoWord) {
    std::string path = file("varied.txt", e2e::varied_text(300000, 4));
    for (const char *mode : {"--quiet", "--stream"}) {
        restart_workers(3, false);
        // Streaming reads 1 MiB blocks unless told: small ones, so that
        // every worker has map requests to lose.
        std::vector<std::string> args{FOREMAN_PATH, "--quiet", mode, "--timeout", "2"};
        if (std::string(mode) == "--stream") args.insert(args.end(), {"--chunk-size", "8192"});
        args.push_back(path);
        args.insert(args.end(), ports.begin(), ports.end());
        e2e::Process foreman(args, dir.path);
        kill_worker_mid_map(1);
        EXPECT_EQ(foreman.wait_for(120s), 0) << mode << ": " << foreman.err();
        EXPECT_TRUE(foreman.out() == e2e::independent_table(path)) << mode;
    }
}

// A stand-in worker in the test process, with a fault: it answers every
// request with the same short tally, with garbage, correctly but late, with
// a well-formed but huge tally, or it dies (its socket goes, unanswered)
// once it has accepted a request; it forges: it answers correctly but for
// "the", which it renames to a word whose unkeyed fingerprint (the one
// foreman once used) is the same; or it goes stale: the first reply on
// each connection is right, and every later one repeats the one before. It
// answers shutdown requests as a worker does.
enum class Fault { None, ShortTally, Garbage, Late, DiesAfterAccepting, Oversized, Forges, Stale, DropsConnections };

// Found by undoing that fingerprint's steps: it summed to the same as "the".
constexpr const char *FORGED_THE = "xkTQnyNfsPBFflrl";

// reply with every entry whose word is "the" given FORGED_THE instead.
std::string forge_the(const std::string &reply) {
    std::string out;
    for (size_t i = 0; i < reply.size();) {
        size_t word = i;
        while (i < reply.size() && is_letter(reply[i])) ++i;
        size_t value = i;
        while (i < reply.size() && !is_letter(reply[i])) ++i;
        std::string key = reply.substr(word, value - word);
        out += (key == "the" ? FORGED_THE : key) + reply.substr(value, i - value);
    }
    return out;
}

class StandIn {
public:
    StandIn(int port, Fault fault, std::chrono::milliseconds delay = 0ms)
        : fault_(fault), delay_(delay), thread_([this, port] { serve(port); }) {}
    ~StandIn() {
        stop_ = true;
        thread_.join();
    }
    int accepted() const { return accepted_; }
    // The connections its requests came on (shutdown requests aside).
    int connections() const { return connections_; }

private:
    void serve(int port) {
        // A router, as a worker is, so that it knows each request's connection.
        wire::context ctx;
        wire::socket sock;
        char endpoint[ENDPOINT_SIZE];
        wire::endpoint(BIND_FORMAT, port, endpoint);
        // libzmq closes a listener on a thread of its own, so binding the
        // port again may take a few tries.
        auto open = [&] {
            for (int tries = 0; tries < 1000 && !stop_; ++tries) {
                sock = wire::socket(ctx, ZMQ_ROUTER);
                sock.set_linger(0);
                sock.set_timeout(50);
                if (zmq_bind(sock.get(), endpoint) == 0) return true;
                std::this_thread::sleep_for(1ms);
            }
            return false;
        };
        if (!open()) return;
        std::mt19937 rng(port);
        std::string id, empty, request, last;
        std::set<std::string> connections;
        size_t longest_answered = 0;
        while (!stop_) {
            // The envelope: the connection's id, an empty part, the request.
            if (!sock.recv(id) || !sock.recv(empty) || !sock.recv(request)) continue;
            auto reply = [&](std::string_view text) {
                sock.send(id, ZMQ_SNDMORE);
                sock.send("", ZMQ_SNDMORE);
                sock.send(text);
            };
            TYPE type = get_request_type(request);
            if (type == RIP) {
                reply(std::string_view(RIP_REPLY, RIP_REPLY_LENGTH));
                continue;
            }
            ++accepted_;
            bool first_on_connection = connections.insert(id).second;
            connections_ = int(connections.size());
            if (fault_ == Fault::DiesAfterAccepting) return;
            if (fault_ == Fault::DropsConnections && accepted_ % 3 == 0 && request.size() <= longest_answered) {
                // Every third request, if no longer than one it answered:
                // its connections go with it unanswered, as a worker's
                // that went, and the port serves again at once, as a
                // worker's started again. Its replies sent before go out
                // first (closed at once, it dropped them too).
                std::this_thread::sleep_for(20ms);
                sock.close();
                if (!open()) return;
                continue;
            }
            if (fault_ == Fault::Stale && !first_on_connection) {
                reply(last);
                continue;
            }
            last = answer(type, std::string_view(request).substr(TAG_LENGTH), rng);
            reply(last);
            longest_answered = std::max(longest_answered, request.size());
        }
    }

    std::string answer(TYPE type, std::string_view payload, std::mt19937 &rng) {
        if (fault_ == Fault::ShortTally) return "the1";
        if (fault_ == Fault::Oversized) return "the" + std::string(8 << 20, '1');
        if (fault_ == Fault::Garbage) {
            // Bytes of every kind, some of them shaped like entries.
            std::string junk;
            size_t len = rng() % 40;
            const char alphabet[] = "the1cat2\0\xff 9-";
            for (size_t i = 0; i < len; ++i) junk += alphabet[rng() % (sizeof alphabet - 1)];
            return junk;
        }
        for (auto waited = 0ms; waited < delay_ && !stop_; waited += 10ms) std::this_thread::sleep_for(10ms);
        char *reply = tallyman::answer(type, payload);
        std::string text = reply ? reply : "";
        std::free(reply);
        return fault_ == Fault::Forges ? forge_the(text) : text;
    }

    Fault fault_;
    std::chrono::milliseconds delay_;
    std::atomic<bool> stop_{false};
    std::atomic<int> accepted_{0};
    std::atomic<int> connections_{0};
    std::thread thread_;
};

TEST_F(Foreman, IncompleteRepliesAreSentAgainElsewhere) {
    int liar_port = e2e::free_port();
    StandIn liar(liar_port, Fault::ShortTally);
    ports.push_back(std::to_string(liar_port));
    start_workers(1);
    Outcome r = count(file("t.txt", "the cat saw the dog and the hen"), {"--chunk-size", "8"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "word,frequency\nthe,3\nand,1\ncat,1\ndog,1\nhen,1\nsaw,1\n");
    EXPECT_NE(r.err.find("Incomplete reply from port " + ports[0]), std::string::npos) << r.err;
}

// Each case here is also run 20 times over by scripts/faults.
class FaultyWorkers : public Foreman {
protected:
    std::vector<std::unique_ptr<StandIn>> stand_ins;

    void add(Fault fault, std::chrono::milliseconds delay = 0ms) {
        int port = e2e::free_port();
        stand_ins.push_back(std::make_unique<StandIn>(port, fault, delay));
        ports.push_back(std::to_string(port));
    }

    // Counts a varied text with what was set up, and expects the exact table.
    Outcome expect_exact(std::vector<std::string> options) {
        std::string path = file("varied.txt", e2e::varied_text(20000, 5));
        options.push_back("--quiet");
        Outcome r = count(path, options);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_TRUE(r.out == e2e::independent_table(path)) << r.out.substr(0, 300);
        return r;
    }
};

// One stand-in with a fault beside a healthy worker: the table is exact.
struct FaultCase {
    const char *name;
    Fault fault;
    std::chrono::milliseconds delay;
    std::vector<std::string> options;
    int least_accepted;  // requests the stand-in must have taken
    int most_accepted;
};

void PrintTo(const FaultCase &c, std::ostream *os) { *os << c.name; }

class OneFaultyWorker : public FaultyWorkers, public ::testing::WithParamInterface<FaultCase> {};

TEST_P(OneFaultyWorker, BesideAHealthyOneTheTableIsExact) {
    const FaultCase &c = GetParam();
    add(c.fault, c.delay);
    start_workers(1);
    expect_exact(c.options);
    EXPECT_GE(stand_ins[0]->accepted(), c.least_accepted);
    EXPECT_LE(stand_ins[0]->accepted(), c.most_accepted);
}

// The same faults for both ways of running: the phases and --stream.
std::vector<FaultCase> fault_cases(const char *mode) {
    std::vector<FaultCase> cases{
        // Its chunks go to the next worker, and it gets no more.
        FaultCase{"AnswersGarbage", Fault::Garbage, 0ms, {"--timeout", "5"}, 1, 1 << 20},
        FaultCase{"AnswersAfterTheTimeout", Fault::Late, 3000ms, {"--timeout", "1.5"}, 1, 1 << 20},
        FaultCase{"DiesAfterAcceptingARequest", Fault::DiesAfterAccepting, 0ms, {"--timeout", "1"}, 1, 1},
        // No timeout: the lost connection ends the attempt.
        FaultCase{"DiesAfterAcceptingWithNoTimeout", Fault::DiesAfterAccepting, 0ms, {"--timeout", "0"}, 1, 1},
        // Slow is not failed: it keeps getting its share.
        FaultCase{"AnswersSlowlyWithinTheTimeout", Fault::Late, 20ms, {"--timeout", "10", "--chunk-size", "2000"}, 2,
                  1 << 20},
        // Its forgery would pass an unkeyed check; the forged word must not
        // reach the table, and three such replies drop it.
        FaultCase{"ForgesFingerprints", Fault::Forges, 0ms, {"--chunk-size", "200"}, 1, 1 << 20},
        FaultCase{"RepeatsItsLastReply", Fault::Stale, 0ms, {"--chunk-size", "200"}, 1, 1 << 20}};
    for (FaultCase &c : cases) c.options.push_back(mode);
    return cases;
}

INSTANTIATE_TEST_SUITE_P(FaultyWorkers, OneFaultyWorker, ::testing::ValuesIn(fault_cases("--quiet")),
                         [](const ::testing::TestParamInfo<FaultCase> &info) { return std::string(info.param.name); });
INSTANTIATE_TEST_SUITE_P(Streaming, OneFaultyWorker, ::testing::ValuesIn(fault_cases("--stream")),
                         [](const ::testing::TestParamInfo<FaultCase> &info) { return std::string(info.param.name); });

// A streamed count keeps each request thread's connection to a worker
// for the whole run, though its requests grow a little at a time (blocks
// and the ends of their last words, reduce windows filled past their
// size): each connection was made again for each longer request, several
// times over in a run, and a new connection holds its first request up.
// Of equally loaded workers a thread takes one it is connected to (with
// one thread a worker, each keeps to about one); with fewer threads than
// workers, they take turns, so that every worker gets work.
TEST_F(FaultyWorkers, StreamingThreadsKeepTheirConnectionsAndEveryWorkerGetsWork) {
    std::string path = file("long.txt", e2e::varied_text(3 << 20, 7));
    for (int i = 0; i < 3; ++i) add(Fault::None);
    const std::vector<std::string> all = ports;
    struct Case {
        size_t workers;  // the first of the stand-ins
        int jobs;
        int most_connections;  // one a thread, and one more; with fewer threads, one a pair
    } cases[] = {{2, 2, 3}, {3, 2, 6}};
    std::vector<int> accepted(all.size()), connections(all.size());
    for (const Case &c : cases) {
        SCOPED_TRACE(c.jobs);
        ports.assign(all.begin(), all.begin() + std::ptrdiff_t(c.workers));
        // No backups: a late reply's backup would close the connection that
        // lost, and open another.
        Outcome r = count(path, {"--stream", "--quiet", "--no-backups", "--chunk-size", "100000", "--jobs",
                                 std::to_string(c.jobs)});
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_TRUE(r.out == e2e::independent_table(path)) << r.out.substr(0, 300);
        int made = 0;
        for (size_t i = 0; i < c.workers; ++i) {
            made += stand_ins[i]->connections() - connections[i];
            connections[i] = stand_ins[i]->connections();
            EXPECT_GT(stand_ins[i]->accepted(), accepted[i]) << "worker " << i;
            accepted[i] = stand_ins[i]->accepted();
        }
        EXPECT_LE(made, c.most_connections);
    }
    ports = all;
}

// A worker that answers every request right but 1.5 s late, one at a
// time, beside two healthy ones: once those are idle, its chunks go to
// them as backups, the first good reply is used, and its own replies, which
// still come, are dropped: the table is exact (nothing counted twice) and
// the run takes a fraction of the time it takes without backups, where its
// queue of chunks is waited for until each times out.
TEST_F(FaultyWorkers, ALateWorkersChunksAreAnsweredByBackupsAndCountedOnce) {
    std::string path = file("varied.txt", e2e::varied_text(60000, 23));
    for (const char *mode : {"--quiet", "--stream"}) {
        SCOPED_TRACE(mode);
        double seconds[2];
        for (bool backups : {true, false}) {
            stand_ins.clear();
            ports.clear();
            add(Fault::Late, 1500ms);
            start_workers(2);
            std::vector<std::string> options{"--quiet", mode, "--stats", "--chunk-size", "2000", "--timeout", "10"};
            options.push_back(backups ? "--backups" : "--no-backups");
            auto began = std::chrono::steady_clock::now();
            Outcome r = count(path, options);
            seconds[backups] = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
            EXPECT_EQ(r.status, 0) << r.err;
            EXPECT_TRUE(r.out == e2e::independent_table(path)) << (backups ? "with" : "without") << " backups";
            size_t at = r.err.find("stats: backups sent ");
            ASSERT_NE(at, std::string::npos) << r.err;
            long sent = std::atol(r.err.c_str() + at + 20);
            long won = std::atol(r.err.c_str() + r.err.find("won ", at) + 4);
            if (backups) {
                EXPECT_GE(won, 1) << r.err;
                EXPECT_LE(won, sent);
            } else {
                EXPECT_EQ(sent, 0) << r.err;
            }
            workers.clear();  // each stopped by its pid
        }
        std::printf("[ FIGURE   ] %s: %.2f s with backups, %.2f s without\n", mode, seconds[1], seconds[0]);
        EXPECT_LT(seconds[1], seconds[0] / 2) << "backups did not shorten the run";
    }
}

// Each attempt after a failure is on a fresh connection, whose first reply
// is right, so its probes pass; yet three bad replies drop it for good,
// once, even while good first replies on other connections are still on
// their way. The run is long enough for several back-offs (the good
// worker takes 20 ms a request, one at a time: with 10 ms, the run in
// phases sometimes ended under ThreadSanitizer between the second back-off
// of 2 s and the third bad reply); of its 300 or so requests the stale one
// takes what was in flight, not its half.
TEST_F(FaultyWorkers, AWorkerWhoseRepliesGoStaleIsDroppedForGood) {
    std::string path = file("varied.txt", e2e::varied_text(200000, 21));
    for (const char *mode : {"--quiet", "--stream"}) {
        stand_ins.clear();
        ports.clear();
        add(Fault::Stale);
        add(Fault::Late, 20ms);
        Outcome r = count(path, {"--quiet", mode, "--chunk-size", "1000", "--timeout", "10"});
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_TRUE(r.out == e2e::independent_table(path)) << mode;
        EXPECT_LE(stand_ins[0]->accepted(), 100) << mode;
        const std::string dropped = "sent 3 replies that failed the checks; no more work goes to it";
        size_t first = r.err.find(dropped);
        EXPECT_NE(first, std::string::npos) << mode << "\n" << r.err;
        EXPECT_EQ(r.err.find(dropped, first + 1), std::string::npos) << mode << ": dropped more than once\n" << r.err;
    }
}

// In phases and streamed alike.
class OversizedAnswers : public FaultyWorkers, public ::testing::WithParamInterface<const char *> {};

TEST_P(OversizedAnswers, AreRefusedBeforeTheyAreTaken) {
    add(Fault::Oversized);
    start_workers(1);
    Outcome r = expect_exact({"--timeout", "1", GetParam()});
    EXPECT_GT(stand_ins[0]->accepted(), 0);
    // Never received, so never checked: the attempt failed as a timeout does.
    EXPECT_EQ(r.err.find("Incomplete reply from port " + ports[0]), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("Failed to receive reply"), std::string::npos) << r.err;
}

INSTANTIATE_TEST_SUITE_P(FaultyWorkers, OversizedAnswers, ::testing::Values("--quiet", "--stream"),
                         [](const ::testing::TestParamInfo<const char *> &info) {
                             return std::string(info.param) == "--stream" ? "Streamed" : "InPhases";
                         });

// One worker serving four ports, listed together, killed or stopped
// mid-map beside two others. The chunks its ports had fail together, each
// before the others' failures are told, and had gone on to its next port,
// one after another: killed, each waited 5 s for a worker reached before
// (17-22 s on this text, or a failed run); stopped, each waited out the
// heartbeats (with 1 MiB chunks, 3 runs of 8 failed). A retry now goes to
// a worker that has replied since. The bounds are hang guards: a stopped
// worker costs the 3 s timeout for each attempt out on it (its probe, once
// a phase, among them) and 2 s for each shutdown request. Killed, a run
// takes about 2 s alone and reached 8 s beside the whole suite, so its
// bound sits below the old 17 s, not near the usual.
TEST_F(FaultyWorkers, AWorkerOfManyPortsKilledOrStoppedMidRun) {
    std::string path = file("varied.txt", e2e::varied_text(200000, 8));
    const std::string expected = e2e::independent_table(path);
    struct Case {
        int sig;
        const char *backups;
        std::chrono::seconds bound;
    } cases[] = {{SIGKILL, "--backups", 14s}, {SIGSTOP, "--backups", 40s}, {SIGSTOP, "--no-backups", 40s}};
    for (const Case &c : cases) {
        for (const char *mode : {"--quiet", "--stream"}) {
            SCOPED_TRACE(std::string(strsignal(c.sig)) + ", " + c.backups + ", " + mode);
            restart_workers(0);
            start_workers(1, false, 4);  // not quiet: its "Handling MAP" says when to stop it
            start_workers(2);
            std::vector<std::string> run_args{FOREMAN_PATH, "--quiet", mode, c.backups, "--chunk-size", "1000",
                                              "--timeout", "3", path};
            run_args.insert(run_args.end(), ports.begin(), ports.end());
            auto started = std::chrono::steady_clock::now();
            e2e::Process foreman(run_args, dir.path);
            ASSERT_TRUE(e2e::wait_until(
                [&] { return workers[0]->err().find("Handling MAP") != std::string::npos; }, 20s));
            ::kill(workers[0]->pid(), c.sig);
            EXPECT_EQ(foreman.wait_for(120s), 0) << foreman.err();
            EXPECT_LT(std::chrono::steady_clock::now() - started, c.bound) << foreman.err();
            EXPECT_TRUE(foreman.out() == expected);
            // It went while the run was on: its ports are in the account of the run's trouble.
            bool told = false;
            for (size_t i = 0; i < 4; ++i) {
                told |= foreman.err().find("foreman: port " + ports[i] + ": ") != std::string::npos;
            }
            EXPECT_TRUE(told) << foreman.err();
        }
    }
}

// A worker killed mid-run and started again on its port. Set aside, not
// dropped: after its back-off it is probed, answers, and, when it is the
// only one, counts the rest; either way it gets its shutdown request like
// any other.
TEST_F(FaultyWorkers, AWorkerRestartedOnItsPortMidRun) {
    std::string path = file("varied.txt", e2e::varied_text(200000, 6));
    struct Case {
        const char *what;
        int workers;  // the last is killed and started again
        bool does_work;
    } cases[] = {
        {"beside another", 2, false},
        {"alone", 1, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        restart_workers(c.workers, false);
        std::vector<std::string> args{FOREMAN_PATH, "--quiet", "--timeout", "2", path};
        args.insert(args.end(), ports.begin(), ports.end());
        e2e::Process foreman(args, dir.path);
        kill_worker_mid_map(ports.size() - 1);
        e2e::Process restarted({TALLYMAN_PATH, ports.back()}, dir.path);
        EXPECT_EQ(foreman.wait_for(120s), 0) << foreman.err();
        EXPECT_TRUE(foreman.out() == e2e::independent_table(path));
        EXPECT_EQ(restarted.wait_for(10s), 0) << restarted.err();
        if (c.does_work) {
            EXPECT_NE(restarted.err().find("Handling RED"), std::string::npos);
        }
    }
}

// Workers that are gone or unhealthy. A port where nothing listens
// refuses the connection, which is known at once: beside live workers the
// table is exact, and the port is named once (--quiet) and in the account
// of the run's trouble. With no worker left that answers well, nothing
// listening or only stand-ins with faults, the run fails within bounds and
// prints no table. The bounds are hang guards: a refused port used to cost
// 5 s an attempt, 20 s for a small file.
TEST_F(FaultyWorkers, GoneOrUnhealthyWorkers) {
    std::string varied = file("varied.txt", e2e::varied_text(20000, 2));
    const std::string expected = e2e::independent_table(varied);
    struct Case {
        const char *what;
        int live;  // workers
        int dead;  // ports where nothing listens, after the first worker
        std::vector<std::pair<Fault, std::chrono::milliseconds>> faults;  // stand-ins, last
        std::vector<const char *> timeouts;
        std::string input;
        std::chrono::seconds bound;
    } cases[] = {
        // With no timeout, the refused connection ends the attempt.
        {"a port without a worker beside live ones", 2, 1, {}, {"1", "0"}, varied, 15s},
        // Listed together, as the ports of one host that is down are: a
        // chunk's retries must not all go to the next of them.
        {"many ports without a worker, one after another, beside live ones", 2, 12, {}, {"1"}, varied, 15s},
        {"no live worker", 0, 2, {}, {"1", "0"}, varied, 15s},
        // Every attempt after a failure is on a fresh connection and passes:
        // only its bad replies, counted over the run, can drop the stale one.
        {"no healthy worker",
         0,
         0,
         {{Fault::Garbage, 0ms},
          {Fault::Late, 3000ms},
          {Fault::DiesAfterAccepting, 0ms},
          {Fault::ShortTally, 0ms},
          {Fault::Forges, 0ms},
          {Fault::Stale, 0ms}},
         {"1"},
         file("t.txt", e2e::varied_text(5000, 7)),
         30s},
    };
    for (const Case &c : cases) {
        for (const char *mode : {"--quiet", "--stream"}) {
            for (const char *timeout : c.timeouts) {
                SCOPED_TRACE(std::string(c.what) + ", " + mode + ", timeout " + timeout);
                stand_ins.clear();
                restart_workers(c.live);
                std::vector<std::string> dead;
                for (int i = 0; i < c.dead; ++i) dead.push_back(std::to_string(e2e::free_port()));
                ports.insert(ports.begin() + (c.live ? 1 : 0), dead.begin(), dead.end());
                for (const auto &[fault, delay] : c.faults) add(fault, delay);
                auto started = std::chrono::steady_clock::now();
                Outcome r = count(c.input, {"--quiet", mode, "--timeout", timeout});
                EXPECT_LT(std::chrono::steady_clock::now() - started, c.bound);
                if (c.live) {
                    EXPECT_EQ(r.status, 0) << r.err;
                    EXPECT_TRUE(r.out == expected);
                } else {
                    EXPECT_EQ(r.status, 1);
                    EXPECT_EQ(r.out, "");
                    EXPECT_NE(r.err.find("got no good reply from any worker; no table printed"), std::string::npos)
                        << r.err;
                }
                if (dead.empty()) continue;
                for (const std::string &port : dead) {
                    EXPECT_NE(r.err.find("foreman: port " + port + ": " /* the account */), std::string::npos) << r.err;
                }
                EXPECT_NE(r.err.find("the last: no connection: refused or unreachable (is tallyman running there?)"),
                          std::string::npos)
                    << r.err;
                size_t reports = 0;
                for (size_t at = 0; (at = r.err.find("Failed to receive reply: Connection refused", at)) !=
                                    std::string::npos;
                     ++at)
                    ++reports;
                EXPECT_EQ(reports, dead.size()) << r.err;
            }
        }
    }
}

// A worker drops the connection of a request over its --max-request, so
// chunks larger than that fail on every worker; the account says what the
// user can mend, where it said only that the connections were lost.
TEST_F(Foreman, ChunksOverTheWorkersLimitAreToldAsSuch) {
    std::string text = file("t.txt", e2e::varied_text(20000, 3));
    const std::string expected = e2e::independent_table(text);
    // Each run ends with the worker's shutdown, so each gets a worker of its own.
    auto worker_with_limit = [&] {
        workers.clear();
        ports = {std::to_string(e2e::free_port())};
        workers.push_back(std::make_unique<e2e::Process>(
            std::vector<std::string>{TALLYMAN_PATH, "--quiet", "--max-request", "4096", ports[0]}, dir.path));
        EXPECT_TRUE(e2e::wait_until([&] { return e2e::listening(std::stoi(ports[0])); }, 10s));
    };
    for (const char *mode : {"--quiet", "--stream"}) {
        SCOPED_TRACE(mode);
        worker_with_limit();
        Outcome r = count(text, {mode, "--chunk-size", "16384", "--timeout", "2"});
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, "");
        // The text's last chunk is short enough to be answered.
        EXPECT_NE(r.err.find("the last: the connection was lost (it answered requests of up to "), std::string::npos)
            << r.err;
        EXPECT_NE(r.err.find("a worker drops the connection of a request larger than its --max-request)"),
                  std::string::npos)
            << r.err;
        // Within the limit, the same kind of worker counts the text.
        worker_with_limit();
        r = count(text, {mode, "--chunk-size", "2048", "--timeout", "2"});
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_TRUE(r.out == expected);
        EXPECT_EQ(r.err.find("--max-request"), std::string::npos) << r.err;
    }
}

// Connections lost on requests as long as the ones answered (a worker that
// went and came back) say nothing of --max-request, which drops only the
// longer ones: told as lost connections, and the table exact.
TEST_F(FaultyWorkers, ConnectionsLostOnRequestsLikeTheAnsweredOnesSayNothingOfTheLimit) {
    std::string path = file("varied.txt", e2e::varied_text(200000, 9));
    for (const char *mode : {"--quiet", "--stream"}) {
        SCOPED_TRACE(mode);
        stand_ins.clear();
        restart_workers(1);
        add(Fault::DropsConnections);
        Outcome r = count(path, {"--quiet", mode, "--chunk-size", "8192", "--timeout", "5"});
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_TRUE(r.out == e2e::independent_table(path));
        EXPECT_GE(stand_ins[0]->accepted(), 3);
        // Lost, and told in the account; its last failure is a lost
        // connection too in most runs (else a connection refused while the
        // port was bound again), which is when the limit could be named.
        EXPECT_NE(r.err.find("Connection reset by peer"), std::string::npos) << r.err;
        EXPECT_NE(r.err.find("foreman: port " + ports.back() + ": "), std::string::npos) << r.err;
        EXPECT_EQ(r.err.find("--max-request"), std::string::npos) << r.err;
    }
}

// A report while the progress line is drawn clears the line first, as
// ninja does, instead of being glued onto it; the line is drawn again after.
TEST_F(FaultyWorkers, AReportOnATerminalStartsOnALineOfItsOwn) {
    if (access("/usr/bin/script", X_OK) != 0) GTEST_SKIP() << "no script(1) to open a terminal";
    add(Fault::Late, 3000ms);  // its first attempt fails after 1.5 s, while the line is drawn
    start_workers(1);
    std::string path = file("varied.txt", e2e::varied_text(200000, 17));
    std::string table = dir.file("table.csv");
    // Without backups, which would answer its chunks before the report.
    std::string command = "TERM=xterm '" FOREMAN_PATH "' --quiet --no-backups --timeout 1.5 '" + path + "'";
    for (const std::string &port : ports) command += " " + port;
    std::string typescript = dir.file("typescript");
    e2e::Process run({"/usr/bin/script", "-qec", command + " > '" + table + "'", typescript}, dir.path);
    ASSERT_EQ(run.wait_for(120s), 0) << run.err();
    EXPECT_TRUE(e2e::read_file(table) == e2e::independent_table(path));
    std::string err = e2e::read_file(typescript);
    const std::string redraw = "\r\x1b[K";
    size_t at = err.find("[THREAD] Failed to receive reply");
    ASSERT_NE(at, std::string::npos) << err.substr(0, 400);
    ASSERT_GE(at, redraw.size());
    EXPECT_EQ(err.substr(at - redraw.size(), redraw.size()), redraw) << err.substr(0, at + 60);
    EXPECT_NE(err.find(redraw + "map ", at), std::string::npos) << "drawn again after the report";
}

// A file that becomes shorter while it is streamed is a changed input: no
// table, status 1, and said so. A slow worker keeps the reader a few blocks
// ahead, so the file is cut before it has been read.
TEST_F(Foreman, AFileTruncatedWhileStreamedFails) {
    int port = e2e::free_port();
    StandIn slow(port, Fault::Late, 100ms);
    ports.push_back(std::to_string(port));
    std::string path = file("varied.txt", e2e::varied_text(200000, 20));
    std::vector<std::string> args{FOREMAN_PATH, "--quiet", "--stream", "--chunk-size", "1000", "--jobs", "1",
                                  path, ports[0]};
    e2e::Process foreman(args, dir.path);
    ASSERT_TRUE(e2e::wait_until([&] { return slow.accepted() > 0; }, 10s));
    ASSERT_EQ(truncate(path.c_str(), 0), 0);
    EXPECT_EQ(foreman.wait_for(30s), 1) << foreman.err();
    EXPECT_EQ(foreman.out(), "");
    EXPECT_NE(foreman.err().find("foreman: " + path + ": became shorter while it was read (a changed input); no table printed"),
              std::string::npos)
        << foreman.err();
}

// The kernel's files tell a size of 0 (/proc) or of a page (/sys) whatever
// they hold: each is read to its end, in phases, streamed and as an input.
TEST_F(Foreman, AFileOfTheKernelsIsCountedAsItReads) {
    for (const char *path : {"/proc/cpuinfo", "/proc/version", "/sys/class/net/lo/operstate"}) {
        const std::string expected = e2e::independent_table(path);
        if (expected == "word,frequency\n") continue;  // not on this machine
        // A block shorter than the page that a file of /sys tells it holds.
        const std::vector<std::vector<std::string>> modes{
            {"--quiet"}, {"--stream"}, {"--input"}, {"--stream", "--chunk-size", "1000"}};
        for (const std::vector<std::string> &mode : modes) {
            SCOPED_TRACE(std::string(path) + ", " + mode[0] + (mode.size() > 1 ? " " + mode[2] : ""));
            restart_workers(1);
            std::vector<std::string> options{"--quiet"};
            options.insert(options.end(), mode.begin(), mode.end());
            Outcome r = count(path, options);
            EXPECT_EQ(r.status, 0) << r.err;
            EXPECT_EQ(r.out, expected);
        }
    }
}

TEST_F(Foreman, AnInterruptedWaitIsNoFailure) {
    // Stopped and continued mid-request, foreman's wait for the reply is
    // interrupted; with a single worker, counting that as its failure
    // would lose the run.
    int port = e2e::free_port();
    StandIn slow(port, Fault::Late, 800ms);
    ports.push_back(std::to_string(port));
    std::vector<std::string> args{FOREMAN_PATH, "--quiet", file("t.txt", "some words to count"), ports[0]};
    e2e::Process foreman(args, dir.path);
    ASSERT_TRUE(e2e::wait_until([&] { return slow.accepted() > 0; }, 10s));
    ::kill(foreman.pid(), SIGSTOP);
    std::this_thread::sleep_for(100ms);
    ::kill(foreman.pid(), SIGCONT);
    EXPECT_EQ(foreman.wait_for(30s), 0) << foreman.err();
    EXPECT_EQ(foreman.out(), "word,frequency\ncount,1\nsome,1\nto,1\nwords,1\n");
    EXPECT_EQ(foreman.err(), "");
}

TEST_F(Foreman, AFrozenWorkerIsNoticedWithoutATimeout) {
    // A worker that stops answering keeps its connection open. Without
    // backups, its silence to heartbeats ends the attempt even when requests
    // may wait for ever. With them, the other worker answers its chunks
    // first, and it is set aside as slow, or as failing once its heartbeats'
    // silence ends the attempts no backup could overtake (the other worker
    // was busy): which comes first depends on timing. Either way the
    // account names it.
    for (bool backups : {false, true}) {
        SCOPED_TRACE(backups ? "backups" : "no backups");
        restart_workers(2, false);
        std::string path = file("varied.txt", e2e::varied_text(300000, 10));
        std::vector<std::string> args{FOREMAN_PATH, "--quiet", "--stats", backups ? "--backups" : "--no-backups",
                                      "--timeout", "0", path, ports[0], ports[1]};
        auto started = std::chrono::steady_clock::now();
        e2e::Process foreman(args, dir.path);
        e2e::wait_until([&] { return workers[1]->err().find("Handling MAP") != std::string::npos; }, 20s);
        ::kill(workers[1]->pid(), SIGSTOP);
        EXPECT_EQ(foreman.wait_for(60s), 0) << foreman.err();
        EXPECT_LT(std::chrono::steady_clock::now() - started, 30s);
        EXPECT_TRUE(foreman.out() == e2e::independent_table(path));
        std::string err = foreman.err();
        std::string told = backups ? "foreman: port " + ports[1] + ": " : "Failed to receive reply: Connection reset by peer";
        EXPECT_NE(err.find(told), std::string::npos) << err;
        // With backups, by backups: its chunks were answered first elsewhere.
        EXPECT_EQ(err.find(", won 0\n") == std::string::npos, backups) << err;
        ::kill(workers[1]->pid(), SIGCONT);
    }
}

TEST_F(Foreman, StopSignalsEndItPromptlyWithoutATable) {
    for (int sig : {SIGINT, SIGTERM}) {
        // A worker that answers late keeps foreman mid-run.
        int port = e2e::free_port();
        StandIn late(port, Fault::Late, 5000ms);
        std::vector<std::string> args{FOREMAN_PATH, file("t.txt", "some words to count"), std::to_string(port)};
        e2e::Process foreman(args, dir.path);
        ASSERT_TRUE(e2e::wait_until([&] { return late.accepted() > 0; }, 10s));
        auto sent = std::chrono::steady_clock::now();
        ::kill(foreman.pid(), sig);
        EXPECT_EQ(foreman.wait_for(5s), -2) << "signal " << sig;  // ended by the signal
        EXPECT_LT(std::chrono::steady_clock::now() - sent, 2s);
        EXPECT_EQ(foreman.out().find("word,frequency"), std::string::npos);
        EXPECT_NE(foreman.err().find("foreman: stopped by a signal; no table printed\n"), std::string::npos);
    }
}

// A stop signal while the table is written says that the table is
// incomplete, not that none was printed. A pipe that nobody reads holds
// foreman in the middle of the table.
TEST_F(Foreman, AStopSignalMidTableSaysTheTableIsIncomplete) {
    if (e2e::read_file("/proc/self/syscall").empty()) GTEST_SKIP() << "no /proc/PID/syscall to see foreman writing";
    // Distinct words enough for a table longer than a pipe holds (64 KiB).
    std::string text;
    for (int i = 0; i < 30000; ++i) {
        for (int n = i + 1; n > 0; n /= 26) text += char('a' + n % 26);
        text += ' ';
    }
    std::string path = file("many.txt", text);
    start_workers(2);
    std::string fifo = dir.file("table.fifo");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    int reader = open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);  // never read from
    ASSERT_GE(reader, 0);
    std::vector<std::string> args{"/bin/sh", "-c", "exec \"$0\" \"$@\" > '" + fifo + "'", FOREMAN_PATH, "--quiet",
                                  "--chunk-size", "65536", path};
    args.insert(args.end(), ports.begin(), ports.end());
    e2e::Process foreman(args, dir.path);  // sh becomes foreman: the same pid
    // Blocked in write(2) on standard output.
    std::string syscall = "/proc/" + std::to_string(foreman.pid()) + "/syscall";
    EXPECT_TRUE(e2e::wait_until([&] { return e2e::read_file(syscall).rfind("1 0x1 ", 0) == 0; }, 60s));
    ::kill(foreman.pid(), SIGTERM);
    EXPECT_EQ(foreman.wait_for(10s), -2);
    EXPECT_NE(foreman.err().find("foreman: stopped by a signal; the table is incomplete\n"), std::string::npos)
        << foreman.err();
    EXPECT_EQ(foreman.err().find("no table printed"), std::string::npos) << foreman.err();
    EXPECT_TRUE(workers_shut_down());
    close(reader);
}

}  // namespace
