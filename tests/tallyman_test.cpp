#include "tallyman.h"

#include <gtest/gtest.h>

#include "text_util.h"

#include <cstdlib>
#include <string>

namespace {

TEST(GetRequestType, ComparesTheThreeByteTagExactly) {
    struct Case {
        std::string request;
        TYPE expected;
    } cases[] = {
        {"mapthe cat", MAP}, {"map", MAP}, {"redthe11", RED}, {"red", RED}, {"rip", RIP},
        {"ripx", RIP},       {"MAP the", UNSUPPORTED}, {"xyz", UNSUPPORTED}, {"ma", UNSUPPORTED},
        {"", UNSUPPORTED},
    };
    for (const Case &c : cases) EXPECT_EQ(get_request_type(c.request), c.expected) << c.request;
}

TEST(Map, TalliesLowerCasedWordsInFirstOccurrenceOrder) {
    struct Case {
        std::string payload;
        std::string expected;
    } cases[] = {
        {"the cat the", "the11cat1"},
        {" Hello World", "hello1world1"},
        {"the cat saw the dog", "the11cat1saw1dog1"},
        {"a", "a1"},
        {" 12 !!", ""},
        {"", ""},
        {std::string("ab\0ab", 5), "ab11"},
    };
    for (const Case &c : cases) {
        dyad *head = nullptr;
        dyad *tail = nullptr;
        EXPECT_EQ(take(map(c.payload, &head, &tail)), c.expected) << c.payload;
        EXPECT_EQ(head, nullptr);
    }
}

TEST(Reduce, TurnsTalliesIntoCounts) {
    struct Case {
        std::string payload;
        std::string expected;
    } cases[] = {
        {"the111", "the3"},
        {"", "0"},
        {"the11cat1saw1dog1", "the2cat1saw1dog1"},
        {"the11the1", "the3"},
    };
    for (const Case &c : cases) EXPECT_EQ(take(reduce(c.payload)), c.expected) << c.payload;
}

}  // namespace
