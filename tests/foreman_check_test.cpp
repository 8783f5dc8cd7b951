#include "foreman_check.h"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(ReplyOk, AcceptsOnlyCompleteAnswers) {
    struct Case {
        TYPE type;
        std::string payload;
        std::string reply;
        bool ok;
    } cases[] = {
        {MAP, "the cat the", "the11cat1", true},
        {MAP, " the cat the", "the11cat1", true},
        {MAP, "the cat the", "the1cat1", false},   // a tally short
        {MAP, "the cat the", "the11", false},      // a word missing
        {MAP, "the cat the", "the2cat1", false},   // counts are not tallies
        {MAP, "the cat the", "", false},
        {MAP, "the cat the", "11the1cat", false},  // entries start with a word
        {MAP, " ", "", true},                      // nothing to count
        // The right number of marks for other words, or for the words
        // shared out wrongly, is no answer.
        {MAP, "cat", "t1", false},
        {MAP, "the cat the", "the1cat11", false},
        {MAP, "the cat the", "dog11cat1", false},
        {MAP, "the cat the", "The11cat1", false},  // the worker counts words in lower case
        {MAP, "the cat the", "cat1the11", true},   // in any order
        {RED, "the11cat1", "the2cat1", true},
        {RED, "the11cat1the1", "cat1the3", true},
        {RED, "the11cat1", "the2", false},
        {RED, "the11cat1", "the2cat", false},
        {RED, "the11cat1", "the21cat1", false},
        {RED, "the11cat1", "", false},
        // 2^64 + 2: a sum that only adds up once it wraps around
        {RED, "the11cat1", "the18446744073709551618cat1", false},
        {RED, "the11cat1", "the02cat1", false},  // counts are written without leading zeros
        {RED, "the11cat1the1", "the3cat1", true},
        {RED, "the11cat1", "the1cat2", false},  // the counts are the right sum, for the wrong words
        {RED, "the11cat1", "dog2cat1", false},
        {RED, "the11cat1", "the3", false},
        {RIP, "rip", std::string("rip\0", 4), true},
        {RIP, "rip", "rip", true},
        {RIP, "rip", "ripe", false},
        {RIP, "rip", "", false},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(reply_ok(c.type, c.payload, c.reply), c.ok) << c.type << " '" << c.payload << "' -> '" << c.reply << "'";
    }
}

// A reply is read sixteen bytes at a time: one stray byte anywhere in a
// long one, in a whole piece or in the last few, is refused.
TEST(ReplyOk, AStrayByteAnywhereInALongReplyIsRefused) {
    // 48 bytes: whole pieces only; 53: a few bytes after them.
    for (size_t marks : {45, 50}) {
        std::string payload;
        for (size_t i = 0; i < marks; ++i) payload += "the ";
        const std::string good = "the" + std::string(marks, '1');
        ASSERT_TRUE(reply_ok(MAP, payload, good));
        for (size_t at = 3; at < good.size(); ++at) {
            for (char stray : {'2', '0', ' ', '\0', '\x80', '\xe9', '\xff', '`', '{'}) {
                std::string reply = good;
                reply[at] = stray;
                EXPECT_FALSE(reply_ok(MAP, payload, reply)) << marks << " marks, at " << at << " " << int(stray);
            }
        }
    }
}

}  // namespace
