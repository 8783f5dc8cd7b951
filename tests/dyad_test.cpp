/*
 * Exercises a linked list of key and value texts through its head and tail handles: adding,
 * printing, parsing, removing and freeing records, and adding through an index. Two ways of
 * merging a repeated key run through the tests. add_dyad and add_tally join text, so "1" and "1"
 * give "11", while extract_dyads and add_count add numbers. Most checks compare the whole list in
 * link order, then look at the tail separately, since a walk from the head cannot show a stale
 * tail.
 */
#include "dyad.h"

#include <gtest/gtest.h>

#include "text_util.h"

#include <climits>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

namespace {

using Pairs = std::vector<std::pair<std::string, std::string>>;

// Owns the records linked from head: the destructor frees whatever a test leaves in the list.
// Don't copy a List, as both copies would free the same records.
struct List {
    dyad *head = nullptr;
    dyad *tail = nullptr;
    ~List() { free_dyads(&head, &tail); }

    // Copies the texts out, so the result stays valid when the list changes later.
    Pairs pairs() const {
        Pairs out;
        for (dyad *d = head; d; d = d->next) out.emplace_back(d->key, d->value);
        return out;
    }
    // ASSERT_EQ returns from the function it stands in, which must therefore return void. A
    // failure here leaves add, not the test that called it.
    void add(const char *key, const char *value) { ASSERT_EQ(add_dyad(init_dyad(key, value), &head, &tail), 0); }
};

// A repeated key keeps its first place and its value grows as text: "2" then "3" under the empty
// key gives "23", not 5. After the, cat, the, the tail is still cat.
TEST(AddDyad, MergesEqualKeysByAppendingInFirstOccurrenceOrder) {
    struct Case {
        Pairs added;
        Pairs expected;
    } cases[] = {
        {{{"the", "1"}, {"cat", "1"}, {"the", "1"}}, {{"the", "11"}, {"cat", "1"}}},
        {{{"the", "1"}, {"the", "1"}}, {{"the", "11"}}},
        {{{"The", "1"}, {"the", "1"}}, {{"The", "1"}, {"the", "1"}}},  // exact comparison
        {{{"", "2"}, {"ab", "1"}, {"", "3"}}, {{"", "23"}, {"ab", "1"}}},
    };
    for (const Case &c : cases) {
        List list;
        for (const auto &[k, v] : c.added) list.add(k.c_str(), v.c_str());
        EXPECT_EQ(list.pairs(), c.expected);
        EXPECT_EQ(list.tail->next, nullptr);
        EXPECT_EQ(std::string(list.tail->key), c.expected.back().first);
    }
}

TEST(DyadListToString, WritesEntryTextOrNullWhenEmpty) {
    List list;
    // An empty list gives null rather than an empty string, so callers have to tell the two apart.
    EXPECT_EQ(dyad_list_to_string(&list.head), nullptr);
    list.add("the", "11");
    list.add("cat", "1");
    EXPECT_EQ(take(dyad_list_to_string(&list.head)), "the11cat1");
    EXPECT_EQ(take(dyad_to_string(list.head)), "the11");
}

TEST(DyadListToString, AsksEachRecordAndSkipsOneThatWritesNothing) {
    List list;
    list.add("the", "2");
    list.add("cat", "1");
    list.add("dog", "1");
    // Each record carries its own toString pointer, and a lambda without captures converts to one.
    // Returning null for cat must drop only that record, with the walk going on to dog.
    list.head->next->toString = [](dyad *) -> char * { return nullptr; };
    EXPECT_EQ(take(dyad_list_to_string(&list.head)), "the2dog1");
}

TEST(ExtractDyads, ReadsEntryTextInBothModes) {
    // A record is a run of letters and the non-letters after it; text that starts with a
    // non-letter gets an empty key. With reduce the value is the length of that run, so "12ab3"
    // gives 2 and 1; without it the run is kept as text, "12" and "3". text is a std::string
    // because a row may hold zero bytes.
    struct Case {
        std::string text;
        bool reduce;
        Pairs expected;
    } cases[] = {
        {"", true, {{"", "0"}}},
        {"", false, {{"", ""}}},
        {"12ab3", true, {{"", "2"}, {"ab", "1"}}},
        {"12ab3", false, {{"", "12"}, {"ab", "3"}}},
        {"dog", true, {{"dog", "0"}}},
        {"dog", false, {{"dog", ""}}},
        {"the11cat1", true, {{"the", "2"}, {"cat", "1"}}},
        {"the2cat1", false, {{"the", "2"}, {"cat", "1"}}},
        // A word met again gets the sum of its counts, never their text joined.
        {"the11the1", true, {{"the", "3"}}},
        {"the11cat1the1", true, {{"the", "3"}, {"cat", "1"}}},
        {"the2cat1the21", false, {{"the", "23"}, {"cat", "1"}}},
        {"the9x1the9999999999", false, {{"the", "10000000008"}, {"x", "1"}}},
        // Values of any length are kept whole.
        {"the123456789012345678901234567890", false, {{"the", "123456789012345678901234567890"}}},
        {"the" + std::string(40, '1'), true, {{"the", "40"}}},
        // Any non-letter belongs to a value, including bytes from 0x80 up.
        {"caf\xc3\xa9" "au", true, {{"caf", "2"}, {"au", "0"}}},
        // Zero bytes too, when the text is given with its length.
        {std::string("ab\0\0cd", 6), true, {{"ab", "2"}, {"cd", "0"}}},
    };
    // Through the length-given reading, and the zero-terminated one where
    // the text has no zero byte.
    for (const Case &c : cases) {
        List list;
        EXPECT_EQ(extract_dyads(std::string_view(c.text), &list.head, &list.tail, c.reduce), 0);
        EXPECT_EQ(list.pairs(), c.expected) << "text '" << c.text << "' reduce " << c.reduce;
        // Read up to its first zero byte, "ab\0\0cd" would be just "ab" and could not match the
        // row.
        if (c.text.find('\0') != std::string::npos) continue;
        List terminated;
        EXPECT_EQ(extract_dyads(c.text.c_str(), &terminated.head, &terminated.tail, c.reduce), 0);
        EXPECT_EQ(terminated.pairs(), c.expected) << "zero-terminated text '" << c.text << "' reduce " << c.reduce;
    }
}

TEST(ExtractDyads, GrowsAnExistingListAndSumsIntoIt) {
    List list;
    list.add("the", "2");
    // The parsed 3 is added to the stored 2, giving 5, where add_dyad would have made "23". The
    // record for the stays in front, so cat becomes the tail.
    extract_dyads("cat1the3", &list.head, &list.tail, false);
    EXPECT_EQ(list.pairs(), (Pairs{{"the", "5"}, {"cat", "1"}}));
    EXPECT_EQ(std::string(list.tail->key), "cat");
}

TEST(FreeDyad, AcceptsNullAndEmptyLists) {
    dyad *none = nullptr;
    free_dyad(&none);
    EXPECT_EQ(none, nullptr);
    dyad *d = init_dyad("a", "1");
    free_dyad(&d);
    EXPECT_EQ(d, nullptr);
    List list;
    // The handles are already null here, and List's destructor makes the same call once more, so
    // freeing an empty list has to be repeatable.
    free_dyads(&list.head, &list.tail);
    EXPECT_EQ(list.head, nullptr);
    EXPECT_EQ(list.tail, nullptr);
}

TEST(RemoveDyad, UnlinksHeadMiddleAndTail) {
    struct Case {
        std::vector<std::string> keys;
        int index;  // which record to remove; -1 is one not in the list
        std::vector<std::string> left;
        std::string tail;  // empty: the list is left empty, both handles null
    } cases[] = {
        {{"a", "b", "c"}, 0, {"b", "c"}, "c"},
        {{"a", "b", "c"}, 1, {"a", "c"}, "c"},
        {{"a", "b", "c"}, 2, {"a", "b"}, "b"},
        {{"a", "b", "c"}, -1, {"a", "b", "c"}, "c"},
        {{"a"}, 0, {}, ""},
    };
    for (const Case &c : cases) {
        List list;
        for (const std::string &k : c.keys) list.add(k.c_str(), "1");
        // Never linked into the list, so removing it must change nothing. It is made for every row
        // and freed by the test, since the list does not own it.
        dyad *outsider = init_dyad("x", "1");
        dyad *target = outsider;
        if (c.index >= 0) {
            target = list.head;
            for (int i = 0; i < c.index; ++i) target = target->next;
        }
        // Removal unlinks the record without freeing it, so target stays valid and now belongs to
        // the test. Taking out index 2 of a, b, c must also move the tail back to b.
        remove_dyad(target, &list.head, &list.tail);
        std::vector<std::string> left;
        for (dyad *d = list.head; d; d = d->next) left.emplace_back(d->key);
        EXPECT_EQ(left, c.left) << "removing " << c.index << " of " << c.keys.size();
        if (c.tail.empty()) {
            EXPECT_EQ(list.head, nullptr);
            EXPECT_EQ(list.tail, nullptr);
        } else {
            ASSERT_NE(list.tail, nullptr);
            EXPECT_EQ(std::string(list.tail->key), c.tail);
        }
        // With index -1 both pointers name the same record. Freeing it through target would null
        // only target, and the next line would free it again.
        if (target != outsider) free_dyad(&target);
        free_dyad(&outsider);
    }
}

TEST(DyadIndex, GrowsATallyByOneMarkPerOccurrence) {
    List list;
    list.add("old", "1");
    {
        // The enclosing block ends the index's life before the list is read, so the checks see
        // what it leaves behind.
        dyad_index index(&list.head, &list.tail);
        constexpr int n = 100000;
        for (int i = 0; i < n; ++i) {
            ASSERT_EQ(index.add_tally("the"), 0);
            // i starts at 0, which is even, so dog is added before cat and stands ahead of it in
            // the expected order.
            ASSERT_EQ(index.add_tally(i % 2 ? "cat" : "dog"), 0);
        }
        // This record was in the list before the index was made. The index has to find it and turn
        // "1" into "11", not append a second old.
        ASSERT_EQ(index.add_tally("old"), 0);
    }
    EXPECT_EQ(list.pairs(), (Pairs{{"old", "11"},
                                   {"the", std::string(100000, '1')},
                                   {"dog", std::string(50000, '1')},
                                   {"cat", std::string(50000, '1')}}));
    EXPECT_EQ(std::string(list.tail->key), "cat");
}

TEST(DyadIndex, KeepsTalliesAndSumsInStepOnOneKey) {
    List list;
    {
        dyad_index index(&list.head, &list.tail);
        index.add_tally("w");
        index.add_tally("w");     // "11"
        // The two marks are read as the decimal number 11, not as a tally of 2, so the sum is 16.
        index.add_count("w", "5");  // 11 + 5
        index.add_tally("w");     // "16" then one more "1"
        // Keys longer than what the index keeps inline are compared whole.
        index.add_count("abcdefghijklmnopqrstuvwxyz", "2");
        // Differs from the key above only in the case of its 26th and last letter, so comparing a
        // prefix would merge them. Kept apart, one sums to 2 + 4 = 6 and the other stays 3.
        index.add_count("abcdefghijklmnopqrstuvwxyZ", "3");
        index.add_count("abcdefghijklmnopqrstuvwxyz", "4");
    }
    EXPECT_EQ(list.pairs(), (Pairs{{"w", "161"},
                                   {"abcdefghijklmnopqrstuvwxyz", "6"},
                                   {"abcdefghijklmnopqrstuvwxyZ", "3"}}));
}

// Blanks and a sign may come before the digits, and reading stops at the first other character:
// "12ab" gives 12. Text without a leading number gives 0, and a number too large for int64_t is
// held at the nearest limit instead of wrapping.
TEST(LeadingCount, ReadsTheLeadingDecimalInteger) {
    struct Case {
        const char *text;
        int64_t expected;
    } cases[] = {
        {"12ab", 12}, {" \t7", 7}, {"+4", 4}, {"-3", -3}, {"x1", 0}, {"", 0}, {" ", 0},
        {"99999999999999999999999", INT64_MAX}, {"-99999999999999999999999", INT64_MIN},
    };
    for (const Case &c : cases) EXPECT_EQ(leading_count(c.text), c.expected) << c.text;
}

}  // namespace
