#include "foreman_ring.h"

#include <gtest/gtest.h>

#include <algorithm>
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

// A streamed request goes to the least loaded worker; of ties, to the first
// from its number's turn on that its thread has a connection to, else the
// first: each new connection costs the run.
TEST(WorkerRing, TheLeastLoadedWorkerGetsARequestAndOfTiesOneConnectedAlready) {
    worker_ring ring(local_workers({5001, 5002, 5003, 5004}));
    const auto how = worker_ring::choice::least_loaded;
    auto linked = [](std::vector<size_t> to) {
        return [to](size_t i) { return std::find(to.begin(), to.end(), i) != to.end(); };
    };
    EXPECT_EQ(ring.first_for(2, how, linked({})), 2u);
    EXPECT_EQ(ring.first_for(2, how, linked({2})), 3u);    // 2 has one out, more than the others
    EXPECT_EQ(ring.first_for(0, how, linked({1})), 1u);    // 0 and 1 idle: the connected one
    EXPECT_EQ(ring.first_for(0, how, linked({1, 2})), 0u);  // the only idle one
    for (size_t i : {0, 1, 2, 3}) ring.release(i, how);
    EXPECT_EQ(ring.first_for(1, how, linked({0, 3})), 3u);  // from 1 on, in turn
    EXPECT_EQ(ring.first_for(1, worker_ring::choice::in_turn, linked({0})), 1u);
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

TEST(WorkerRing, ARequestIsLateAtFourTimesTheUsualTimeAndFiftyMillisecondsAtLeast) {
    worker_ring ring(local_workers({5001, 5002}));
    EXPECT_FALSE(ring.is_late(1 << 20, 100.0));  // nothing usual yet
    for (int i = 0; i < 8; ++i) ring.note_reply_time(1 << 20, 0.004);
    struct Case {
        size_t bytes;
        double seconds;
        bool late;
    } cases[] = {{1 << 20, 0.049, false}, {1 << 20, 0.051, true},  // the floor
                 {16 << 20, 0.25, false}, {16 << 20, 0.26, true},  // 4 x 64 ms
                 {20, 0.049, false},      {20, 0.051, true}};
    for (const Case &c : cases) EXPECT_EQ(ring.is_late(c.bytes, c.seconds), c.late) << c.bytes << " " << c.seconds;
}

TEST(WorkerRing, LateRepliesSetAWorkerAsideForLongerEachTimeButNeverDropIt) {
    using namespace std::chrono_literals;
    using clock = std::chrono::steady_clock;
    constexpr auto backoff = 30ms;
    worker_ring ring(local_workers({5001, 5002, 5003, 5004}), backoff);
    // A reply on time between late ones starts the count again; a late
    // reply and a backup's win count alike.
    for (int i = 1; i < worker_ring::LATE_IN_ROW; ++i) EXPECT_FALSE(ring.late(0, true, clock::now()));
    ring.answered(0);
    for (int i = 1; i < worker_ring::LATE_IN_ROW; ++i) EXPECT_FALSE(ring.late(0, i % 2 == 0, clock::now()));
    auto set_aside_at = clock::now();
    EXPECT_TRUE(ring.late(0, false, clock::now()));
    size_t set_aside = 0, dropped = 0;
    ring.health_counts(set_aside, dropped);
    EXPECT_EQ(set_aside, 1u);
    // Its first attempts go to the others by turns, not all to the next.
    std::vector<int> got(4);
    for (int n = 0; n < 30; ++n) {
        size_t pos = 0;
        ++got[size_t(ring.next_live(pos, true))];
    }
    EXPECT_EQ(got, (std::vector<int>{0, 10, 10, 10}));
    // Once its back-off is over, a first attempt in its turn probes it; a
    // probe that comes late sets it aside for twice as long, then four
    // times, and it is never dropped.
    auto probe = [&] {
        for (int tries = 0; tries < 2000; ++tries) {  // 2 s at most
            size_t pos = 0;
            if (ring.next_live(pos, true) == 0) return clock::now();
            std::this_thread::sleep_for(1ms);
        }
        ADD_FAILURE() << "never probed";
        return clock::now();
    };
    for (int strike = 1; strike <= 4; ++strike) {
        auto probed = probe();
        EXPECT_GE(probed - set_aside_at, backoff * (1 << (std::min(strike, 3) - 1))) << strike;
        set_aside_at = clock::now();
        EXPECT_TRUE(ring.late(0, true, probed)) << strike;
        EXPECT_FALSE(ring.dropped(0));
    }
    // A probe on time gives it its turns again.
    probe();
    ring.answered(0);
    size_t pos = 0;
    EXPECT_EQ(ring.next_live(pos, true), 0);
    ring.health_counts(set_aside, dropped);
    EXPECT_EQ(set_aside + dropped, 0u);
}

TEST(WorkerRing, AFirstAttemptPassesOverAWorkerWithARequestOutLate) {
    worker_ring ring(local_workers({5001, 5002, 5003}));
    ring.overdue_begins(0);
    size_t pos = 0;
    EXPECT_NE(ring.next_live(pos, true), 0);
    pos = 0;
    EXPECT_EQ(ring.next_live(pos), 0);  // a retry takes the worker in turn
    ring.overdue_ends(0);
    pos = 0;
    EXPECT_EQ(ring.next_live(pos, true), 0);
}

// A retry goes to the next worker in turn that is in good health and has
// replied since the failed attempt was sent, past ports that have not
// (the rest of a worker or a host that failed with it); with none such,
// to one that has replied at all; with none, to the next in turn.
TEST(WorkerRing, ARetryGoesToAWorkerThatRepliedSinceTheFailedAttempt) {
    using namespace std::chrono_literals;
    auto now = [] { return std::chrono::steady_clock::now(); };
    worker_ring ring(local_workers({5001, 5002, 5003, 5004, 5005, 5006}));
    size_t pos = 1;
    EXPECT_EQ(ring.next_live(pos, false, now()), 1);  // none ever replied
    ring.answered(2, now());  // before the attempt
    std::this_thread::sleep_for(1ms);
    auto sent = now();
    pos = 1;
    EXPECT_EQ(ring.next_live(pos, false, sent), 2);  // none replied since: one that did before
    ring.answered(0, now());
    ring.late(4, true, now());  // late, but a reply
    pos = 1;
    EXPECT_EQ(ring.next_live(pos, false, sent), 4);
    EXPECT_EQ(pos, 5u);
    EXPECT_EQ(ring.next_live(pos, false, sent), 0);  // round the ring
    ring.failed(0, now());  // replied, no longer in good health
    pos = 5;
    EXPECT_EQ(ring.next_live(pos, false, sent), 4);
    pos = 1;
    EXPECT_EQ(ring.next_live(pos), 1);  // a first attempt: in turn
}

// A refused connection to a worker reached before ends an attempt at once
// only while that worker is set aside after a failure, no probe of it is
// out, another that answered is in good health, and the run is not
// shutting its workers down; else the attempt waits (it may be restarting).
TEST(WorkerRing, ARefusalFromAWorkerReachedBeforeIsFinalOnlyOnceItFailed) {
    using namespace std::chrono_literals;
    auto now = [] { return std::chrono::steady_clock::now(); };
    worker_ring ring(local_workers({5001, 5002, 5003}), 20ms);
    ring.answered(0, now());
    EXPECT_FALSE(ring.refusal_is_final(0));  // no failure yet
    ring.failed(0, now());
    EXPECT_FALSE(ring.refusal_is_final(0));  // no other worker answered
    ring.answered(1, now());
    EXPECT_TRUE(ring.refusal_is_final(0));
    std::this_thread::sleep_for(30ms);
    size_t pos = 0;
    ASSERT_EQ(ring.next_live(pos), 0);  // its probe, after the back-off
    EXPECT_FALSE(ring.refusal_is_final(0));
    ring.failed(0, now());  // the probe failed
    EXPECT_TRUE(ring.refusal_is_final(0));
    ring.shutting_down();
    EXPECT_FALSE(ring.refusal_is_final(0));
    // Never reached: at once beside a worker that answered, as before.
    EXPECT_TRUE(ring.refusal_is_final(2));
}

// What an attempt sent before the worker was set aside says is old news:
// replies on their way then, or a late reply while its probe is out. A
// failing worker's probe that a backup overtook is no sign of life.
TEST(WorkerRing, AttemptsSentBeforeTheLastVerdictTellNothingNew) {
    using namespace std::chrono_literals;
    using clock = std::chrono::steady_clock;
    worker_ring ring(local_workers({5001, 5002, 5003}), 30ms);
    size_t set_aside = 0, dropped = 0;
    auto before = clock::now();
    for (int i = 1; i < worker_ring::LATE_IN_ROW; ++i) EXPECT_FALSE(ring.late(0, true, clock::now()));
    EXPECT_TRUE(ring.late(0, true, clock::now()));
    EXPECT_FALSE(ring.late(0, true, before));  // set aside already
    // A reply on time, or late, to a request sent before does not move it;
    // nor does either end the probe once one is out.
    ring.answered(0, before);
    ring.health_counts(set_aside, dropped);
    EXPECT_EQ(set_aside, 1u);
    std::this_thread::sleep_for(40ms);
    size_t pos = 0;
    ASSERT_EQ(ring.next_live(pos, true), 0);  // the probe
    EXPECT_FALSE(ring.late(0, true, before));
    pos = 0;
    EXPECT_NE(ring.next_live(pos, true), 0);  // no second probe
    ring.answered(0, clock::now());           // the probe, on time
    ring.health_counts(set_aside, dropped);
    EXPECT_EQ(set_aside, 0u);

    // A worker that failed, whose probes backups overtake each time: a
    // failure more each, and dropped as a failing worker is.
    ring.failed(1, clock::now());
    for (int i = 1; i < worker_ring::DROP_AFTER; ++i) {
        for (int tries = 0; tries < 1000; ++tries) {  // its back-off, 2 s at most
            size_t at = 1;
            if (ring.next_live(at, true) == 1) break;
            std::this_thread::sleep_for(1ms);
        }
        EXPECT_FALSE(ring.dropped(1));
        ring.late(1, false, clock::now());
    }
    EXPECT_TRUE(ring.dropped(1));
}

}  // namespace
