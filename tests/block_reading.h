// Inputs for a block_feed, as foreman meets them (a regular file, a pipe),
// and a reader that takes its blocks to the end. Shared by the unit tests
// and the fuzz target, so it reports through return values, not GoogleTest.
#pragma once

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "foreman_feed.h"
#include "words.h"

namespace blocks {

// Writes all of text to fd; false on failure.
inline bool write_whole(int fd, std::string_view text) {
    while (!text.empty()) {
        ssize_t n = write(fd, text.data(), text.size());
        if (n <= 0) return false;
        text.remove_prefix(size_t(n));
    }
    return true;
}

// A descriptor of a regular file (a memfd) holding skipped and then text,
// standing after skipped, as standard input stands when some of it was read
// already; -1 on failure.
inline int regular_file(std::string_view text, std::string_view skipped = {}) {
    int fd = memfd_create("block-feed", MFD_CLOEXEC);
    if (fd < 0) return -1;
    if (!write_whole(fd, skipped) || !write_whole(fd, text) || lseek(fd, off_t(skipped.size()), SEEK_SET) < 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// The reading end of a pipe that a thread of its own writes text into, a
// few bytes at a time (piece sizes cycling from 1 to max_piece), so that
// reads come back short; then it closes its end. The thread cannot block
// for good: closing the reading end (the destructor does) fails its
// writes. nonblocking leaves the reading end non-blocking, as a descriptor
// handed down by another program may be.
class pipe_source {
public:
    pipe_source(std::string text, size_t max_piece, bool nonblocking) : text_(std::move(text)) {
        int fds[2];
        if (pipe2(fds, O_CLOEXEC) != 0) return;
        if (nonblocking) fcntl(fds[0], F_SETFL, fcntl(fds[0], F_GETFL) | O_NONBLOCK);
        read_end_ = fds[0];
        int write_end = fds[1];
        max_piece = std::max<size_t>(max_piece, 1);
        writer_ = std::thread([this, write_end, max_piece] {
            // A write after the reader has gone fails with EPIPE instead of
            // ending the process.
            sigset_t pipe_signal;
            sigemptyset(&pipe_signal);
            sigaddset(&pipe_signal, SIGPIPE);
            pthread_sigmask(SIG_BLOCK, &pipe_signal, nullptr);
            std::string_view rest = text_;
            for (size_t piece = 1; !rest.empty(); piece = piece % max_piece + 1) {
                size_t n = std::min(piece, rest.size());
                if (!write_whole(write_end, rest.substr(0, n))) break;
                rest.remove_prefix(n);
            }
            close(write_end);
        });
    }
    pipe_source(const pipe_source &) = delete;
    pipe_source &operator=(const pipe_source &) = delete;
    ~pipe_source() {
        if (read_end_ >= 0) close(read_end_);
        if (writer_.joinable()) writer_.join();
    }
    // -1 when the pipe could not be made.
    int fd() const { return read_end_; }

private:
    std::string text_;
    int read_end_ = -1;
    std::thread writer_;
};

// The Unicode words of text as foreman spells them, in order; none when
// the cleaner ran out of memory.
inline std::optional<std::vector<std::string>> wide_words(std::string_view text) {
    std::string spelled;
    size_t n = 0;
    word_sum sums;
    if (!unicode::clean(text, spelled, n, sums)) return std::nullopt;
    std::vector<std::string> out;
    for (size_t at = 0; at < n;) {
        size_t space = std::min(spelled.find(' ', at), n);
        out.push_back(spelled.substr(at, space - at));
        at = space + 1;
    }
    return out;
}

// What reading a feed to its end gave.
struct read_result {
    std::vector<std::string> payloads;  // each block's text, its tag taken off
    int end = 0;              // what the last next() gave: 0 at the end
    bool tags_ok = true;      // every block began with the map tag
    bool payloads_ok = true;  // no block that came with 1 was empty of text
    bool pieces_ok = true;    // no piece empty, each but a block's last ending on a non-letter
};

// Calls next() until it gives something other than 1, or limit blocks
// came (end is then 1: a feed that never ends). With in_pieces, each block
// is taken with next_pieces (in pieces as long as the feed was told) and
// put together.
inline read_result read_blocks(block_feed &feed, size_t limit, bool in_pieces = false) {
    read_result r;
    text_buffer request;
    for (size_t i = 0; i < limit; ++i) {
        if (in_pieces) {
            std::string block;
            bool ended = true;  // the piece before ended on a non-letter
            uint64_t read = 0;
            r.end = feed.next_pieces(
                [&](std::string_view p) {
                    r.pieces_ok = r.pieces_ok && !p.empty() && ended;
                    ended = !p.empty() && !is_letter(p.back());
                    block += p;
                    return true;
                },
                read);
            if (r.end != 1) return r;
            // Pieces drop a word begun before the block, so a block may
            // come with no text.
            r.payloads.push_back(std::move(block));
            continue;
        }
        r.end = feed.next(request);
        if (r.end != 1) return r;
        std::string_view v = request.view();
        r.tags_ok = r.tags_ok && v.size() >= TAG_LENGTH && v.substr(0, TAG_LENGTH) == std::string_view(MAP_TAG, TAG_LENGTH);
        r.payloads_ok = r.payloads_ok && v.size() > TAG_LENGTH;
        r.payloads.emplace_back(v.substr(std::min(v.size(), TAG_LENGTH)));
    }
    r.end = 1;
    return r;
}

// The most blocks a text can make: each takes at least one byte of it.
inline size_t block_limit(std::string_view text) { return text.size() + 2; }

}  // namespace blocks
