#include "foreman_cut.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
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

// Text in pieces is cut piece by piece, the gaps between them never sent,
// and every chunk is handed out once, whichever thread asks.
TEST(ChunkFeed, CutsTextInPiecesPieceByPieceSkippingTheGaps) {
    text_buffer text;
    ASSERT_TRUE(text.append("XXthe cat sawYYYYa dog ranZ"));
    std::vector<text_piece> pieces{{2, 11}, {17, 9}};  // "the cat saw", "a dog ran"
    chunk_feed feed(MAP, text, 5, map_window, 2, pieces);
    Chunks got;
    size_t number = 0;
    for (std::shared_ptr<const text_buffer> request; feed.next(number, request);) {
        ASSERT_TRUE(request);
        EXPECT_EQ(number, got.size());
        got.push_back(std::string(request->view()));
    }
    EXPECT_EQ(got, Chunks({"mapthe", "map cat", "map saw", "mapa dog", "map ran"}));
    EXPECT_EQ(feed.stop(), 0u);

    chunk_feed partly(MAP, text, 5, map_window, 1, pieces);
    std::shared_ptr<const text_buffer> first;
    ASSERT_TRUE(partly.next(number, first));
    EXPECT_EQ(partly.stop(), 4u);  // the chunks never handed out
    EXPECT_FALSE(partly.next(number, first));
}

// Chunks over 16 MiB are copied in turn, the others as they come: with
// pieces, the two kinds mix (each piece's last chunk is short), and the
// text must still be handed back past every chunk, whatever the order the
// threads copy them in. Run in a child process, so that a feed stuck for
// good fails the test in bounded time.
TEST(ChunkFeed, LargeAndSmallChunksOfPiecesAllGetOutFromManyThreads) {
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        constexpr size_t MIB = 1 << 20;
        text_buffer text;
        std::string word = "abcdefg ";
        std::string mib;
        while (mib.size() < MIB) mib += word;
        mib.resize(MIB);
        mib.back() = ' ';
        std::vector<text_piece> pieces;
        for (size_t mibs : {16, 18, 18, 18}) {
            size_t at = text.size() + 64;  // a gap before each piece
            for (size_t i = 0; i < 64; ++i) text.append(" ");
            for (size_t i = 0; i < mibs; ++i) text.append(mib);
            pieces.push_back({at, mibs * MIB - 1});  // the piece ends on a word
        }
        chunk_feed feed(MAP, text, 17 * MIB, map_window, 4, pieces);
        std::atomic<size_t> bytes{0}, chunks{0};
        std::vector<std::thread> takers;
        for (int t = 0; t < 4; ++t) {
            takers.emplace_back([&] {
                size_t number;
                for (std::shared_ptr<const text_buffer> r; feed.next(number, r);) {
                    if (!r) _exit(2);
                    bytes += r->size() - TAG_LENGTH;
                    ++chunks;
                }
            });
        }
        for (auto &t : takers) t.join();
        size_t want = 0;
        for (const text_piece &p : pieces) want += p.length;
        _exit(bytes == want && chunks >= 7 ? 0 : 3);
    }
    int status = -1;
    for (int i = 0; i < 600 && waitpid(child, &status, WNOHANG) == 0; ++i) usleep(100000);
    if (waitpid(child, &status, WNOHANG) == 0) {
        kill(child, SIGKILL);
        waitpid(child, &status, 0);
        FAIL() << "the feed did not hand out every chunk within 60 s";
    }
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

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

}  // namespace
