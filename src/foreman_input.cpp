// foreman_input: the input of a run, opened, read and cleaned: a whole
// file for the phases, or blocks as they are asked for when streaming.
#include "foreman_input.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <new>

#include "diag.h"
#include "fingerprint.h"
#include "threads.h"
#include "words.h"

namespace {

// Waits until something writes to the FIFO open (non-blocking) at fd, or
// opened it and went, then makes reads wait for input. Read before a writer
// came, a FIFO would look empty. Says so after a second of waiting.
bool await_writer(int fd, const char *path) {
    pollfd p{fd, POLLIN, 0};
    int timeout = 1000;
    for (;;) {
        int n = poll(&p, 1, timeout);
        if (n > 0) break;
        if (n < 0 && errno != EINTR) return false;
        if (n == 0) {
            std::fprintf(stderr, "foreman: %s: waiting for something to write to it\n", path);
            timeout = -1;
        }
    }
    int flags = fcntl(fd, F_GETFL);
    return flags >= 0 && fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) == 0;
}

// The most threads that read, or clean, a whole file side by side.
constexpr size_t MAX_SLICES = 16;

}  // namespace

bool names_a_stream(const char *path) {
    struct stat st;
    return stat(path, &st) == 0 && S_ISFIFO(st.st_mode);
}

FILE *open_input(const char *path, bool follow_link) {
    // Looked at first: opening some device nodes has effects of its own.
    struct stat before;
    if ((follow_link ? stat(path, &before) : lstat(path, &before)) != 0) return nullptr;
    if (S_ISLNK(before.st_mode)) {
        errno = ELOOP;
        return nullptr;
    }
    if (S_ISDIR(before.st_mode)) {
        errno = EISDIR;
        return nullptr;
    }
    bool fifo = S_ISFIFO(before.st_mode);
    if (!S_ISREG(before.st_mode) && !fifo) {
        std::fprintf(stderr, "foreman: %s is not a regular file or a pipe\n", path);
        errno = EINVAL;
        return nullptr;
    }
    // Non-blocking, so that a pipe or device swapped in meanwhile cannot
    // hang the open (a FIFO is waited for below, once it is known to be one).
    int fd = open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK | (follow_link ? 0 : O_NOFOLLOW));
    if (fd < 0) return nullptr;
    struct stat st;
    int err = 0;
    if (fstat(fd, &st) != 0) {
        err = errno;
    } else if (st.st_dev != before.st_dev || st.st_ino != before.st_ino ||
               (st.st_mode & S_IFMT) != (before.st_mode & S_IFMT)) {
        std::fprintf(stderr, "foreman: %s was replaced while it was opened\n", path);
        err = EINVAL;
    }
    if (!err && fifo && !await_writer(fd, path)) err = errno;
    if (err) {
        close(fd);
        errno = err;
        return nullptr;
    }
    FILE *file = fdopen(fd, "rb");
    if (!file) close(fd);
    return file;
}

void report_unreadable(const char *name) {
    report("Failed to read file");
    report_named("foreman", name);
}

ssize_t read_at(int fd, char *p, size_t count, off_t offset) {
    size_t done = 0;
    while (done < count) {
        ssize_t n = pread(fd, p + done, count - done, offset + off_t(done));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return -1;
        if (n == 0) break;
        done += size_t(n);
    }
    return ssize_t(done);
}

namespace {

// Reads the first size bytes of fd into p in slices side by side: one
// reader takes the page cache's bytes at a fraction of the rate several do,
// and the pages of the buffer are first touched in parallel too. Returns
// the bytes read before the file ended (size unless it shrank), or -1.
ssize_t read_side_by_side(int fd, char *p, size_t size) {
    constexpr size_t SLICE_MIN = 16 << 20;
    size_t slices = std::clamp<size_t>(std::thread::hardware_concurrency(), 1, MAX_SLICES);
    slices = std::clamp<size_t>(size / SLICE_MIN, 1, slices);
    ssize_t got[MAX_SLICES] = {};
    auto read_slice = [&](size_t k) {
        size_t from = size * k / slices;
        size_t to = size * (k + 1) / slices;
        got[k] = read_at(fd, p + from, to - from, off_t(from));
        if (got[k] >= 0) got[k] += ssize_t(from);
    };
    side_by_side(slices, read_slice);
    // The file ends where the first slice that came up short ends.
    for (size_t k = 0; k < slices; ++k) {
        if (got[k] < 0) return -1;
        if (size_t(got[k]) < size * (k + 1) / slices) return got[k];
    }
    return ssize_t(size);
}

}  // namespace

std::optional<text_buffer> get_file_content(FILE *file) {
    if (!file) {
        report("Failed to open file");
        return std::nullopt;
    }
    text_buffer content;
    size_t expected = 0;
    if (fseeko(file, 0, SEEK_END) == 0) {
        off_t size = ftello(file);
        rewind(file);
        expected = size > 0 ? size_t(size) : 0;
    }
    // Read straight into the buffer, to the end even when the file grew
    // since its size was taken.
    constexpr size_t MORE = 1 << 20;
    bool failed = false;
    if (expected > 0 && !content.resize(expected)) {
        failed = true;
    } else if (expected > 0) {
        ssize_t n = read_side_by_side(fileno(file), content.data(), expected);
        if (n < 0 || fseeko(file, off_t(n), SEEK_SET) != 0) {
            int err = errno;
            std::fclose(file);
            errno = err;
            return std::nullopt;
        }
        content.resize(size_t(n));
    }
    while (!failed) {
        size_t have = content.size();
        size_t want = have < expected ? expected : have + MORE;
        if (!content.resize(want)) {
            failed = true;
            break;
        }
        size_t n = std::fread(content.data() + have, 1, want - have, file);
        content.resize(have + n);
        if (n < want - have) break;
    }
    if (failed && !std::ferror(file)) report("Failed to allocate memory for entire file");
    failed |= bool(std::ferror(file));
    int err = errno;
    std::fclose(file);
    if (failed) {
        errno = err;
        return std::nullopt;
    }
    return content;
}

std::optional<text_buffer> load_input(const char *name) {
    std::optional<text_buffer> content = get_file_content(open_input(name));
    if (!content) report_unreadable(name);
    return content;
}

namespace {

// Cleans n bytes at p in place and returns the cleaned length, a word at a
// time as the word finder gives them. The cleaned text never passes the
// raw text, but a word stored eight bytes at once could reach raw bytes
// not read yet: it is, only where the cleaned text has fallen eight bytes
// behind (soon, in most text), and copied byte by byte before.
size_t clean_in_place(char *p, size_t n) {
    const char *end = p + n;
    char *o = p;
    words::for_each_word(p, end, [&](const char *w, size_t len) __attribute__((always_inline)) {
        if (o != p) *o++ = ' ';  // o is before w: a non-letter came between
        const char *unread = w + len;
        size_t i = words::lower_eights(w, len, o);
        if (i < len) {
            if (o + i + 8 <= unread) {
                uint64_t x = words::load8(w + i, end) | words::CASE_BITS;
                std::memcpy(o + i, &x, 8);
            } else {
                for (; i < len; ++i) o[i] = char(w[i] | 0x20);
            }
        }
        o += len;
    });
    return size_t(o - p);
}

}  // namespace

namespace {

// Cleans n bytes at text in slices side by side (large texts), each slice
// ending on a non-letter so that no word is split, and puts the cleaned
// slices that hold words into pieces; returns how many.
size_t clean_slices(char *text, size_t n, text_piece (&pieces)[MAX_SLICES]) {
    constexpr size_t SLICE_MIN = 4 << 20;
    size_t slices = std::clamp<size_t>(std::thread::hardware_concurrency(), 1, MAX_SLICES);
    slices = std::max<size_t>(1, std::min(slices, n / SLICE_MIN));
    size_t bounds[MAX_SLICES + 1] = {0};
    for (size_t k = 1; k < slices; ++k) {
        size_t at = std::max(bounds[k - 1], n * k / slices);
        while (at < n && is_letter(text[at])) ++at;
        bounds[k] = at;
    }
    bounds[slices] = n;
    size_t lengths[MAX_SLICES] = {};
    // One slice is cleaned on the caller, with no thread.
    side_by_side(slices, [&](size_t k) { lengths[k] = clean_in_place(text + bounds[k], bounds[k + 1] - bounds[k]); });
    size_t count = 0;
    for (size_t k = 0; k < slices; ++k) {
        if (lengths[k] > 0) pieces[count++] = {bounds[k], lengths[k]};
    }
    return count;
}

}  // namespace

void clean_in_pieces(char *text, size_t n, std::vector<text_piece> &pieces) {
    text_piece cleaned[MAX_SLICES];
    size_t count = clean_slices(text, n, cleaned);
    pieces.assign(cleaned, cleaned + count);
}

size_t total_length(const std::vector<text_piece> &pieces) {
    size_t n = 0;
    for (const text_piece &p : pieces) n += p.length;
    return n;
}

size_t clean_text(char *text, size_t n) {
    text_piece pieces[MAX_SLICES];
    return join_pieces(text, pieces, clean_slices(text, n, pieces));
}

size_t join_pieces(char *text, const text_piece *pieces, size_t count) {
    size_t out = 0;
    for (size_t k = 0; k < count; ++k) {
        // Every piece but the first starts on a non-letter: one space before
        // it. The joined text may reach the piece's own first byte, so the
        // space is written after the move.
        size_t space = out > 0;
        if (out + space != pieces[k].offset) std::memmove(text + out + space, text + pieces[k].offset, pieces[k].length);
        if (space) text[out] = ' ';
        out += space + pieces[k].length;
    }
    return out;
}

std::string sanitize_input(std::string text) {
    text.resize(clean_text(text.data(), text.size()));
    return text;
}

size_t clean_into(std::string_view raw, char *out, word_sum &sums) {
    const char *end = raw.data() + raw.size();
    char *o = out;
    uint64_t words = 0;
    fingerprint::summer<false> sum(fingerprint::run_key());
    words::for_each_word(raw.data(), end, [&](const char *w, size_t len) __attribute__((always_inline)) {
        *o = ' ';
        o += o != out;
        if (len < 8) {
            // Most words: one load of eight bytes, lower-cased and stored
            // whole (what lies past the word is overwritten by what comes
            // next), and the fingerprint from the same register.
            uint64_t x = words::load8(w, end) | words::CASE_BITS;
            std::memcpy(o, &x, 8);
            sum.add_short(words::low_bytes(x, len), len);
        } else {
            words::lower_word(w, len, o, end);  // overwritten past the word as above
            sum.add(w, len, true, end);
        }
        o += len;
        ++words;
    });
    sums.words += words;
    sums.sum = fingerprint::add(sums.sum, sum.residue());
    return size_t(o - out);
}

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
        report_unreadable(folder.c_str());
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
        report_unreadable(folder.c_str());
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
            report_unreadable(it.path.c_str());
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
