// foreman_feed: where a streamed count takes its blocks from: one input
// read a block at a time, and the inputs of a run walked in order.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "foreman_input.h"
#include "foreman_unicode.h"
#include "foreman_unpack.h"
#include "text_buffer.h"

// The names in a --files0-from list (- : standard input), each ended by a
// zero byte (the last may go without), after names; false (said) when the
// list cannot be read or holds an empty name.
bool read_input_list(const char *list, std::vector<std::string> &names);

// Where a streamed count takes its blocks from.
class block_source {
public:
    virtual ~block_source() = default;
    // Fills request with the next block, raw, as a map request (tag and
    // text): 1, or 0 at the end of the input; -1 when memory ran out, -2
    // when reading failed (errno set), -3 when an input could not be opened
    // (reported already). Safe from several threads.
    virtual int next(text_buffer &request) = 0;
    // The next block's text, as next() reads it, handed to take in pieces
    // that each end where a word ends (at a non-letter, or the block's end),
    // so that each can be cleaned alone; false from take is memory that ran
    // out (-1). read gets the input bytes the block stands for (here, the
    // size of its text). Returns as next() does; here, one piece: the block
    // whole.
    using piece_sink = std::function<bool(std::string_view)>;
    virtual int next_pieces(const piece_sink &take, uint64_t &read);
    // How many threads should read at once, for jobs request threads.
    virtual size_t readers(size_t jobs) = 0;
    // Whether each request thread should read its own blocks, just before
    // it cleans them, into a buffer of its own: a regular file read where
    // each block lies. A block read into a buffer still in the core's cache
    // costs the kernel a third of one read into a buffer handed over from
    // a reader thread, and is cleaned from the cache.
    virtual bool read_by_senders() const { return false; }
    // Whether a read that failed (-2) is told by the run's end, input by
    // input, so that the stream need not say it too.
    virtual bool tells_failed_reads() const { return false; }
};

// The input of a streaming run, read from a descriptor a block at a time.
// No word is ever cut. A regular file is read side by side: block k is its
// bytes from k * block on, with the words that start there (a word that
// runs in from before is the block before's, which reads on to its end);
// the file is read as long as it was when the feed was made (a file that
// shrinks meanwhile fails the read). Anything else (a pipe) is read in
// turn: each block ends on a non-letter, and the letters after its last
// one wait for the next block. A word longer than a block makes its block
// longer. With unpack, a compressed input or a tar archive (told by its
// first bytes) is read in turn as the text it holds (text_reader).
//
// With wide, words are Unicode words, and a block is cut only just past a
// whole separator: read in turn, after the last one it holds
// (unicode::safe_cut); read where it lies, block k holds the text from
// just past the first whole separator that begins in its bytes
// (unicode::first_break) to the same point of the next block that has one,
// or the end: a block with no separator holds nothing, and the nearest
// block before it that has one reads on through it.
class block_feed : public block_source {
public:
    block_feed(int fd, size_t block, bool unpack = false, bool wide = false);
    int next(text_buffer &request) override;
    // A regular file, as it is, with a few; anything else, with one.
    size_t readers(size_t jobs) override { return side_by_side() ? side_by_side_readers(jobs) : 1; }
    bool read_by_senders() const override { return side_by_side(); }
    // A regular file as it is: pieces of about PIECE bytes, read into a
    // buffer of the thread's own, which stays in the core's first-level
    // cache while its piece is cleaned (streaming 1 GB with 14 workers, the
    // kernel's copy cost 11% of foreman's CPU in 1 MiB reads, 8-10% in
    // 64 KiB pieces, 3.5% in 16 KiB and 4.3% in 8 KiB).
    int next_pieces(const piece_sink &take, uint64_t &read) override;
    static constexpr size_t PIECE = 16 << 10;
    // Pieces of n bytes in place of PIECE (tests cut blocks into many).
    void set_piece(size_t n) { piece_ = std::max<size_t>(n, 1); }
    // Read by several threads at once: a regular file, as it is.
    bool side_by_side() const { return size_ >= 0; }
    // How many threads read a file side by side: more only made them wait
    // on each other (measured on 1 GB with 14 request threads).
    static size_t side_by_side_readers(size_t jobs) { return std::clamp<size_t>(jobs / 4, 1, 4); }
    // A regular file's size from where it is read; 0 for anything else.
    uint64_t size() const { return size_ > 0 ? uint64_t(size_) : 0; }
    // The text read (of a tar archive, its members' content alone).
    uint64_t bytes_read() const {
        uint64_t read = read_.load(), breaks = text_ ? text_->breaks() : 0;
        return read > breaks ? read - breaks : 0;  // a break may be told before what holds it
    }
    // The input's own bytes read: bytes_read() unless it is unpacked.
    uint64_t bytes_in() const { return size_ >= 0 ? read_.load() : in_.load(); }
    // Whether a regular file ended before the size it had when the feed
    // was made: a changed input, which next() failed as unreadable.
    bool shrank() const { return shrank_.load(); }
    // Why the last read failed when the content was at fault (corrupt or
    // cut short); empty otherwise.
    std::string error() const;
    // Whether the input turned out to be packed or an archive (once read).
    bool unpacked() const { return text_ && (text_->found() != packing::none || text_->tar()); }

private:
    int next_at(uint64_t k, text_buffer &request);
    int pieces_at(uint64_t k, const piece_sink &take, uint64_t &read);
    // Reads the letters from at on, up to the first non-letter or the end
    // of the file, handing them to add (false: memory ran out): 0, or -1
    // (memory) or -2 (reading failed, or the file shrank).
    template <typename Add>
    int read_on(uint64_t at, Add add);
    // Block k of Unicode words read where it lies, in pieces each cut just
    // past its last whole separator.
    int wide_pieces_at(uint64_t k, const piece_sink &take, uint64_t &read);
    // Where block k's Unicode words begin, into start (from base_): 0 for
    // the first, the size past the last, NONE when none begins in it; 0, or
    // -2 when reading failed or the file shrank.
    static constexpr uint64_t NONE = UINT64_MAX;
    int wide_start(uint64_t k, uint64_t &start);
    // Where n bytes of text read from a word's start or a separator's end
    // may be cut so that no word is: past its last non-letter (with wide,
    // its last whole separator); 0 when it has none. The first known bytes
    // hold none (what an earlier look left uncut): they are not looked at
    // again, so that a long word is read once, not once a piece.
    size_t cut_point(const char *text, size_t n, size_t known) const;
    int next_in_turn(text_buffer &request);
    int shrunk();  // notes a file that shrank; -2, errno ENODATA
    int fd_;
    bool wide_;
    bool write_only_ = false;  // open for writing only: every read fails
    std::unique_ptr<byte_reader> reader_;  // what is read in turn
    text_reader *text_ = nullptr;          // reader_, when it may unpack
    std::atomic<uint64_t> in_{0};          // read in turn from fd_
    size_t block_;
    size_t piece_ = PIECE;
    off_t base_ = 0;                    // where a regular file is read from
    int64_t size_ = -1;                 // its size from there; -1: read in turn
    std::atomic<uint64_t> claimed_{0};  // blocks of a regular file handed out
    mutable std::mutex m_;              // for reading in turn
    std::string carry_;  // the start of a word that the last block cut
    bool eof_ = false;
    std::atomic<uint64_t> read_{0};
    std::atomic<bool> shrank_{false};
};

// The inputs of a run named with --input or --files0-from, in the order
// given: "-" (standard input), a regular file or FIFO, or a folder, walked
// depth first in byte order of the names at each level. Inside a folder,
// hidden entries (a name that starts with '.'), symbolic links and anything
// but regular files and folders are passed over; a name given is followed
// if it is a link.
class input_walk {
public:
    explicit input_walk(std::vector<std::string> names) : names_(std::move(names)) {}
    enum class got { input, unreadable, end };
    // The next input into path: got::input; got::unreadable for a folder
    // that could not be listed (reported, with tell_unreadable); got::end
    // once all are given. given tells whether path was named as it is
    // (follow it if it is a link) or found inside a folder (do not).
    got next(std::string &path, bool &given);
    // The size of the input next() gave last, as it was then; -1 when it is
    // not a regular file (standard input, a FIFO) or could not be looked at.
    int64_t size() const { return size_; }

private:
    struct entry {
        std::string name;
        bool folder;
        int64_t size;
    };
    struct level {
        std::string path;  // the folder's, ending in '/'
        std::vector<entry> entries;
        size_t at = 0;
    };
    bool enter(const std::string &folder, bool given);  // false: reported
    std::vector<std::string> names_;
    size_t at_ = 0;
    std::vector<level> levels_;
    int64_t size_ = -1;
};

// How far a run over several inputs is, for the progress line and --stats.
struct input_tally {
    uint64_t inputs = 0;    // found by the walk
    uint64_t done = 0;      // read to their end
    uint64_t unpacked = 0;  // of those, compressed or archives
    uint64_t bytes_in = 0;  // the inputs' own bytes read, as stored
    uint64_t bytes_in_total = 0;  // their sizes; 0 when not all are known
    uint64_t bytes_out = 0;       // the text read, unpacked
};

// The inputs of an input_walk, each with a block_feed of its own that may
// unpack it, so that no word runs from the end of one input into the next.
// The walk is made first, to know how many there are. Several threads may
// read a regular file side by side; an input read in turn (a pipe, or one
// unpacked) is read by one thread at a time, while the others open the
// next, so that files are unpacked side by side. An input that cannot be
// opened is named (tell_unreadable); it fails the run, or, when
// skip_unreadable, is counted in skipped() and passed over.
class input_feed : public block_source {
public:
    // wide: as block_feed takes it.
    input_feed(input_walk walk, size_t block, bool skip_unreadable, bool wide = false);
    int next(text_buffer &request) override;
    // Each input's blocks as its feed gives them: a regular file as it is
    // in pieces, anything else whole.
    int next_pieces(const piece_sink &take, uint64_t &read) override;
    bool read_by_senders() const override { return read_by_senders_; }
    bool tells_failed_reads() const override { return true; }
    // Enough to unpack several inputs side by side; of them, no more read
    // regular files longer than a block as they are at once than would read
    // one file.
    size_t readers(size_t jobs) override {
        std::lock_guard<std::mutex> lock(m_);
        side_by_side_cap_ = block_feed::side_by_side_readers(jobs);
        return std::clamp<size_t>(jobs / 2, 1, 8);
    }
    uint64_t bytes_read() const { return tally().bytes_out; }
    input_tally tally() const;
    size_t inputs() const;  // opened, empty ones too
    size_t skipped() const;
    // The input that failed the run, and how: could not be opened (said
    // already), could not be read to its end, or shrank while it was read;
    // why(), when its content was at fault (corrupt or cut short).
    const std::string &failed() const { return failed_; }
    bool open_failed() const { return open_failed_; }
    bool shrank() const { return shrank_; }
    const std::string &why() const { return why_; }

private:
    struct item {
        std::string path;
        bool given;       // named as it is, not found in a folder
        bool unreadable;  // a folder that could not be listed (said)
    };
    struct open_one;
    int next_pieces(const piece_sink &take, uint64_t &read, text_buffer *whole);
    // Opens the next input into open_ (the lock let go meanwhile): 1; 0
    // when none is left; -3 when one could not be opened and is not skipped.
    int open_next(std::unique_lock<std::mutex> &lock);
    // The run's reading ends with got (< 0) and err, under m_, unless it
    // ended already; what it ended with.
    int end_with(int got, int err);
    size_t block_;
    bool skip_;
    bool wide_;
    std::vector<item> items_;
    size_t at_ = 0;
    uint64_t bytes_in_total_ = 0;
    mutable std::mutex m_;
    std::condition_variable released_;  // an input read in turn is free again
    std::vector<std::shared_ptr<open_one>> open_;
    size_t side_by_side_cap_ = 4;
    size_t side_by_side_reading_ = 0;  // threads reading a regular file as it is
    size_t opening_ = 0;               // threads opening an input
    bool read_by_senders_ = false;
    int ended_ = 1;  // once a read failed, its result for every caller
    int ended_errno_ = 0;
    std::atomic<uint64_t> done_bytes_{0};  // of the inputs no longer read
    std::atomic<uint64_t> done_in_{0};
    std::atomic<uint64_t> done_{0};
    std::atomic<uint64_t> unpacked_{0};
    size_t opened_ = 0;
    size_t skipped_ = 0;
    std::string failed_;
    std::string why_;
    bool open_failed_ = false;
    bool shrank_ = false;
};
