#include "foreman_check.h"
#include "foreman_cut.h"
#include "foreman_input.h"
#include "foreman_requests.h"
#include "foreman_ring.h"
#include "foreman_table.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace {

using Chunks = std::vector<std::string>;

Chunks cut_all(const std::string &text, size_t window, size_t (*cut)(std::string_view, size_t, size_t)) {
    Chunks out;
    for (size_t off = 0; off < text.size();) {
        size_t len = cut(text, off, window);
        out.push_back(text.substr(off, len));
        off += len;
    }
    return out;
}

TEST(SanitizeInput, KeepsLowerCaseWordsSeparatedBySingleSpaces) {
    struct Case {
        std::string text;
        std::string cleaned;
    } cases[] = {
        {"Hello, World!! 42 foo-bar.", "hello world foo bar"},
        {"  The  THE the ", "the the the"},
        {"", ""},
        {"42 !!\n", ""},
        {"caf\xc3\xa9 au lait", "caf au lait"},
        {std::string("abc\0def", 7), "abc def"},  // a zero byte is a non-letter like any other
        {"x", "x"},
    };
    for (const Case &c : cases) EXPECT_EQ(sanitize_input(c.text), c.cleaned) << c.text;
}

TEST(SanitizeInput, CleansLargeTextsInSlicesWithoutSplittingWords) {
    // Large enough to be cleaned in several slices side by side.
    std::mt19937 rng(3);
    std::string text;
    while (text.size() < (20u << 20)) {
        if (rng() % 7 == 0) text += std::string(1 + rng() % 40, char('A' + rng() % 26));  // long runs
        text += "Word"[rng() % 4];
        text += " ,.\n\0-9"[rng() % 8];
    }
    std::string expected;
    bool pending = false;
    for (char c : text) {
        bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
        if (!letter) {
            pending = true;
            continue;
        }
        if (pending && !expected.empty()) expected += ' ';
        pending = false;
        expected += char(c | 0x20);
    }
    EXPECT_TRUE(sanitize_input(text) == expected);
}

// The streaming cleaner writes what clean_text would, into another buffer,
// and sums the words as a map reply must account for them.
TEST(CleanInto, CleansAsInPlaceAndSumsTheWords) {
    std::mt19937 rng(21);
    std::vector<std::string> texts{"", "x", "Hello, World!! 42", std::string("abc\0DEF ", 9), " !! ",
                                   "Abcdefghijklmnopqrstuvwxyz"};
    for (int i = 0; i < 300; ++i) {
        std::string t;
        static const char bytes[] = "aBz .,\n\xe9-7Q";
        for (size_t n = rng() % 400; n > 0; --n) t += bytes[rng() % (sizeof bytes - 1)];
        if (rng() % 3 == 0) t += std::string(1 + rng() % 30, 'K');
        texts.push_back(t);
    }
    for (const std::string &t : texts) {
        // Exactly the input's size, so a checked build catches any read past it.
        std::vector<char> raw(t.begin(), t.end());
        std::vector<char> out(t.size() + 8);
        word_sum sums;
        size_t n = clean_into(std::string_view(raw.data(), raw.size()), out.data(), sums);
        std::string cleaned = sanitize_input(t);
        ASSERT_EQ(std::string(out.data(), n), cleaned) << t;
        word_sum expected = words_of(cleaned);
        EXPECT_EQ(sums.words, expected.words) << t;
        EXPECT_EQ(sums.sum, expected.sum) << t;
    }
}

// A map chunk ends before a space, a reduce chunk between two entries (a
// digit, then a letter); each grows past the window only to finish a word
// or an entry longer than that.
TEST(Windows, EndChunksBetweenWordsOrEntriesAndNeverCutOne) {
    struct Case {
        size_t (*cut)(std::string_view, size_t, size_t);
        std::string text;
        size_t window;
        Chunks chunks;
    } cases[] = {
        {map_window, "the quick brown fox jumps over the lazy dog", 20, {"the quick brown fox", " jumps over the lazy", " dog"}},
        {map_window, "abcdefghij klmnopqrs", 20, {"abcdefghij klmnopqrs"}},  // exactly 20 bytes
        {map_window, "abcdefghij klmnopqr s", 20, {"abcdefghij klmnopqr", " s"}},
        {map_window, "abcdefghijklmnopqrstuvwxy is long", 20, {"abcdefghijklmnopqrstuvwxy", " is long"}},
        {map_window, "a abcdefghijklmnopqrstuvwxyz b", 5, {"a", " abcdefghijklmnopqrstuvwxyz", " b"}},
        {map_window, "the cat saw", 4, {"the", " cat", " saw"}},
        {map_window, "the cat saw", 1, {"the", " cat", " saw"}},
        {map_window, "the cat saw", 1000, {"the cat saw"}},
        {reduce_window, "the11cat1saw1dog1hen1fox1", 20, {"the11cat1saw1dog1", "hen1fox1"}},
        {reduce_window, "abcdefghijklmnopqrstuvwxyz111cat1", 20, {"abcdefghijklmnopqrstuvwxyz111", "cat1"}},
        {reduce_window, "the" + std::string(30, '1') + "cat1", 20, {"the" + std::string(30, '1'), "cat1"}},
        {reduce_window, "the11cat1", 5, {"the11", "cat1"}},
        {reduce_window, "the11cat1", 1, {"the11", "cat1"}},
        {reduce_window, "the11cat1", 9, {"the11cat1"}},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(cut_all(c.text, c.window, c.cut), c.chunks)
            << (c.cut == map_window ? "map" : "reduce") << " window " << c.window << ": " << c.text;
    }
}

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

std::string table(const std::string &text) {
    FILE *out = std::tmpfile();
    EXPECT_TRUE(print_words_list(text, out));
    std::rewind(out);
    std::string s;
    for (int c; (c = std::fgetc(out)) != EOF;) s += char(c);
    std::fclose(out);
    return s;
}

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
    for (const Case &c : cases) EXPECT_EQ(table(c.text), c.table) << c.text;
}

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

namespace {

// The process's address space in KiB.
long address_space_kib() {
    FILE *f = std::fopen("/proc/self/status", "r");
    char line[256];
    long kib = -1;
    while (f && std::fgets(line, sizeof line, f)) {
        if (std::sscanf(line, "VmSize: %ld", &kib) == 1) break;
    }
    if (f) std::fclose(f);
    return kib;
}

TEST(MakeRequest, MovesTheChunkBehindItsTagAndHandsBackTheSourceBehindIt) {
    text_buffer source;
    std::string text;
    for (int i = 0; text.size() < (6u << 20); ++i) text += "word" + std::to_string(i % 10) + " ";
    ASSERT_TRUE(source.append(text));
    size_t start = 1000, length = (4u << 20) + 3;
    long before = address_space_kib();
    std::shared_ptr<const text_buffer> request = make_request(RED, source, start, length);
    long after = address_space_kib();
    ASSERT_TRUE(request);
    EXPECT_TRUE(request->view() == "red" + text.substr(start, length));
    // The source gave back what the request took, all but the last piece:
    // the two never took the chunk's size twice.
    EXPECT_LT(after - before, 2 << 10) << "KiB before " << before << ", after " << after;
    EXPECT_TRUE(source.view().substr(start + length) == std::string_view(text).substr(start + length));

    text_buffer none;
    EXPECT_EQ(make_request(RIP, none, 0, 0)->view(), "rip");
}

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
