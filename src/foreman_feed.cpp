// foreman_feed: one input read a block at a time, and the inputs of a run
// walked in order; see foreman_feed.h.
#include "foreman_feed.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <new>

#include "diag.h"
#include "words.h"

block_feed::block_feed(int fd, size_t block, bool unpack, bool wide)
    : fd_(fd), wide_(wide), block_(std::max<size_t>(block, 1)) {
    // A descriptor open for writing only cannot be read, whatever its size:
    // an empty file so opened is no empty input.
    int flags = fcntl(fd, F_GETFL);
    write_only_ = flags >= 0 && (flags & O_ACCMODE) == O_WRONLY;
    // From where the descriptor stands: standard input may have been read
    // from already.
    struct stat st;
    off_t at = lseek(fd, 0, SEEK_CUR);
    // A file of the kernel's (/proc, /sys) tells a size of 0, or of a page,
    // whatever it holds, and stores nothing: read to its end, as a pipe is.
    // So is any other small file with nothing stored, at no cost.
    constexpr uint64_t SMALL = 64 << 10;
    auto sized = [&] {
        return st.st_size > 0 && (st.st_blocks > 0 || uint64_t(st.st_size) > std::max<uint64_t>(block_, SMALL));
    };
    if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && at >= 0 && sized()) {
        base_ = at;
        size_ = std::max<int64_t>(0, int64_t(st.st_size) - at);
        if (unpack && size_ >= 0) {
            char head[HEAD_SIZE];
            ssize_t n = read_at(fd, head, sizeof head, at);
            if (n > 0 && packed(std::string_view(head, size_t(n)))) size_ = -1;
        }
    }
    if (size_ >= 0) return;
    auto raw = std::make_unique<fd_reader>(fd, &in_);
    if (unpack) {
        auto text = std::make_unique<text_reader>(std::move(raw));
        text_ = text.get();
        reader_ = std::move(text);
    } else {
        reader_ = std::move(raw);
    }
}

std::string block_feed::error() const {
    std::lock_guard<std::mutex> lock(m_);
    return reader_ ? reader_->error() : std::string();
}

int block_feed::next(text_buffer &req) {
    if (write_only_) {
        errno = EBADF;
        return -2;
    }
    if (size_ >= 0) return next_at(claimed_.fetch_add(1), req);
    std::lock_guard<std::mutex> lock(m_);
    return next_in_turn(req);
}

template <typename Add>
int block_feed::read_on(uint64_t at, Add add) {
    for (;;) {
        char more[256];
        ssize_t m = read_at(fd_, more, sizeof more, base_ + off_t(at));
        if (m < 0) return -2;
        if (m == 0 && at < uint64_t(size_)) return shrunk();
        size_t letters = 0;
        while (letters < size_t(m) && is_letter(more[letters])) ++letters;
        if (!add(std::string_view(more, letters))) return -1;
        if (letters < size_t(m) || m == 0) return 0;
        at += uint64_t(m);
    }
}

int block_feed::next_at(uint64_t k, text_buffer &req) {
    req.truncate(0);
    if (wide_) {
        if (!req.append({MAP_TAG, TAG_LENGTH})) return -1;
        uint64_t read;
        return wide_pieces_at(k, [&](std::string_view piece) { return req.append(piece); }, read);
    }
    if (k > uint64_t(size_) / block_) return 0;
    uint64_t start = k * block_;
    if (start >= uint64_t(size_)) return 0;
    uint64_t stop = std::min<uint64_t>(start + block_, uint64_t(size_));
    // The byte before the block comes too: a word that runs into the block
    // from there is the block before's, which reads on to its end.
    uint64_t from = start > 0 ? start - 1 : 0;
    size_t want = size_t(stop - from);
    if (!req.reserve(TAG_LENGTH + want) || !req.append({MAP_TAG, TAG_LENGTH})) return -1;
    ssize_t n = read_at(fd_, req.data() + TAG_LENGTH, want, base_ + off_t(from));
    if (n < 0) return -2;
    if (size_t(n) < want) return shrunk();
    req.resize(TAG_LENGTH + size_t(n));
    read_ += std::min<uint64_t>(uint64_t(n), stop - start);
    char *text = req.data() + TAG_LENGTH;
    size_t len = size_t(n);
    if (start > 0 && len > 0) {
        // Blanked, not moved: cleaning drops non-letters anyway.
        bool inside = is_letter(text[0]);
        text[0] = ' ';
        for (size_t i = 1; inside && i < len && is_letter(text[i]); ++i) text[i] = ' ';
    }
    // A word that the block's end cuts is read on to its end.
    if (len == want && stop < uint64_t(size_) && is_letter(text[len - 1])) {
        int got = read_on(stop, [&](std::string_view letters) { return req.append(letters); });
        if (got < 0) return got;
    }
    return 1;
}

int block_source::next_pieces(const piece_sink &take, uint64_t &read) {
    thread_local text_buffer block;
    read = 0;
    int got = next(block);
    if (got <= 0) return got;
    std::string_view text = block.view().substr(TAG_LENGTH);
    read = text.size();
    return take(text) ? 1 : -1;
}

int block_feed::next_pieces(const piece_sink &take, uint64_t &read) {
    read = 0;
    if (!side_by_side()) return block_source::next_pieces(take, read);
    if (write_only_) {
        errno = EBADF;
        return -2;
    }
    try {
        uint64_t k = claimed_.fetch_add(1);
        return wide_ ? wide_pieces_at(k, take, read) : pieces_at(k, take, read);
    } catch (const std::bad_alloc &) {  // the piece buffer
        return -1;
    }
}

int block_feed::wide_start(uint64_t k, uint64_t &start) {
    const uint64_t size = uint64_t(size_), from = k * block_;
    if (k == 0 || from >= size) {
        start = k == 0 ? 0 : size;
        return 0;
    }
    const uint64_t limit = from + std::min<uint64_t>(block_, size - from);
    // A little first, more each time: a break is most often a few bytes in.
    thread_local std::string buf;
    bool skipping = true;
    for (uint64_t at = from, step = 512;; step = std::min<uint64_t>(2 * step, 64 << 10)) {
        size_t want = size_t(std::min<uint64_t>(step, size - at));
        if (buf.size() < want) buf.resize(want);
        ssize_t n = read_at(fd_, buf.data(), want, base_ + off_t(at));
        if (n < 0) return -2;
        if (size_t(n) < want) return shrunk();
        size_t resume = 0;
        long b = unicode::first_break(buf.data(), want, size_t(limit - at), at + want == size, skipping, resume);
        if (b != unicode::MORE) {
            start = b == unicode::NO_BREAK ? NONE : at + uint64_t(b);
            return 0;
        }
        at += resume;  // a code point cut by the buffer's end, read again
    }
}

// From the block's break to the next block's that has one (or the end);
// the bytes each block stands for are its own, whatever it holds.
int block_feed::wide_pieces_at(uint64_t k, const piece_sink &take, uint64_t &read) {
    const uint64_t size = uint64_t(size_);
    if (k > size / block_ || k * block_ >= size) return 0;
    uint64_t from, to = NONE;
    if (wide_start(k, from) < 0) return -2;
    uint64_t own = std::min<uint64_t>(block_, size - k * block_);
    read_ += own;
    read = own;
    if (from == NONE) return 1;
    for (uint64_t j = k + 1; to == NONE; ++j) {
        if (wide_start(j, to) < 0) return -2;
    }
    thread_local std::string buf;
    size_t carry = 0;  // after the last whole separator, waiting
    for (uint64_t at = from; at < to;) {
        size_t want = size_t(std::min<uint64_t>(piece_, to - at));
        if (buf.size() < carry + want) buf.resize(carry + want);
        ssize_t n = read_at(fd_, buf.data() + carry, want, base_ + off_t(at));
        if (n < 0) return -2;
        if (size_t(n) < want) return shrunk();
        at += want;
        size_t len = carry + want;
        size_t cut = at == to ? len : cut_point(buf.data(), len, carry);
        if (cut > 0 && !take(std::string_view(buf.data(), cut))) return -1;
        carry = len - cut;
        std::memmove(buf.data(), buf.data() + cut, carry);
    }
    // A word much longer than a piece is not kept for the rest of the run.
    if (buf.size() > 4 * piece_) std::string().swap(buf);
    return 1;
}

// As next_at, with the same bounds: the byte before the block tells
// whether the block's first letters end a word begun before it (skipped),
// and a word that the block's end cuts is read on to its end. Each piece
// is cut after its last non-letter; the letters after it wait in front of
// the next piece's bytes.
int block_feed::pieces_at(uint64_t k, const piece_sink &take, uint64_t &read) {
    if (k > uint64_t(size_) / block_) return 0;
    uint64_t start = k * block_;
    if (start >= uint64_t(size_)) return 0;
    uint64_t stop = std::min<uint64_t>(start + block_, uint64_t(size_));
    thread_local std::string buf;
    size_t carry = 0;              // letters at buf's start, waiting
    bool skipping = start > 0;     // in the letters of a word begun before the block
    bool first = start > 0;        // the byte before the block is still to come
    for (uint64_t at = first ? start - 1 : start; at < stop;) {
        size_t want = size_t(std::min<uint64_t>(piece_, stop - at));
        if (buf.size() < carry + want) buf.resize(carry + want);
        ssize_t n = read_at(fd_, buf.data() + carry, want, base_ + off_t(at));
        if (n < 0) return -2;
        if (size_t(n) < want) return shrunk();
        at += uint64_t(n);
        const char *p = buf.data();
        size_t len = carry + size_t(n), begin = 0;
        if (first) {
            skipping = is_letter(p[0]);
            begin = 1;
            first = false;
            read_ += uint64_t(n) - 1;
            read += uint64_t(n) - 1;
        } else {
            read_ += uint64_t(n);
            read += uint64_t(n);
        }
        if (skipping) {
            while (begin < len && is_letter(p[begin])) ++begin;
            skipping = begin == len;
        }
        size_t cut = begin + cut_point(p + begin, len - begin, carry > begin ? carry - begin : 0);
        if (cut > begin && !take(std::string_view(p + begin, cut - begin))) return -1;
        carry = len - std::max(cut, begin);
        std::memmove(buf.data(), p + len - carry, carry);
    }
    // A word that the block's end cuts is read on to its end.
    if (carry > 0 && stop < uint64_t(size_)) {
        int got = read_on(stop, [&](std::string_view letters) {
            buf.resize(std::max(buf.size(), carry + letters.size()));
            std::memcpy(buf.data() + carry, letters.data(), letters.size());
            carry += letters.size();
            return true;
        });
        if (got < 0) return got;
    }
    bool taken = carry == 0 || take(std::string_view(buf.data(), carry));
    // A word much longer than a piece is not kept for the rest of the run.
    if (buf.size() > 4 * piece_) std::string().swap(buf);
    return taken ? 1 : -1;
}

int block_feed::shrunk() {
    shrank_ = true;
    errno = ENODATA;
    return -2;
}

size_t block_feed::cut_point(const char *text, size_t n, size_t known) const {
    if (wide_) return unicode::safe_cut(text, n, known);
    size_t cut = n;
    while (cut > known && is_letter(text[cut - 1])) --cut;
    return cut == known ? 0 : cut;
}

int block_feed::next_in_turn(text_buffer &req) {
    req.truncate(0);
    if (eof_ && carry_.empty()) return 0;
    if (!req.append({MAP_TAG, TAG_LENGTH}) || !req.append(carry_)) return -1;
    // What the block holds so far with no place to cut it: the carry, then
    // each full block that had none (so a long word is looked at once).
    size_t known = carry_.size();
    carry_.clear();
    // Read until the block is full, or to the end. A full block that holds
    // no non-letter is one word so far, which grows a block at a time
    // until it ends.
    size_t want = block_;
    for (;;) {
        size_t have = req.size() - TAG_LENGTH;
        if (!eof_ && have < want) {
            if (!req.reserve(TAG_LENGTH + want)) return -1;
            ssize_t n = reader_->read(req.data() + TAG_LENGTH + have, want - have);
            if (n < 0) return -2;
            req.resize(TAG_LENGTH + have + size_t(n));
            read_ += size_t(n);
            if (n == 0) eof_ = true;
            continue;
        }
        if (eof_) break;
        // Full: the letters after the last non-letter may go on in the next
        // block, so they wait for it.
        std::string_view payload = req.view().substr(TAG_LENGTH);
        size_t cut = cut_point(payload.data(), payload.size(), known);
        if (cut > 0) {
            try {
                carry_.assign(payload.substr(cut));
            } catch (const std::bad_alloc &) {
                errno = ENOMEM;
                return -1;
            }
            req.truncate(TAG_LENGTH + cut);
            break;
        }
        known = payload.size();
        want += block_;
    }
    return req.size() > TAG_LENGTH ? 1 : 0;  // 0: the end, and nothing before it
}

bool input_walk::enter(const std::string &folder, bool given) {
    // Not followed inside a folder, even if it became a link since it was
    // listed: no loop, and nothing outside the tree.
    int fd = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | (given ? 0 : O_NOFOLLOW));
    DIR *d = fd >= 0 ? fdopendir(fd) : nullptr;
    if (!d) {
        if (fd >= 0) close(fd);
        tell_unreadable(folder.c_str());
        return false;
    }
    level l;
    l.path = folder;
    if (l.path.back() != '/') l.path += '/';
    int err = 0;
    for (;;) {
        errno = 0;
        dirent *e = readdir(d);
        if (!e) {
            err = errno;
            break;
        }
        if (e->d_name[0] == '.') continue;  // hidden, and . and ..
        struct stat st;
        if (fstatat(dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;  // gone meanwhile
        if (!S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode)) continue;
        l.entries.push_back({e->d_name, S_ISDIR(st.st_mode), S_ISREG(st.st_mode) ? int64_t(st.st_size) : -1});
    }
    closedir(d);
    if (err) {
        errno = err;
        tell_unreadable(folder.c_str());
        return false;
    }
    // std::string compares as unsigned bytes: the same order in any locale.
    std::sort(l.entries.begin(), l.entries.end(), [](const entry &a, const entry &b) { return a.name < b.name; });
    levels_.push_back(std::move(l));
    return true;
}

input_walk::got input_walk::next(std::string &path, bool &given) {
    for (;;) {
        if (!levels_.empty()) {
            level &l = levels_.back();
            if (l.at == l.entries.size()) {
                levels_.pop_back();
                continue;
            }
            const entry &e = l.entries[l.at++];
            path = l.path + e.name;
            given = false;
            size_ = e.size;
            if (!e.folder) return got::input;
            if (!enter(path, false)) return got::unreadable;
            continue;
        }
        if (at_ == names_.size()) return got::end;
        path = names_[at_++];
        given = true;
        struct stat st;
        size_ = -1;
        if (path == "-" || stat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
            if (path != "-" && S_ISREG(st.st_mode)) size_ = int64_t(st.st_size);
            return got::input;
        }
        if (!enter(path, true)) return got::unreadable;
    }
}

// An input open, with its own feed; what it read counts once it is let go.
struct input_feed::open_one {
    open_one(input_feed &owner, FILE *file, std::string name, size_t block)
        : owner(owner), file(file), name(std::move(name)),
          feed(file ? fileno(file) : STDIN_FILENO, block, true, owner.wide_),
          in_turn(!feed.side_by_side()) {}
    ~open_one() {
        owner.done_bytes_ += feed.bytes_read();
        owner.done_in_ += feed.bytes_in();
        owner.done_ += 1;
        if (feed.unpacked()) owner.unpacked_ += 1;
        if (file) std::fclose(file);
    }
    input_feed &owner;
    FILE *file;  // null: standard input, which stays open
    std::string name;
    block_feed feed;
    bool in_turn;       // read by one thread at a time
    bool busy = false;  // being read, when in turn
};

input_feed::input_feed(input_walk walk, size_t block, bool skip_unreadable, bool wide)
    : block_(block), skip_(skip_unreadable), wide_(wide) {
    bool sizes_known = true;
    std::string path;
    bool given = true;
    for (input_walk::got g; (g = walk.next(path, given)) != input_walk::got::end;) {
        items_.push_back({path, given, g == input_walk::got::unreadable});
        if (g == input_walk::got::input && walk.size() >= 0) {
            bytes_in_total_ += uint64_t(walk.size());
        } else if (g == input_walk::got::input) {
            sizes_known = false;
        }
    }
    if (!sizes_known) bytes_in_total_ = 0;
    // Request threads read for themselves when the input is one regular
    // file of a few blocks at least, not packed (as scripts/wordcount gives
    // a file). Reader threads, a few blocks ahead, did better for small
    // files, which they open side by side (10,000 files of 1-10 KB took
    // twice as long read by the request threads), and for packed ones,
    // unpacked in turn (64 .zst files: 9% longer). The peek neither waits
    // for a FIFO's writer nor says anything: what it finds wrong, the real
    // open tells.
    if (items_.size() == 1 && sizes_known && !items_[0].unreadable && bytes_in_total_ / 4 >= block) {
        int fd = open(items_[0].path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | (items_[0].given ? 0 : O_NOFOLLOW));
        struct stat st;
        if (fd >= 0 && fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
            char head[HEAD_SIZE];
            ssize_t n = read_at(fd, head, sizeof head, 0);
            read_by_senders_ = n > 0 && !packed(std::string_view(head, size_t(n)));
        }
        if (fd >= 0) close(fd);
    }
}

int input_feed::open_next(std::unique_lock<std::mutex> &lock) {
    while (at_ < items_.size()) {
        const item it = items_[at_++];
        if (!it.unreadable) {
            // Opened without the lock: a FIFO waits for its writer, and
            // readers open small files side by side.
            ++opening_;
            lock.unlock();
            std::shared_ptr<open_one> one;
            FILE *file = nullptr;
            try {
                if (it.path == "-") {
                    one = std::make_shared<open_one>(*this, nullptr, "standard input", block_);
                } else if ((file = open_input(it.path.c_str(), it.given))) {
                    one = std::make_shared<open_one>(*this, file, it.path, block_);
                }
            } catch (...) {
                if (file) std::fclose(file);
                lock.lock();
                --opening_;
                released_.notify_all();
                throw;
            }
            int err = errno;
            lock.lock();
            --opening_;
            released_.notify_all();
            if (one) {
                open_.push_back(std::move(one));
                ++opened_;
                return 1;
            }
            errno = err;
            tell_unreadable(it.path.c_str());
        }
        if (!skip_) {
            if (failed_.empty()) {  // else another input failed the run first, and is told
                failed_ = it.path;
                open_failed_ = true;
            }
            return -3;
        }
        ++skipped_;
    }
    return 0;
}

int input_feed::end_with(int got, int err) {
    // The first failure stands, whichever reader meets another after it.
    if (ended_ >= 0) {
        ended_ = got;
        ended_errno_ = err;
    }
    errno = ended_errno_;
    return ended_;
}

int input_feed::next(text_buffer &request) {
    request.truncate(0);
    if (!request.append({MAP_TAG, TAG_LENGTH})) return -1;
    uint64_t read = 0;
    return next_pieces([&](std::string_view piece) { return request.append(piece); }, read, &request);
}

int input_feed::next_pieces(const piece_sink &take, uint64_t &read) { return next_pieces(take, read, nullptr); }

int input_feed::next_pieces(const piece_sink &take, uint64_t &read, text_buffer *whole) {
    // The short last blocks of inputs (all of a small file) are gathered
    // into one request until it is a block long: one request per small
    // file would cost a round trip each. A line break goes between them
    // (cleaning, a space), so that no word runs from one input into the
    // next. whole, when given, is the request the pieces go into (as
    // next() takes them), for the line breaks.
    read = 0;
    size_t taken = 0;
    auto gathered = [&] { return taken > 0; };
    auto counted = [&](std::string_view piece) {
        taken += piece.size();
        return take(piece);
    };
    std::unique_lock<std::mutex> lock(m_);
    for (;;) {
        if (ended_ < 0) {
            errno = ended_errno_;
            return ended_;
        }
        std::shared_ptr<open_one> one;
        for (const auto &o : open_) {
            // Request threads that read for themselves clean as they read:
            // as many read side by side as ask. The cap is for readers of
            // one large file, who slow each other down; a file of a block
            // at most is read at once by one (10,000 files of 1-10 KB: 0.89
            // of the time with 14 workers).
            bool room = read_by_senders_ || side_by_side_reading_ < side_by_side_cap_ || o->feed.size() <= block_;
            if (o->in_turn ? !o->busy : room) {
                one = o;
                break;
            }
        }
        // Open inputs are bounded: a reader waits rather than open more
        // than can be read at once.
        if (!one && (at_ == items_.size() || open_.size() > side_by_side_cap_ + 8)) {
            if (gathered()) return 1;
            // The end, unless the last inputs are still being opened: a
            // request thread that reads for itself ends the input with it.
            if (open_.empty() && opening_ == 0) return 0;
            released_.wait(lock);  // the inputs left are being read or opened
            continue;
        }
        if (!one) {
            int got;
            try {
                got = open_next(lock);
            } catch (const std::bad_alloc &) {
                errno = ENOMEM;
                got = -1;
            }
            if (got < 0) return end_with(got, errno);
            continue;  // another reader may have taken it meanwhile
        }
        if (one->in_turn) {
            one->busy = true;
        } else {
            ++side_by_side_reading_;
        }
        lock.unlock();
        int got;
        uint64_t got_read = 0;
        try {
            got = one->feed.next_pieces(counted, got_read);
        } catch (const std::bad_alloc &) {  // unpacking's own buffers
            got = -1;
            errno = ENOMEM;
        }
        int err = errno;
        read += got_read;
        lock.lock();
        if (one->in_turn) {
            one->busy = false;
        } else {
            --side_by_side_reading_;
        }
        released_.notify_all();
        if (got < 0) {
            if (got == -2 && failed_.empty()) {
                failed_ = one->name;
                shrank_ = one->feed.shrank();
                why_ = one->feed.error();
                // A plain read error has no words of the decoder's: the
                // system's are the cause, which no other line tells.
                if (why_.empty() && !shrank_ && err != 0) {
                    why_ = std::string("could not be read to its end: ") + std::strerror(err);
                }
            }
            // One failure ends the run; no one reads on past it.
            return end_with(got, err);
        }
        if (got == 1) {
            // Full once it stands for a block of input (a block in pieces
            // gives a little less text: the end of a word begun before it).
            if (read >= block_) return 1;
            // Room for more: the next input's text goes after a break.
            if (whole && gathered() && !whole->append("\n")) return end_with(-1, ENOMEM);
            continue;
        }
        // This input is all handed out; the next reader opens the next.
        auto at = std::find(open_.begin(), open_.end(), one);
        if (at != open_.end()) open_.erase(at);
    }
}

input_tally input_feed::tally() const {
    std::lock_guard<std::mutex> lock(m_);
    input_tally t;
    t.inputs = items_.size();
    t.done = done_;
    t.unpacked = unpacked_;
    t.bytes_in = done_in_;
    t.bytes_out = done_bytes_;
    for (const auto &o : open_) {
        t.bytes_in += o->feed.bytes_in();
        t.bytes_out += o->feed.bytes_read();
    }
    t.bytes_in_total = bytes_in_total_;
    return t;
}

size_t input_feed::inputs() const {
    std::lock_guard<std::mutex> lock(m_);
    return opened_;
}

size_t input_feed::skipped() const {
    std::lock_guard<std::mutex> lock(m_);
    return skipped_;
}

bool read_input_list(const char *list, std::vector<std::string> &names) {
    bool from_stdin = std::strcmp(list, "-") == 0;
    FILE *f = from_stdin ? stdin : std::fopen(list, "rb");
    if (!f) {
        report_named("foreman", list);
        return false;
    }
    std::string all;
    char buffer[1 << 16];
    for (size_t n; (n = std::fread(buffer, 1, sizeof buffer, f)) > 0;) all.append(buffer, n);
    bool failed = std::ferror(f);
    int err = errno;
    if (!from_stdin) std::fclose(f);
    if (failed) {
        errno = err;
        report_named("foreman", list);
        return false;
    }
    size_t number = 0;
    for (size_t at = 0; at < all.size();) {
        size_t end = std::min(all.find('\0', at), all.size());
        ++number;
        if (end == at) {
            std::fprintf(stderr, "foreman: %s:%zu: invalid zero-length file name\n", list, number);
            return false;
        }
        if (from_stdin && all.compare(at, end - at, "-") == 0) {
            std::fprintf(stderr, "foreman: %s:%zu: the names come from standard input, so - cannot be an input\n", list,
                         number);
            return false;
        }
        names.push_back(all.substr(at, end - at));
        at = end + 1;
    }
    return true;
}
