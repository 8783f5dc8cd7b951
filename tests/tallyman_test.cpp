#include "tallyman.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include "e2e_support.h"
#include "text_util.h"
#include "word_table.h"

#include <cstdlib>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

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
    // map is handed the caller's list, empty or not: it releases every
    // record (a checked build's leak report catches one left behind),
    // leaves both handles null, and answers from the payload alone.
    for (const Case &c : cases) {
        for (bool held_records : {false, true}) {
            dyad *head = nullptr;
            dyad *tail = nullptr;
            if (held_records) {
                ASSERT_EQ(extract_dyads("stale11cat1", &head, &tail, false), 0);
                ASSERT_NE(head, tail);
            }
            EXPECT_EQ(take(tallyman::map(c.payload, &head, &tail)), c.expected) << c.payload << " held records " << held_records;
            EXPECT_EQ(head, nullptr) << c.payload << " held records " << held_records;
            EXPECT_EQ(tail, nullptr) << c.payload << " held records " << held_records;
        }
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
    for (const Case &c : cases) EXPECT_EQ(take(tallyman::reduce(c.payload)), c.expected) << c.payload;
}

// What map and reduce must give, built the plain way with the pair list.
std::string listed_map(std::string_view payload) {
    dyad *head = nullptr;
    dyad *tail = nullptr;
    {
        dyad_index tallies(&head, &tail);
        for (size_t pos = 0; pos < payload.size();) {
            std::string_view word = get_word(payload.substr(pos));
            if (!word.empty()) {
                EXPECT_EQ(add_word(word, tallies), 0);
            }
            pos += word.size() + 1;
        }
    }
    char *text = dyad_list_to_string(&head);
    free_dyads(&head, &tail);
    return text ? take(text) : "";
}

std::string listed_reduce(std::string_view payload) {
    dyad *head = nullptr;
    dyad *tail = nullptr;
    EXPECT_EQ(extract_dyads(payload, &head, &tail, true), 0);
    char *text = dyad_list_to_string(&head);
    free_dyads(&head, &tail);
    return take(text);
}

// Payloads in an allocation of their exact size, so that a checked build
// catches any read past the end; words of 1 to 40 letters in both cases
// (on both sides of the eight bytes kept in place), few enough distinct
// ones to repeat, with zero bytes, high bytes and runs of marks between.
TEST(MapAndReduce, AgreeWithThePairListOnRandomPayloads) {
    std::mt19937 rng(2026);
    auto pick = [&](size_t n) { return size_t(rng() % n); };
    std::vector<std::string> vocabulary;
    for (int i = 0; i < 300; ++i) {
        std::string w(1 + pick(i % 3 == 0 ? 40 : 10), 'a');
        for (char &c : w) c = char((pick(2) ? 'a' : 'A') + pick(4));
        vocabulary.push_back(w);
    }
    const char between[] = {' ', '1', '1', '\0', char(0xe9), '-', '7', '\n'};
    for (int round = 0; round < 400; ++round) {
        std::string text;
        size_t words = pick(round < 100 ? 8 : 600);
        for (size_t i = 0; i < words; ++i) {
            text += vocabulary[pick(vocabulary.size())];
            for (size_t k = 1 + pick(3); k > 0; --k) text += between[pick(sizeof between)];
        }
        if (pick(2)) text = text.substr(pick(text.size() + 1));
        std::unique_ptr<char[]> exact(new char[text.size()]);
        std::memcpy(exact.get(), text.data(), text.size());
        std::string_view payload(exact.get(), text.size());
        dyad *head = nullptr;
        dyad *tail = nullptr;
        ASSERT_EQ(take(tallyman::map(payload, &head, &tail)), listed_map(payload)) << "map, round " << round;
        ASSERT_EQ(take(tallyman::reduce(payload)), listed_reduce(payload)) << "reduce, round " << round;
    }
}

}  // namespace

namespace {

// A thread keeps its tables from request to request, and gives back those
// that grew large: requests on either side of such a one are counted
// afresh, in both cases.
TEST(MapAndReduce, CountEachRequestAfreshAfterALargeOne) {
    // 457,000 different words: a table far above what a thread keeps.
    const std::string large = [] {
        std::string text;
        for (char a = 'a'; a <= 'z'; ++a) {
            for (char b = 'a'; b <= 'z'; ++b) {
                for (char c = 'a'; c <= 'z'; ++c) {
                    for (char d = 'a'; d <= 'z'; ++d) text += std::string{a, b, c, d, 'x'} + ' ';
                }
            }
        }
        return text;
    }();
    const std::string small = "the cat saw The CAT";
    auto mapped = [](const std::string &payload) {
        dyad *head = nullptr;
        dyad *tail = nullptr;
        return take(tallyman::map(payload, &head, &tail));
    };
    for (const std::string *payload : {&small, &large, &small, &small}) {
        ASSERT_EQ(mapped(*payload), listed_map(*payload)) << payload->size();
    }
    const std::string small_tallies = mapped(small);
    const std::string large_tallies = mapped(large);
    for (const std::string *payload : {&small_tallies, &large_tallies, &small_tallies}) {
        ASSERT_EQ(take(tallyman::reduce(*payload)), listed_reduce(*payload)) << payload->size();
    }
}

}  // namespace

namespace {

// Out of memory, the table's index or entries cannot grow: from then on it
// takes no new word and says so, refusing each at once (it used to try the
// growth again for every one, a rebuild of the whole index each), until it
// is cleared. In a child under an address-space limit; the alarm turns a
// hang into a failure.
TEST(WordTable, AGrowthThatFailsIsSeenAndCostsNoRebuildPerWord) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "the sanitizers reserve address space of their own";
#endif
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        alarm(60);
        // The process as it is, and room for a table of a few million words.
        long kib = e2e::memory_kib(getpid(), "VmSize");
        rlimit limit{rlim_t(kib + (96 << 10)) << 10, RLIM_INFINITY};
        if (kib <= 0 || setrlimit(RLIMIT_AS, &limit) != 0) _exit(10);
        words::owning_table<uint32_t, true> table;
        char w[16] = {};
        auto add = [&](size_t n) {
            for (int k = 0; k < 6; ++k, n /= 26) w[k] = char('a' + n % 26);
            return table.add(w, 6, words::low_bytes(words::load8(w, w + 16), 6), w + 16, 1);
        };
        size_t first_refused = 0;
        while (add(first_refused)) {
            if (++first_refused == 300000000) _exit(11);  // the limit did not hold
        }
        if (!table.failed()) _exit(12);
        size_t size = table.size();
        for (size_t k = 1; k <= 2000000; ++k) {
            if (add(first_refused + k)) _exit(13);  // a new word taken after all
        }
        if (table.size() != size || !add(0) || table.count(0) != 2) _exit(14);
        table.clear(0);
        if (table.failed() || !add(0) || table.size() != 1) _exit(15);
        _exit(0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << WTERMSIG(status) << " (SIGALRM: it hung)";
    EXPECT_EQ(WEXITSTATUS(status), 0) << "the check that failed, numbered in the test";
}

}  // namespace
