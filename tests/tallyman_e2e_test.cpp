// tallyman as a real process on free loopback ports, talked to by a ZeroMQ
// request socket.
#include <gtest/gtest.h>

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

    auto help = start({"--help"});
    EXPECT_EQ(help->wait_for(5s), 0);
    EXPECT_NE(help->out().find("Usage: tallyman [--quiet] <port>"), std::string::npos);

    auto unknown = start({"--bogus", "1"});
    EXPECT_EQ(unknown->wait_for(5s), 1);

    // A port that is not a number is port 0, which cannot be served.
    auto not_a_port = start({"abc"});
    EXPECT_EQ(not_a_port->wait_for(5s), 1);
    EXPECT_NE(not_a_port->err().find("Failed to connect: "), std::string::npos);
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

}  // namespace
