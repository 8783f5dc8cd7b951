#include "foreman_feed.h"
#include "words.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "block_reading.h"

namespace {

using Words = std::vector<std::string>;

// The words of text as foreman cleans it.
Words words(const std::string &text) {
    Words out;
    std::string cleaned = sanitize_input(text);
    for (size_t at = 0; at < cleaned.size();) {
        size_t space = std::min(cleaned.find(' ', at), cleaned.size());
        out.push_back(cleaned.substr(at, space - at));
        at = space + 1;
    }
    return out;
}

// Its Unicode words, spelled.
Words wide_words(const std::string &text) { return blocks::wide_words(text).value_or(Words{"(out of memory)"}); }

// The words of all blocks together, each block cleaned by itself.
Words words(const std::vector<std::string> &blocks, bool wide) {
    Words out;
    for (const std::string &b : blocks) {
        for (std::string &w : wide ? wide_words(b) : words(b)) out.push_back(std::move(w));
    }
    return out;
}

// Words across a block's edge, words longer than any block, text of
// non-letters only, zero bytes and high bytes as non-letters, upper case;
// and a longer text of all of these with a few runs of letters longer than
// the reads a block feed makes to finish a word.
std::vector<std::string> texts() {
    std::vector<std::string> out{
        "",
        "x",
        "the quick brown fox jumps over the lazy dog",
        "a abcdefghijklmnopqrstuvwxyz b",
        "abcdefghijklmnopqrstuvwxyz",
        "123 !!\n-- 456 ",
        " \n\t",
        "ends in a letter",
        " starts and ends with non-letters. ",
        std::string("ab\0cd\0\0ef\0", 10),
        "The CAT saw THE Dog; AbC dEf",
        "caf\xc3\xa9 au lait",
        "a b c d e f g h i j k l m n o p",
    };
    std::mt19937 rng(11);
    std::string mixed;
    while (mixed.size() < 20000) {
        if (rng() % 50 == 0) mixed += std::string(300 + rng() % 700, char('a' + rng() % 26));  // longer than a read
        for (size_t n = 1 + rng() % 12; n > 0; --n) mixed += char((rng() % 2 ? 'a' : 'A') + rng() % 26);
        for (size_t n = 1 + rng() % 3; n > 0; --n) mixed += " ,.\n\0-7\xe9"[rng() % 8];
    }
    out.push_back(mixed);
    return out;
}

// For Unicode words: code points of two to four bytes, marks inside a word
// and alone after a separator, separators beyond ASCII, invalid and cut
// sequences, a long run with no separator; and a longer text of these.
std::vector<std::string> wide_texts() {
    std::vector<std::string> out{
        "",
        "\xd0\xb6",
        "Привет мир, ёлка е\xcc\x88лка",
        "σίσυφος\xc2\xa0ΣΊΣΥΦΟΣ\xe3\x80\x80漢字、かな 𝐀😀",
        "x \xcc\x81\xcc\x81" "abc a\xcc\x81\xcc\x82\xcc\x83" "b",
        "bad\xff byte \xc3 cut\xc3 \xe2\x82 end \xed\xa0\x80 \x80\x80\x80\x80z \xf0\x9f",
        std::string(300, 'a') + "\xd0\xb6" + std::string(200, 'b'),
    };
    static const char *const pieces[] = {"ёлка", "ЁЛКА", "е\xcc\x88", "\xcc\x81", "naïve", "漢字", "𝐀", " ",
                                         "\xc2\xa0", "\xff", "\xe2\x82", ", ", "\n", "abc"};
    std::mt19937 rng(5);
    std::string mixed;
    while (mixed.size() < 20000) mixed += pieces[rng() % (sizeof pieces / sizeof pieces[0])];
    out.push_back(mixed);
    return out;
}

constexpr size_t BLOCK_SIZES[] = {1, 2, 3, 5, 64};
// How blocks are taken: whole (next), or in pieces of these many bytes
// (next_pieces; a pipe's blocks come whole either way).
constexpr size_t PIECES[] = {0, 1, 2, 7, block_feed::PIECE};

enum class source { file, file_read_from_an_offset, pipe, nonblocking_pipe };
constexpr source SOURCES[] = {source::file, source::file_read_from_an_offset, source::pipe,
                              source::nonblocking_pipe};
const char *name(source s) {
    switch (s) {
    case source::file: return "file";
    case source::file_read_from_an_offset: return "file read from an offset";
    case source::pipe: return "pipe";
    case source::nonblocking_pipe: return "non-blocking pipe";
    }
    return "?";
}
bool regular(source s) { return s == source::file || s == source::file_read_from_an_offset; }

// The blocks of text put together have its words, in order, however the
// blocks fall; each one that comes is a map request with text in it (but
// for Unicode words read where they lie: a block with no separator holds
// nothing); every byte is read once; and once the end is told, it is told
// again.
TEST(BlockFeed, BlocksTogetherHoldTheWordsOfTheText) {
    for (bool wide : {false, true}) {
    for (const std::string &text : wide ? wide_texts() : texts()) {
        const Words expected = wide ? wide_words(text) : words(text);
        for (size_t block : BLOCK_SIZES) {
            for (source kind : SOURCES) {
                for (size_t piece : PIECES) {
                    if (!regular(kind) && piece != 0 && piece != block_feed::PIECE) continue;
                    SCOPED_TRACE(::testing::Message() << (wide ? "Unicode, " : "") << name(kind) << ", block "
                                                      << block << ", pieces " << piece
                                                      << ", text '" << text.substr(0, 60) << "' (" << text.size()
                                                      << " bytes)");
                    std::optional<blocks::pipe_source> pipe;
                    int fd = -1;
                    if (regular(kind)) {
                        fd = blocks::regular_file(text, kind == source::file ? "" : "Skipped ab");
                    } else {
                        pipe.emplace(text, 7, kind == source::nonblocking_pipe);
                        fd = pipe->fd();
                    }
                    ASSERT_GE(fd, 0);
                    block_feed feed(fd, block, false, wide);
                    if (piece) feed.set_piece(piece);
                    // A file that tells a size of 0 is read as a pipe is: it
                    // may hold more (the kernel's, in /proc).
                    bool told_empty = kind == source::file && text.empty();
                    EXPECT_EQ(feed.readers(8) > 1, regular(kind) && !told_empty);
                    EXPECT_EQ(feed.size(), regular(kind) ? text.size() : 0);
                    blocks::read_result r = blocks::read_blocks(feed, blocks::block_limit(text), piece != 0);
                    EXPECT_EQ(r.end, 0);
                    EXPECT_TRUE(r.tags_ok);
                    EXPECT_TRUE(r.payloads_ok || (wide && regular(kind)));
                    EXPECT_TRUE(r.pieces_ok);
                    EXPECT_EQ(words(r.payloads, wide), expected);
                    EXPECT_EQ(feed.bytes_read(), text.size());
                    EXPECT_FALSE(feed.shrank());
                    text_buffer again;
                    EXPECT_EQ(feed.next(again), 0);
                    if (!regular(kind)) {
                        // Read in turn, a block ends on a non-letter: the letters
                        // after its last one wait for the next block.
                        for (size_t i = 0; i + 1 < r.payloads.size(); ++i) {
                            unsigned char last = r.payloads[i].back();
                            EXPECT_FALSE(is_letter(last)) << "block " << i << " '" << r.payloads[i] << "'";
                        }
                    }
                    if (regular(kind)) close(fd);
                }
            }
        }
    }
    }
}

// Readers side by side claim the blocks of a file in whatever order they
// come to them: together they read each word once.
TEST(BlockFeed, ThreadsReadingAFileAtOnceReadEachWordOnce) {
    for (bool wide : {false, true}) {
    for (const std::string &text : wide ? wide_texts() : texts()) {
        Words expected = wide ? wide_words(text) : words(text);
        std::sort(expected.begin(), expected.end());
        for (size_t block : BLOCK_SIZES) {
            for (size_t piece : {size_t(0), size_t(3)}) {
                SCOPED_TRACE(::testing::Message() << (wide ? "Unicode, " : "") << "block " << block << ", pieces "
                                                  << piece << ", text '" << text.substr(0, 60) << "' ("
                                                  << text.size() << " bytes)");
                int fd = blocks::regular_file(text);
                ASSERT_GE(fd, 0);
                block_feed feed(fd, block, false, wide);
                if (piece) feed.set_piece(piece);
                constexpr size_t READERS = 4;
                blocks::read_result got[READERS];
                std::vector<std::thread> readers;
                for (size_t i = 0; i < READERS; ++i) {
                    readers.emplace_back(
                        [&, i] { got[i] = blocks::read_blocks(feed, blocks::block_limit(text), piece != 0); });
                }
                for (std::thread &t : readers) t.join();
                Words all;
                for (const blocks::read_result &r : got) {
                    EXPECT_EQ(r.end, 0);
                    EXPECT_TRUE(r.payloads_ok || wide);
                    for (std::string &w : words(r.payloads, wide)) all.push_back(std::move(w));
                }
                std::sort(all.begin(), all.end());
                EXPECT_EQ(all, expected);
                EXPECT_EQ(feed.bytes_read(), text.size());
                close(fd);
            }
        }
    }
    }
}

// A file is read as long as it was when the feed was made: one that has
// shrunk since fails the read, and says so, wherever the cut falls.
TEST(BlockFeed, AFileThatShrankFailsTheRead) {
    for (bool wide : {false, true}) {
    for (const std::string &text : wide ? wide_texts() : texts()) {
        if (text.empty()) continue;
        for (size_t block : BLOCK_SIZES) {
            for (size_t left : {size_t(0), text.size() / 2, text.size() - 1}) {
                for (size_t piece : {size_t(0), size_t(3)}) {
                    SCOPED_TRACE(::testing::Message() << (wide ? "Unicode, " : "") << "block " << block
                                                      << ", pieces " << piece << ", cut to " << left << " of text '"
                                                      << text.substr(0, 60) << "' (" << text.size() << " bytes)");
                    int fd = blocks::regular_file(text);
                    ASSERT_GE(fd, 0);
                    block_feed feed(fd, block, false, wide);
                    if (piece) feed.set_piece(piece);
                    ASSERT_EQ(ftruncate(fd, off_t(left)), 0);
                    errno = 0;
                    blocks::read_result r = blocks::read_blocks(feed, blocks::block_limit(text), piece != 0);
                    EXPECT_EQ(r.end, -2);
                    EXPECT_EQ(errno, ENODATA);
                    EXPECT_TRUE(feed.shrank());
                    close(fd);
                }
            }
        }
    }
    }
}

// A walk gives the same files in the same order in any locale: depth
// first, names in byte order at each level, hidden entries, links met
// inside a folder and anything but files and folders passed over; names
// given are followed, and given back as they are, "-" and missing ones too.
TEST(InputWalk, ByteOrderDepthFirstWithoutHiddenEntriesOrLinks) {
    char stem[] = "/tmp/input_walk_XXXXXX";
    ASSERT_NE(mkdtemp(stem), nullptr);
    std::string root = std::string(stem) + "/t";
    auto touch = [&](const std::string &name) { std::ofstream(root + "/" + name) << "x"; };
    for (const char *d : {"", "/Z", "/Z/in", "/.hid", "/a"}) ASSERT_EQ(mkdir((root + d).c_str(), 0755), 0);
    for (const char *f : {"a0", "B", "_x", "\xc3\xa9", "Z/in/deep", "Z/b", "Z/A", ".dot", ".hid/f", "a/z"}) touch(f);
    ASSERT_EQ(symlink("B", (root + "/link").c_str()), 0);
    ASSERT_EQ(symlink("..", (root + "/Z/up").c_str()), 0);
    ASSERT_EQ(mkfifo((root + "/fifo").c_str(), 0600), 0);
    ASSERT_EQ(symlink(root.c_str(), (std::string(stem) + "/named").c_str()), 0);

    input_walk walk({std::string(stem) + "/named", "-", root + "/B", root + "/none"});
    std::vector<std::string> got;
    std::string path;
    bool given = false;
    for (input_walk::got g; (g = walk.next(path, given)) != input_walk::got::end;) {
        ASSERT_EQ(g, input_walk::got::input) << path;
        got.push_back((given ? "given " : "") + path);
    }
    std::string n = std::string(stem) + "/named/";
    std::vector<std::string> expected{n + "B",      n + "Z/A",      n + "Z/b", n + "Z/in/deep", n + "_x", n + "a/z",
                                      n + "a0",     n + "\xc3\xa9", "given -", "given " + root + "/B",
                                      "given " + root + "/none"};
    EXPECT_EQ(got, expected);
    EXPECT_EQ(std::system(("rm -rf '" + std::string(stem) + "'").c_str()), 0);
}

}  // namespace
