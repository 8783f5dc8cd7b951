// foreman_input: an input opened and read whole, and text cleaned; see
// foreman_input.h.
#include "foreman_input.h"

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

namespace {
// Why open_input last refused a file, where errno (EINVAL) cannot say it;
// null when errno says it all.
thread_local const char *refused_because = nullptr;
}  // namespace

FILE *open_input(const char *path, bool follow_link) {
    refused_because = nullptr;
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
        refused_because = "not a regular file or a pipe";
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
        refused_because = "replaced while it was opened";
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
    tell_unreadable(name);
}

void tell_unreadable(const char *name) {
    if (errno == EINVAL && refused_because) {
        std::fprintf(stderr, "foreman: %s: %s\n", name, refused_because);
    } else {
        report_named("foreman", name);
    }
    // Said once: a later failure of this thread's (a folder that cannot
    // be listed) has causes of its own.
    refused_because = nullptr;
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
