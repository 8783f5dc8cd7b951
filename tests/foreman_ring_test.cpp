#include "foreman_ring.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>
#include <vector>

namespace {

std::vector<address::worker> local_workers(std::initializer_list<int> ports) {
    std::vector<address::worker> out;
    for (int port : ports) out.push_back(address::local(port));
    return out;
}

TEST(WorkerRing, HandsOutPortsInTurnAndSetsAsideAWorkerThatFailed) {
    using namespace std::chrono_literals;
    auto now = [] { return std::chrono::steady_clock::now(); };
    worker_ring ring(local_workers({5001, 5002, 5003, 5001}), 50ms);
    std::vector<long> seen;
    size_t pos = 1;
    for (int i = 0; i < 5; ++i) seen.push_back(ring.next_live(pos));
    EXPECT_EQ(seen, (std::vector<long>{1, 2, 3, 0, 1}));

    auto before = now();
    ring.failed(0, now());  // every position with that port
    ring.failed(3, before);  // sent before the failure was told: not one more
    seen.clear();
    pos = 0;
    for (int i = 0; i < 3; ++i) seen.push_back(ring.next_live(pos));
    EXPECT_EQ(seen, (std::vector<long>{1, 2, 1}));  // set aside

    // After its back-off, one request probes it; the others pass it by
    // while the probe is out, and an answer gives it work again.
    std::this_thread::sleep_for(60ms);
    pos = 3;
    EXPECT_EQ(ring.next_live(pos), 3);
    pos = 0;
    EXPECT_EQ(ring.next_live(pos), 1);
    ring.answered(3);
    pos = 0;
    EXPECT_EQ(ring.next_live(pos), 0);
}

TEST(WorkerRing, DropsAWorkerAfterFailuresInARowAndWaitsForOneSetAside) {
    using namespace std::chrono_literals;
    auto now = [] { return std::chrono::steady_clock::now(); };
    worker_ring ring(local_workers({5001, 5002}), 20ms);
    size_t pos = 0;
    // 5001 fails three times in a row, each after its back-off: dropped.
    for (int i = 0; i < worker_ring::DROP_AFTER; ++i) {
        EXPECT_FALSE(ring.dropped(0));
        pos = 0;
        while (ring.next_live(pos) != 0) pos = 0;  // waits out the back-off
        ring.failed(0, now());
    }
    EXPECT_TRUE(ring.dropped(0));
    // With 5002 set aside, the next request waits for its back-off.
    ring.failed(1, now());
    auto asked = now();
    pos = 0;
    EXPECT_EQ(ring.next_live(pos), 1);
    EXPECT_GE(now() - asked, 15ms);
    // A probe that fails sets it aside for twice as long, not yet dropped.
    ring.failed(1, now());
    EXPECT_FALSE(ring.dropped(1));
    pos = 0;
    EXPECT_EQ(ring.next_live(pos), 1);
    ring.failed(1, now());
    EXPECT_TRUE(ring.dropped(1));
    EXPECT_EQ(ring.next_live(pos), -1);
}

TEST(WorkerRing, BadRepliesDropAWorkerWhateverItAnswersBetweenThem) {
    worker_ring ring(local_workers({5001, 5002, 5001}));
    for (int i = 1; i < worker_ring::DROP_AFTER; ++i) {
        EXPECT_FALSE(ring.bad_reply(i % 2 ? 0 : 2)) << i;  // either position of the worker
        ring.answered(0);
    }
    EXPECT_FALSE(ring.dropped(0));
    EXPECT_TRUE(ring.bad_reply(2));
    EXPECT_TRUE(ring.dropped(0));
    EXPECT_FALSE(ring.bad_reply(0));  // dropped once
    ring.answered(0);                 // a good reply that was still on its way
    EXPECT_TRUE(ring.dropped(0));
    EXPECT_FALSE(ring.dropped(1));
    size_t pos = 0;
    EXPECT_EQ(ring.next_live(pos), 1);
}

}  // namespace
