#include "foreman_requests.h"

#include <gtest/gtest.h>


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

}  // namespace
