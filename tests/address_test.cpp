/*
 * Feeds tables of address text to the parsers and compares what comes back with each row.
 * parse_remote has to turn "host:port" into a tcp endpoint, keep the given text as the name and
 * tell whether the host is IPv6. parse_bind takes a numeric address or "*" without a port and
 * reports its family and whether it is loopback. Outputs are compared only for accepted rows.
 */
#include "address.h"

#include <gtest/gtest.h>

namespace {

TEST(Address, ReadsWorkersOnOtherHostsAndBindAddresses) {
    // Ports run from 1 to 65535, so 0 and 65536 are refused. An IPv6 host needs brackets: in
    // "::1:25001" nothing marks where the address ends. In refused rows endpoint and ipv6 are only
    // fillers.
    struct Remote {
        const char *arg;
        bool ok;
        const char *endpoint;
        bool ipv6;
    } remotes[] = {
        {"10.0.0.2:25001", true, "tcp://10.0.0.2:25001", false},
        {"worker-3.example:65535", true, "tcp://worker-3.example:65535", false},
        {"[::1]:25001", true, "tcp://[::1]:25001", true},
        {"[fe80::1]:1", true, "tcp://[fe80::1]:1", true},
        {"host:", false, "", false},
        {":25001", false, "", false},
        {"host:0", false, "", false},
        {"host:65536", false, "", false},
        {"host:25001x", false, "", false},
        {"a:b:25001", false, "", false},
        {"[::1:25001", false, "", false},
        {"[nothost]:25001", false, "", false},
        {"::1:25001", false, "", false},
        // Names libzmq would refuse at every attempt are refused here.
        {"under_score.lan:25001", true, "tcp://under_score.lan:25001", false},
        {"bad+host:25001", false, "", false},
        {"-x:25001", false, "", false},
        {".x:25001", false, "", false},
        {"a b:25001", false, "", false},
    };
    for (const Remote &r : remotes) {
        address::worker w;
        EXPECT_EQ(address::parse_remote(r.arg, w), r.ok) << r.arg;
        if (!r.ok) continue;
        EXPECT_EQ(w.endpoint, r.endpoint);
        EXPECT_EQ(w.name, r.arg);
        EXPECT_EQ(w.ipv6, r.ipv6) << r.arg;
    }
    EXPECT_EQ(address::local(25001).endpoint, "tcp://localhost:25001");
    EXPECT_EQ(address::local(25001).name, "port 25001");

    struct Bind {
        const char *text;
        bool ok, ipv6, loopback;
    } binds[] = {
        {"127.0.0.1", true, false, true}, {"127.1.2.3", true, false, true}, {"[::1]", true, true, true},
        {"*", true, false, false},         {"0.0.0.0", true, false, false},  {"10.0.0.2", true, false, false},
        {"[::]", true, true, false},       {"localhost", false, false, false}, {"::1", false, false, false},
        {"1.2.3", false, false, false},    {"", false, false, false},
    };
    for (const Bind &b : binds) {
        // Fresh for each row, so a true left by one address cannot pass for the result of the
        // next.
        bool ipv6 = false, loopback = false;
        EXPECT_EQ(address::parse_bind(b.text, ipv6, loopback), b.ok) << b.text;
        if (!b.ok) continue;
        EXPECT_EQ(ipv6, b.ipv6) << b.text;
        EXPECT_EQ(loopback, b.loopback) << b.text;
    }
}

}  // namespace
