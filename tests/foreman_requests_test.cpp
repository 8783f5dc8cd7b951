#include "foreman_requests.h"

#include <gtest/gtest.h>

#include <cstring>
#include <thread>

#include "e2e_support.h"


namespace {

TEST(JobsThatFit, LeaveRoomForEveryConnectionOfEachThread) {
    struct Case {
        size_t limit, ports, jobs;
    } cases[] = {
        {256, 14, 3}, {1024, 14, 16}, {1024, 8, 29}, {20000, 2, 2489}, {64, 14, 0}, {82, 1, 0}, {86, 1, 1},
        {1 << 20, 1, 21837},  // libzmq's own ceiling of sockets per context
    };
    for (const Case &c : cases) EXPECT_EQ(jobs_that_fit(c.limit, c.ports), c.jobs) << c.limit << " " << c.ports;
}

// A worker that replies and ends at once sends both together (a shutdown
// request's reply, then its process's end), and they may be seen in
// either order. Both are in by the time the wait begins: the reply is
// taken, not the lost connection.
TEST(AwaitReply, TakesAReplyThatCameBeforeTheConnectionWasLost) {
    using namespace std::chrono_literals;
    wire::context ctx;
    wire::socket worker(ctx, ZMQ_ROUTER);
    ASSERT_TRUE(worker.set_linger(1000) && worker.set_timeout(5000));
    int port = e2e::free_port();
    ASSERT_EQ(zmq_bind(worker.get(), ("tcp://127.0.0.1:" + std::to_string(port)).c_str()), 0);
    worker_ring ring({address::local(port)});
    peer p;
    ASSERT_TRUE(connect(ctx, ring.worker(0), nullptr, 1 << 16, p));
    ASSERT_TRUE(p.sock.send("rip"));
    std::string id, empty, request;
    ASSERT_TRUE(worker.recv(id) && worker.recv(empty) && worker.recv(request));
    ASSERT_TRUE(worker.send(id, ZMQ_SNDMORE) && worker.send("", ZMQ_SNDMORE) && worker.send("rip"));
    worker.close();
    std::this_thread::sleep_for(300ms);
    wire::message reply;
    ASSERT_TRUE(await_reply(p, 2000, ring, 0, reply)) << std::strerror(errno);
    EXPECT_EQ(reply.view(), "rip");
}

}  // namespace
