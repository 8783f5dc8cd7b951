// foreman_input: the input of a run, opened, read and cleaned: the whole
// file at once for the phases, or blocks as they are asked for when streaming.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "foreman_check.h"
#include "text_buffer.h"

// Opens a file for reading: a regular file, or a FIFO (or pipe, as
// <(...) gives), which is waited for until something writes to it.
// Anything else is refused (a directory has no content, and opening some
// devices does something): the path is looked at before it is opened.
// Null with errno set.
FILE *open_input(const char *path);
// Whether path names a FIFO or pipe, which can only be read as it comes.
bool names_a_stream(const char *path);
// Says that the input named name could not be opened or read, and why
// (errno): the one report of it, whichever way the run reads.
void report_unreadable(const char *name);
// Reads count bytes at offset into p; the bytes read (fewer only at the end
// of the file), or -1.
ssize_t read_at(int fd, char *p, size_t count, off_t offset);
// The whole content of file, zero bytes included, or nullopt (reported).
// Always closes the file; a null file is reported as not opened.
std::optional<text_buffer> get_file_content(FILE *file);
// The whole content of the file named name, or nullopt (reported, with
// report_unreadable).
std::optional<text_buffer> load_input(const char *name);

// Lower-case words separated by single spaces: 'Hello, World!! 42' gives
// 'hello world'. clean_text cleans n bytes in place, as cleaned text is never
// longer, and returns the cleaned length.
size_t clean_text(char *text, size_t n);
std::string sanitize_input(std::string text);
// Cleans raw into out as clean_text would (out has room for raw's size and
// 8 bytes more, and is not raw) and adds the words to sums in the same
// pass; returns the cleaned length.
size_t clean_into(std::string_view raw, char *out, word_sum &sums);

// The input of a streaming run, read from a descriptor a block at a time.
// No word is ever cut. A regular file is read side by side: block k is its
// bytes from k * block on, with the words that start there (a word that
// runs in from before is the block before's, which reads on to its end);
// the file is read as long as it was when the feed was made (a file that
// shrinks meanwhile fails the read). Anything else (a pipe) is read in
// turn: each block ends on a non-letter, and the letters after its last
// one wait for the next block. A word longer than a block makes its block
// longer.
class block_feed {
public:
    block_feed(int fd, size_t block);
    // Fills request with the next block, raw, as a map request (tag and
    // text): 1, or 0 at the end of the input; -1 when memory ran out, -2
    // when reading failed (errno set). Safe from several threads.
    int next(text_buffer &request);
    // Whether several threads reading at once read faster (a regular file).
    bool side_by_side() const { return size_ >= 0; }
    // A regular file's size from where it is read; 0 for anything else.
    uint64_t size() const { return size_ > 0 ? uint64_t(size_) : 0; }
    uint64_t bytes_read() const { return read_.load(); }
    // Whether a regular file ended before the size it had when the feed
    // was made: a changed input, which next() failed as unreadable.
    bool shrank() const { return shrank_.load(); }

private:
    int next_at(uint64_t k, text_buffer &request);
    int next_in_turn(text_buffer &request);
    int shrunk();  // notes a file that shrank; -2, errno ENODATA
    int fd_;
    bool write_only_ = false;  // open for writing only: every read fails
    size_t block_;
    off_t base_ = 0;                    // where a regular file is read from
    int64_t size_ = -1;                 // its size from there; -1: read in turn
    std::atomic<uint64_t> claimed_{0};  // blocks of a regular file handed out
    std::mutex m_;                      // for reading in turn
    std::string carry_;  // the start of a word that the last block cut
    bool eof_ = false;
    std::atomic<uint64_t> read_{0};
    std::atomic<bool> shrank_{false};
};
