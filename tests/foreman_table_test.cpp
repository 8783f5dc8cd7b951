#include "foreman_table.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <map>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace {

// What print (or print_words_list) wrote, whole.
template <typename Print>
std::string written(Print print) {
    FILE *out = std::tmpfile();
    EXPECT_NE(out, nullptr);
    if (!out) return "";
    EXPECT_TRUE(print(out));
    std::rewind(out);
    std::string s;
    for (int c; (c = std::fgetc(out)) != EOF;) s += char(c);
    std::fclose(out);
    return s;
}

std::string printed(const count_table &table, size_t top = SIZE_MAX) {
    return written([&](FILE *out) { return table.print(out, top); });
}

using Counts = std::map<std::string, uint64_t>;

// The table the plain way: most frequent first, then by byte order.
std::string expected_table(const Counts &counts, size_t top = SIZE_MAX) {
    std::vector<std::pair<std::string, uint64_t>> rows(counts.begin(), counts.end());
    std::stable_sort(rows.begin(), rows.end(), [](const auto &a, const auto &b) { return a.second > b.second; });
    std::string out = "word,frequency\n";
    for (size_t i = 0; i < rows.size() && i < top; ++i) out += rows[i].first + "," + std::to_string(rows[i].second) + "\n";
    return out;
}

// The first top rows of a printed table, header included.
std::string first_rows(const std::string &table, size_t top) {
    size_t at = table.find('\n') + 1;
    for (size_t i = 0; i < top && at < table.size(); ++i) at = table.find('\n', at) + 1;
    return table.substr(0, at);
}

// A word shown otherwise than it is held (as Unicode words' spellings are
// decoded) is ordered by what is shown, up to three times as long: here,
// its bytes backwards, each three times.
TEST(CountTable, OrdersWordsAsTheyAreShown) {
    auto shown = [](const char *word, size_t len, char *out) {
        for (size_t i = 0; i < len; ++i) out[3 * i] = out[3 * i + 1] = out[3 * i + 2] = word[len - 1 - i];
        return 3 * len;
    };
    count_table table;
    ASSERT_TRUE(table.fold("ab1ba1abc2q1"));
    for (size_t top : {size_t(SIZE_MAX), size_t(2)}) {
        std::string want = "word,frequency\ncccbbbaaa,2\naaabbb,1\nbbbaaa,1\nqqq,1\n";
        EXPECT_EQ(written([&](FILE *out) { return table.print(out, top, nullptr, shown); }), first_rows(want, top));
    }
    // A table large enough to be merged in ranges side by side.
    std::mt19937 rng(3);
    Counts held, seen;
    count_table large;
    std::string reply;
    while (held.size() < 50000) {
        std::string w(1 + rng() % 10, 'a');
        for (char &c : w) c = "abA"[rng() % 3];
        if (!held.emplace(w, 1 + rng() % 3).second) continue;
        std::string back;
        for (auto c = w.rbegin(); c != w.rend(); ++c) back += std::string(3, *c);
        seen[back] = held[w];
        reply += w + std::to_string(held[w]);
        if (reply.size() > 4096) {
            ASSERT_TRUE(large.fold(reply));
            reply.clear();
        }
    }
    ASSERT_TRUE(large.fold(reply));
    for (size_t top : {size_t(SIZE_MAX), size_t(40000)}) {
        EXPECT_EQ(written([&](FILE *out) { return large.print(out, top, nullptr, shown); }), expected_table(seen, top))
            << "top " << top;
    }
}

TEST(CountTable, PrintsRowsByCountThenByteOrder) {
    struct Case {
        std::vector<std::string> replies;
        size_t top;
        std::string table;
    } cases[] = {
        {{}, SIZE_MAX, "word,frequency\n"},
        {{""}, 1, "word,frequency\n"},
        {{"the2cat1saw1dog1"}, SIZE_MAX, "word,frequency\nthe,2\ncat,1\ndog,1\nsaw,1\n"},
        {{"the2cat1saw1dog1"}, 1, "word,frequency\nthe,2\n"},
        {{"the2cat1saw1dog1"}, 3, "word,frequency\nthe,2\ncat,1\ndog,1\n"},
        {{"the2cat1saw1dog1"}, 4, "word,frequency\nthe,2\ncat,1\ndog,1\nsaw,1\n"},
        {{"the2cat1saw1dog1"}, 5, "word,frequency\nthe,2\ncat,1\ndog,1\nsaw,1\n"},
        // A word met in several replies, or twice in one, gets the sum.
        {{"the1cat2", "cat1the3", "the1"}, SIZE_MAX, "word,frequency\nthe,5\ncat,3\n"},
        // Ties on the first eight bytes, and words that begin others.
        {{"abcdefghij1abcdefghi1abcdefgh1abcdefghik1abcdefg1"},
         SIZE_MAX,
         "word,frequency\nabcdefg,1\nabcdefgh,1\nabcdefghi,1\nabcdefghij,1\nabcdefghik,1\n"},
        {{"abcdefghij1abcdefghi1abcdefgh1abcdefghik1abcdefg1"}, 2, "word,frequency\nabcdefg,1\nabcdefgh,1\n"},
        // Byte order: upper case before lower.
        {{"b1B1a1A1ab1"}, SIZE_MAX, "word,frequency\nA,1\nB,1\na,1\nab,1\nb,1\n"},
        // A word longer than a block of output.
        {{std::string(70000, 'q') + "2the1"}, SIZE_MAX, "word,frequency\n" + std::string(70000, 'q') + ",2\nthe,1\n"},
    };
    for (const Case &c : cases) {
        count_table table;
        for (const std::string &r : c.replies) ASSERT_TRUE(table.fold(r));
        EXPECT_EQ(printed(table, c.top), c.table) << testing::PrintToString(c.replies) << " top " << c.top;
    }
}

// Many words of each count, spread over every shard of the table (the
// shards are ordered apart and merged, a large table in ranges side by
// side): a cut anywhere, inside a run of ties or at its end, keeps the
// rows of the full table, in byte order among the ties.
void expect_cuts_keep_the_first_rows(size_t words) {
    std::mt19937 rng(7);
    Counts counts;
    // Words that share long beginnings, so that ties are broken past the
    // first eight bytes too.
    while (counts.size() < words) {
        std::string w(1 + rng() % 12, 'a');
        for (char &c : w) c = "abA"[rng() % 3];
        counts.emplace(w, 0);
    }
    std::vector<std::string> order;
    for (auto &[word, n] : counts) {
        n = 1 + rng() % 3;  // three long runs of ties
        order.push_back(word);
    }
    counts["zeta"] = 100;
    counts["Zeta"] = 100;
    counts["omega"] = 50;
    // Folded in replies of a few dozen entries each, in no order, each
    // word's count split over two replies far apart.
    count_table table;
    std::shuffle(order.begin(), order.end(), rng);
    order.insert(order.end(), {"zeta", "Zeta", "omega"});
    std::string reply;
    for (size_t i = 0; i < 2 * order.size(); ++i) {
        bool second = i >= order.size();
        const std::string &word = second ? order[2 * order.size() - 1 - i] : order[i];
        uint64_t n = second ? counts[word] / 2 : counts[word] - counts[word] / 2;
        if (n > 0) reply += word + std::to_string(n);
        if (i % 37 == 36 || i + 1 == 2 * order.size()) {
            ASSERT_TRUE(table.fold(reply));
            reply.clear();
        }
    }
    uint64_t total = 0;
    size_t first_run = 0, second_run = 0;  // rows above count 2, and above count 1
    for (const auto &[word, n] : counts) {
        total += n;
        first_run += n > 2;
        second_run += n > 1;
    }
    EXPECT_EQ(table.words(), total);
    EXPECT_EQ(table.distinct(), counts.size());

    const std::string full = printed(table);
    ASSERT_EQ(full, expected_table(counts));
    const size_t distinct = counts.size();
    for (size_t top : {size_t(1), size_t(2), size_t(3), size_t(4), first_run - 1, first_run, first_run + 1,
                       first_run + 50, second_run, second_run + 1, distinct - 1, distinct, distinct + 1, SIZE_MAX}) {
        EXPECT_EQ(printed(table, top), first_rows(full, top)) << "top " << top;
    }
}

TEST(CountTable, ACutKeepsTheFirstRowsOfTheFullTableAcrossShards) {
    for (size_t words : {size_t(600), size_t(100000)}) {
        SCOPED_TRACE(words);
        expect_cuts_keep_the_first_rows(words);
    }
}

// Counts past 32 bits, summed in 64: the printed count is the exact sum,
// for words kept in the table's entries (up to eight bytes) and longer
// ones, and the table's words past 2^63 (in two shards). A word's count
// of 2^63 or more is refused: see the next test.
TEST(CountTable, SumsCountsPast32BitsExactly) {
    struct Case {
        std::vector<std::string> replies;
        std::string table;
        uint64_t words;
    } cases[] = {
        {{"the4294967295", "the1", "the4294967296"}, "word,frequency\nthe,8589934592\n", 8589934592ull},
        {{"a4294967295b4294967295", "a4294967295", "b1"},
         "word,frequency\na,8589934590\nb,4294967296\n",
         12884901886ull},
        {{"big9223372036854775806", "big1"}, "word,frequency\nbig,9223372036854775807\n", 9223372036854775807ull},
        {{"abcdefghijk4611686018427387903", "abcdefghijk4611686018427387903abcdefghijk1"},
         "word,frequency\nabcdefghijk,9223372036854775807\n",
         9223372036854775807ull},
        {{"big9223372036854775806abcdefghijk9223372036854775807", "big1"},
         "word,frequency\nabcdefghijk,9223372036854775807\nbig,9223372036854775807\n",
         18446744073709551614ull},
    };
    for (const Case &c : cases) {
        count_table table;
        for (const std::string &r : c.replies) ASSERT_TRUE(table.fold(r));
        EXPECT_EQ(printed(table), c.table) << testing::PrintToString(c.replies);
        EXPECT_EQ(printed(table, 1), first_rows(c.table, 1)) << testing::PrintToString(c.replies);
        EXPECT_EQ(table.words(), c.words) << testing::PrintToString(c.replies);
    }
}

// The table keeps a count's top bit for itself: sums that would reach it
// are refused, as are counts too long for 64 bits, never wrapped around.
TEST(CountTable, RefusesCountsPastWhatItHolds) {
    const std::vector<std::vector<std::string>> cases = {
        {"big9223372036854775807", "big1"},
        {"abcdefghijk9223372036854775807", "abcdefghijk1"},
        {"big18446744073709551615"},
        {"big99999999999999999999"},
        {"big123456789012345678901234567890"},
    };
    for (const std::vector<std::string> &replies : cases) {
        count_table table;
        bool folded = true;
        for (const std::string &r : replies) folded = folded && table.fold(r);
        EXPECT_FALSE(folded) << testing::PrintToString(replies);
        EXPECT_LE(table.words(), count_table::MOST_WORDS) << testing::PrintToString(replies);
    }
}

// Request threads fold their replies at once: no count is lost.
TEST(CountTable, FoldsRepliesFromSeveralThreadsAtOnce) {
    constexpr int THREADS = 8, REPLIES = 200;
    std::vector<std::string> vocabulary;
    for (char a = 'a'; a <= 'z'; ++a) {
        for (char b = 'a'; b <= 'z'; ++b) vocabulary.push_back(std::string{a, b});
    }
    count_table table;
    std::vector<std::thread> threads;
    for (int t = 0; t < THREADS; ++t) {
        threads.emplace_back([&, t] {
            for (int r = 0; r < REPLIES; ++r) {
                std::string reply;
                for (size_t i = size_t(t + r) % 5; i < vocabulary.size(); i += 5) reply += vocabulary[i] + "3";
                if (!table.fold(reply)) return;
            }
        });
    }
    for (std::thread &t : threads) t.join();
    // Each word is in one reply of every five: THREADS * REPLIES / 5 of
    // them, with 3 each.
    Counts counts;
    for (const std::string &w : vocabulary) counts[w] = uint64_t(THREADS) * REPLIES / 5 * 3;
    EXPECT_EQ(table.distinct(), vocabulary.size());
    EXPECT_EQ(table.words(), uint64_t(THREADS) * REPLIES * 3 * vocabulary.size() / 5);
    EXPECT_EQ(printed(table), expected_table(counts));
}

// The hook that marks the table as going out is called once, before any
// of its bytes, even for an empty table.
TEST(CountTable, TellsOnceJustBeforeTheTableGoesOut) {
    static FILE *out;
    static int calls;
    static long written_before;
    for (const char *reply : {"", "the2cat1"}) {
        count_table table;
        ASSERT_TRUE(table.fold(reply));
        out = std::tmpfile();
        ASSERT_NE(out, nullptr);
        calls = 0;
        written_before = -1;
        ASSERT_TRUE(table.print(out, SIZE_MAX, [] {
            ++calls;
            written_before = std::ftell(out);
        }));
        EXPECT_EQ(calls, 1) << reply;
        EXPECT_EQ(written_before, 0) << reply;
        EXPECT_GT(std::ftell(out), 0) << reply;
        std::fclose(out);
    }
}

// The plain printer: count text read into the pair list and sorted with
// qsort; text that is no count text keeps its values as they are.
TEST(PrintWordsList, SortsByFrequencyThenByteOrderAndSumsRepeats) {
    struct Case {
        std::string text;
        std::string table;
    } cases[] = {
        {"the2cat1saw1dog1", "word,frequency\nthe,2\ncat,1\ndog,1\nsaw,1\n"},
        {"dog1", "word,frequency\ndog,1\n"},
        {"", "word,frequency\n,\n"},
        {"bee3ant3cow4", "word,frequency\ncow,4\nant,3\nbee,3\n"},
        {"Bee1ant1", "word,frequency\nBee,1\nant,1\n"},  // byte order
        {"ab cd5", "word,frequency\ncd,5\nab, \n"},       // a value that is no number counts 0
        {"the2cat1the3", "word,frequency\nthe,5\ncat,1\n"},
        {"a1b9999999999c3000000000", "word,frequency\nb,9999999999\nc,3000000000\na,1\n"},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(written([&](FILE *out) { return print_words_list(c.text, out); }), c.table) << c.text;
    }
}

}  // namespace
