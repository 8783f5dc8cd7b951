// The protocol's own cost: a bare ZeroMQ request/reply loop with 20-byte
// payloads, against a trivial replier, with foreman's pattern of one
// context per request thread and one connected socket per port.
//   rr_bench reply PORT...                          answers until "rip"
//   rr_bench ask JOBS REQUESTS PORT...              prints seconds and µs per round trip
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "wire.h"

namespace {

// Runs either side of a ZeroMQ request/reply exchange and, on the asking side, times it. reply_on
// serves one port per thread, while ask starts threads that each own a context and one socket per
// port. A REP socket must answer a message before it receives the next, and a REQ socket must
// receive before it sends again, so each asking thread has at most one request in flight. Those
// threads share the two atomic counters, one for handing out requests and one for failures.
void reply_on(int port) {
    wire::context ctx;
    wire::socket sock(ctx, ZMQ_REP);
    char endpoint[ENDPOINT_SIZE];
    wire::endpoint(BIND_FORMAT, port, endpoint);
    if (zmq_bind(sock.get(), endpoint) != 0) {
        std::perror("bind");
        std::exit(1);
    }
    wire::message msg;
    while (sock.recv(msg)) {
        if (msg.view() == RIP_TAG) {
            sock.send(std::string_view(RIP_REPLY, RIP_REPLY_LENGTH));
            sock.close();
            ctx.term();
            // Ends the whole process, including threads still waiting on other ports, so one rip
            // is enough. _Exit runs no destructors, hence the explicit close and term before it.
            std::_Exit(0);
        }
        sock.send("x1");
    }
}

int ask(size_t jobs, size_t requests, const std::vector<int> &ports) {
    const std::string payload = "map" + std::string(20, 'x');
    std::atomic<size_t> next{0};
    std::atomic<size_t> failed{0};
    auto work = [&] {
        wire::context ctx;
        std::vector<wire::socket> socks;
        for (int port : ports) {
            socks.emplace_back(ctx, ZMQ_REQ);
            char endpoint[ENDPOINT_SIZE];
            wire::endpoint(CONNECT_FORMAT, port, endpoint);
            // With no linger, unsent messages are dropped on close and cannot hold up the
            // context's shutdown when the thread ends.
            socks.back().set_linger(0);
            socks.back().set_timeout(10000);
            zmq_connect(socks.back().get(), endpoint);
        }
        wire::message reply;
        // The atomic increment gives each index to one thread. With 3 ports, request 7 goes to
        // socket 1.
        for (size_t i; (i = next++) < requests;) {
            wire::socket &s = socks[i % ports.size()];
            if (!s.send(payload) || !s.recv(reply)) ++failed;
        }
    };
    // The measured span includes starting the threads, creating contexts and connecting, so a
    // small REQUESTS inflates the result.
    auto start = std::chrono::steady_clock::now();
    std::vector<std::thread> threads;
    for (size_t j = 0; j < jobs; ++j) threads.emplace_back(work);
    for (auto &t : threads) t.join();
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    // Wall time divided by all requests: 2 s for 100000 requests prints 20.00, even if 4 jobs ran
    // in parallel and each exchange took about 80 µs.
    std::printf("%.4f %.2f\n", seconds, seconds / double(requests) * 1e6);
    return failed ? 1 : 0;
}

}  // namespace

int main(int argc, char **argv) {
    if (argc >= 3 && std::strcmp(argv[1], "reply") == 0) {
        std::vector<std::thread> threads;
        for (int i = 2; i < argc; ++i) threads.emplace_back(reply_on, std::atoi(argv[i]));
        for (auto &t : threads) t.join();
        return 0;
    }
    // Requiring five arguments guarantees at least one port, which the modulo in ask needs.
    if (argc >= 5 && std::strcmp(argv[1], "ask") == 0) {
        std::vector<int> ports;
        for (int i = 4; i < argc; ++i) ports.push_back(std::atoi(argv[i]));
        return ask(std::strtoul(argv[2], nullptr, 10), std::strtoul(argv[3], nullptr, 10), ports);
    }
    std::fputs("usage: rr_bench reply PORT... | rr_bench ask JOBS REQUESTS PORT...\n", stderr);
    return 1;
}
