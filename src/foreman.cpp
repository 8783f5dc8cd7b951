#include "foreman.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <climits>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <map>
#include <new>
#include <thread>

#include "buffer_pool.h"
#include "diag.h"
#include "fingerprint.h"
#include "dyad.h"

text_buffer words_list;
std::mutex words_mutex;

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

bool append_words(std::string_view reply) {
    std::lock_guard<std::mutex> lock(words_mutex);
    if (words_list.append(reply)) return true;
    report(words_list.empty() ? "[THREAD] Failed to allocate memory for words_list"
                              : "[THREAD] Failed to realloc memory for words_list");
    return false;
}

text_buffer take_words_list() {
    std::lock_guard<std::mutex> lock(words_mutex);
    return std::move(words_list);
}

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

}  // namespace

bool names_a_stream(const char *path) {
    struct stat st;
    return stat(path, &st) == 0 && S_ISFIFO(st.st_mode);
}

FILE *open_input(const char *path) {
    // Looked at first: opening some device nodes has effects of its own.
    struct stat before;
    if (stat(path, &before) != 0) return nullptr;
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
    int fd = open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK);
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

namespace {

// The most threads that read, or clean, a whole file side by side.
constexpr size_t MAX_SLICES = 16;

}  // namespace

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
    std::thread threads[MAX_SLICES];
    for (size_t k = 0; k < slices; ++k) {
        try {
            if (k + 1 < slices) threads[k] = std::thread(read_slice, k); else read_slice(k);
        } catch (const std::exception &) {  // no thread, or no memory for one
            read_slice(k);
        }
    }
    for (std::thread &t : threads) {
        if (t.joinable()) t.join();
    }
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

size_t clean_text(char *text, size_t n) {
    // Large texts are cleaned in slices side by side, each slice ending on a
    // non-letter so that no word is split, then joined with single spaces.
    constexpr size_t SLICE_MIN = 4 << 20;
    size_t slices = std::clamp<size_t>(std::thread::hardware_concurrency(), 1, MAX_SLICES);
    slices = std::max<size_t>(1, std::min(slices, n / SLICE_MIN));
    if (slices == 1) return clean_in_place(text, n);
    size_t bounds[MAX_SLICES + 1] = {0};
    for (size_t k = 1; k < slices; ++k) {
        size_t at = std::max(bounds[k - 1], n * k / slices);
        while (at < n && is_letter(text[at])) ++at;
        bounds[k] = at;
    }
    bounds[slices] = n;
    size_t lengths[MAX_SLICES] = {};
    std::thread threads[MAX_SLICES];
    for (size_t k = 0; k < slices; ++k) {
        auto clean = [&, k] { lengths[k] = clean_in_place(text + bounds[k], bounds[k + 1] - bounds[k]); };
        try {
            if (k + 1 < slices) threads[k] = std::thread(clean); else clean();
        } catch (const std::exception &) {  // no thread, or no memory for one
            clean();
        }
    }
    for (std::thread &t : threads) {
        if (t.joinable()) t.join();
    }
    size_t out = 0;
    for (size_t k = 0; k < slices; ++k) {
        if (lengths[k] == 0) continue;
        // Every slice but the first starts on a non-letter: one space before
        // it. The joined text may reach the slice's own first byte, so the
        // space is written after the move.
        size_t space = out > 0;
        std::memmove(text + out + space, text + bounds[k], lengths[k]);
        if (space) text[out] = ' ';
        out += space + lengths[k];
    }
    return out;
}

std::string sanitize_input(std::string text) {
    text.resize(clean_text(text.data(), text.size()));
    return text;
}

size_t map_window(std::string_view text, size_t offset, size_t window) {
    size_t left = text.size() - offset;
    size_t len = std::min(window, left);
    if (len == left) return len;
    size_t n = len;
    while (n > 0 && is_letter(text[offset + n])) --n;
    if (n > 0) return n;
    // No word ends inside the window: take the whole word instead of cutting it.
    while (offset + len < text.size() && is_letter(text[offset + len])) ++len;
    return len;
}

size_t reduce_window(std::string_view text, size_t offset, size_t window) {
    auto between_entries = [&](size_t n) {
        return is_digit(text[offset + n - 1]) && is_letter(text[offset + n]);
    };
    size_t left = text.size() - offset;
    size_t len = std::min(window, left);
    if (len == left) return len;
    size_t n = len;
    while (n > 0 && !between_entries(n)) --n;
    if (n > 0) return n;
    // An entry longer than the window: grow to its end.
    while (offset + len < text.size() && !between_entries(len)) ++len;
    return len;
}

namespace {

// Whether text is entries of letters followed by value bytes, as in
// 'the11cat1': only letters and value bytes, a letter first and a value
// byte last. Loops without branches, as replies can be megabytes.
template <typename IsValue>
bool entry_shaped(std::string_view text, IsValue is_value) {
    if (text.empty()) return true;
    bool ok = true;
    for (char c : text) ok &= int(is_letter(c)) | int(is_value(c));
    return ok && is_letter(text.front()) && is_value(text.back());
}

}  // namespace

word_sum words_of(std::string_view text) {
    word_sum w;
    fingerprint::summer<false> sum(fingerprint::run_key());
    const char *end = text.data() + text.size();
    words::for_each_word(text.data(), end, [&](const char *p, size_t n) {
        ++w.words;
        sum.add(p, n, true, end);
    });
    w.sum = sum.residue();
    return w;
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
            size_t i = words::lower_eights(w, len, o);
            for (; i < len; ++i) o[i] = to_lower_letter(w[i]);
            sum.add(w, len, true, end);
        }
        o += len;
        ++words;
    });
    sums.words += words;
    sums.sum = fingerprint::add(sums.sum, sum.residue());
    return size_t(o - out);
}

namespace {

// For entry text (letters, then value bytes): each entry's fingerprint
// times the number its value stands for (marks, or a decimal count),
// summed; letters, when given, gets the bytes of all keys. Keys are taken
// as they are; value bytes before the first key belong to an empty key.
template <typename Value>
uint64_t entries_sum(std::string_view text, Value value, size_t *letters = nullptr) {
    fingerprint::summer<true> sum(fingerprint::run_key());
    size_t in_keys = 0;
    const char *end = text.data() + text.size();
    const char *key = text.data();
    size_t len = 0;
    bool have = !text.empty() && !is_letter(text[0]);
    // An entry is summed once the next key shows where its value ends.
    auto entry = [&](const char *value_end) __attribute__((always_inline)) {
        sum.add(key, len, false, end, value(std::string_view(key + len, size_t(value_end - (key + len)))));
        in_keys += len;
    };
    words::for_each_word(text.data(), end, [&](const char *w, size_t n) __attribute__((always_inline)) {
        if (have) entry(w);
        key = w;
        len = n;
        have = true;
    });
    if (have) entry(end);
    if (letters) *letters = in_keys;
    return sum.residue();
}

uint64_t decimal(std::string_view digits) {
    uint64_t n = 0;
    for (char c : digits) n = n * 10 + uint64_t(c - '0');
    return n;
}

}  // namespace

bool map_reply_ok(const word_sum &expected, std::string_view reply) {
    // Entry-shaped with "1" values: its marks must be the payload's words,
    // and its words theirs.
    if (!entry_shaped(reply, [](char c) { return c == '1'; })) return false;
    size_t letters = 0;
    uint64_t sum = entries_sum(reply, [](std::string_view ones) { return uint64_t(ones.size()); }, &letters);
    return reply.size() - letters == expected.words && sum == expected.sum;
}

bool reply_ok(TYPE type, std::string_view payload, std::string_view reply) {
    switch (type) {
    case MAP:
        return map_reply_ok(words_of(payload), reply);
    case RED: {
        // Each entry stands for its key as often as it has marks.
        word_sum tallied;
        size_t letters = 0;
        tallied.sum = entries_sum(payload, [](std::string_view marks) { return uint64_t(marks.size()); }, &letters);
        tallied.words = payload.size() - letters;
        return reduce_reply_ok(tallied, reply);
    }
    case RIP:
        return std::string_view(reply.data(), strnlen(reply.data(), reply.size())) == RIP_TAG;
    default:
        return false;
    }
}

bool reduce_reply_ok(const word_sum &tallied, std::string_view reply) {
    // The counts must add up to the payload's tally marks.
    if (reply.empty() || !entry_shaped(reply, is_digit)) return false;
    uint64_t marks = tallied.words;
    // No count can pass the marks, so a count that does is refused
    // before it could wrap around to a plausible sum. Every key has a
    // mark, so no count starts with 0: the table shows counts as sent.
    uint64_t sum = 0;
    uint64_t count = 0;
    bool bad = false;
    char before = 0;
    for (char c : reply) {
        if (is_digit(c)) {
            count = count * 10 + uint64_t(c - '0');
            bad |= (count > marks) | ((c == '0') & is_letter(before));
        } else {
            sum += count;
            count = 0;
        }
        before = c;
    }
    if (bad || sum + count != marks) return false;
    // And each word's count must be its own marks.
    return entries_sum(reply, decimal) == tallied.sum;
}

port_ring::port_ring(std::vector<address::worker> workers, std::chrono::milliseconds backoff)
    : workers_(std::move(workers)), backoff_(backoff) {
    for (size_t i = 0; i < workers_.size(); ++i) {
        size_t first = 0;
        while (workers_[first].endpoint != workers_[i].endpoint) ++first;
        health_of_.push_back(first == i ? health_.size() : health_of_[first]);
        if (first == i) health_.emplace_back();
    }
    answered_once_ = std::make_unique<std::atomic<bool>[]>(health_.size());
}

long port_ring::next_live(size_t &pos) {
    size_t n = workers_.size();
    if (n == 0) return -1;
    if (!troubled_) {
        size_t i = pos % n;
        pos = i + 1;
        return long(i);
    }
    for (;;) {
        clock::time_point now = clock::now();
        clock::time_point soonest = clock::time_point::max();
        {
            std::lock_guard<std::mutex> lock(m_);
            for (size_t k = 0; k < n; ++k) {
                size_t i = (pos + k) % n;
                health &h = health_[health_of_[i]];
                if (h.failures >= DROP_AFTER) continue;
                if (h.failures == 0) {
                    pos = i + 1;
                    return long(i);
                }
                if (!h.probing && now >= h.resume) {
                    h.probing = true;
                    pos = i + 1;
                    return long(i);
                }
                // A probe that is out ends within its timeout; look again soon.
                soonest = std::min(soonest, h.probing ? now + backoff_ / 10 : h.resume);
            }
        }
        if (soonest == clock::time_point::max()) return -1;
        std::this_thread::sleep_until(soonest);
    }
}

void port_ring::answered(size_t i) {
    std::atomic<bool> &once = answered_once_[health_of_[i]];
    if (!once.load(std::memory_order_relaxed)) once.store(true, std::memory_order_relaxed);
    if (!troubled_) return;
    std::lock_guard<std::mutex> lock(m_);
    health &h = health_[health_of_[i]];
    // A late answer from a dropped worker does not take it back.
    if (h.failures == 0 || h.failures >= DROP_AFTER) return;
    h.failures = 0;
    h.probing = false;
    bool any = false;
    for (const health &other : health_) any |= other.failures > 0;
    troubled_ = any;
}

bool port_ring::failed(size_t i, clock::time_point sent) {
    std::lock_guard<std::mutex> lock(m_);
    health &h = health_[health_of_[i]];
    if (h.failures > 0 && sent < h.last_failure) return false;
    ++h.failures;
    h.probing = false;
    h.last_failure = clock::now();
    h.resume = h.last_failure + backoff_ * (1 << (std::min(h.failures, DROP_AFTER) - 1));
    troubled_ = true;
    return h.failures == DROP_AFTER;
}

void port_ring::untried(size_t i) {
    std::lock_guard<std::mutex> lock(m_);
    health_[health_of_[i]].probing = false;
}

bool port_ring::refuse(size_t i) {
    std::lock_guard<std::mutex> lock(m_);
    health &h = health_[health_of_[i]];
    if (h.failures >= DROP_AFTER) return false;
    h.failures = DROP_AFTER;
    h.probing = false;
    troubled_ = true;
    return true;
}

bool port_ring::bad_reply(size_t i) {
    std::lock_guard<std::mutex> lock(m_);
    health &h = health_[health_of_[i]];
    if (++h.bad_replies < DROP_AFTER || h.failures >= DROP_AFTER) return false;
    h.failures = DROP_AFTER;
    h.probing = false;
    troubled_ = true;
    return true;
}

void port_ring::health_counts(size_t &set_aside, size_t &dropped) const {
    set_aside = dropped = 0;
    if (!troubled_) return;
    std::lock_guard<std::mutex> lock(m_);
    for (const health &h : health_) {
        dropped += h.failures >= DROP_AFTER;
        set_aside += h.failures > 0 && h.failures < DROP_AFTER;
    }
}

bool port_ring::dropped(size_t i) const {
    std::lock_guard<std::mutex> lock(m_);
    return health_[health_of_[i]].failures >= DROP_AFTER;
}

bool port_ring::refusal_is_final(size_t i) {
    if (ever_answered(i)) return false;
    std::lock_guard<std::mutex> lock(m_);
    health &h = health_[health_of_[i]];
    if (h.connected_once) return false;
    clock::time_point now = clock::now();
    if (h.first_try == clock::time_point{}) h.first_try = now;
    // A worker known to be there, and in good health, takes the chunk.
    for (size_t k = 0; k < health_.size(); ++k) {
        if (k != health_of_[i] && health_[k].failures == 0 && answered_once_[k].load(std::memory_order_relaxed))
            return true;
    }
    return now - h.first_try >= std::chrono::milliseconds(REFUSAL_GRACE_MS);
}

bool port_ring::note_failure(size_t i, int err, bool connected) {
    std::lock_guard<std::mutex> lock(m_);
    health &h = health_[health_of_[i]];
    h.last_error = err;
    h.connected_once |= connected;
    return h.attempts_failed++ == 0;
}

void port_ring::note_chunk(const size_t *failed_at, size_t count, long answered_by) {
    std::lock_guard<std::mutex> lock(m_);
    size_t answering = answered_by < 0 ? SIZE_MAX : health_of_[size_t(answered_by)];
    for (size_t k = 0; k < count; ++k) {
        size_t which = health_of_[failed_at[k]];
        if (which == answering) continue;
        bool told = false;
        for (size_t j = 0; j < k; ++j) told |= health_of_[failed_at[j]] == which;
        if (!told) ++(answered_by < 0 ? health_[which].lost : health_[which].moved);
    }
}

namespace {

// What a failed attempt's errno says of the worker, in a user's words.
const char *failure_cause(int err) {
    switch (err) {
    case ECONNREFUSED: return "no connection: refused or unreachable (is tallyman running there?)";
    case ENOTCONN: return "no connection or handshake in time";
    case ETIMEDOUT: return "no reply within the timeout";
    case ECONNRESET: return "the connection was lost";
    case EPROTO: return "a reply that failed the checks";
    case EACCES: return "the handshake was refused";
    default: return std::strerror(err);
    }
}

}  // namespace

void port_ring::print_trouble(FILE *out) const {
    std::lock_guard<std::mutex> lock(m_);
    for (size_t k = 0; k < health_.size(); ++k) {
        const health &h = health_[k];
        if (h.attempts_failed == 0 && h.failures < DROP_AFTER) continue;
        size_t i = 0;
        while (health_of_[i] != k) ++i;
        std::fprintf(out, "foreman: %s: %llu failed attempt(s), the last: %s; %s", workers_[i].name.c_str(),
                     (unsigned long long)h.attempts_failed, failure_cause(h.last_error),
                     h.failures >= DROP_AFTER ? "dropped for the run" : "kept");
        if (h.bad_replies) std::fprintf(out, "; %d replies failed the checks", h.bad_replies);
        if (h.moved || h.lost) {
            std::fprintf(out, "; of its failed chunks, %llu answered by other workers, %llu by none",
                         (unsigned long long)h.moved, (unsigned long long)h.lost);
        }
        std::fputc('\n', out);
    }
}

namespace {

// libzmq's I/O threads for a phase: many small requests in flight keep
// one busy (with 64 requests of 20 bytes in flight, 1 I/O thread took 2.4
// times as long as 8), large ones do not. Each costs two descriptors.
constexpr size_t MOST_IO_THREADS = 8;
int io_threads(size_t jobs) {
    size_t cores = std::max(1u, std::thread::hardware_concurrency());
    return int(std::clamp<size_t>(jobs / 8, 1, std::min(cores, MOST_IO_THREADS)));
}
// The memory foreman's own buffers and connections leave to libzmq, which
// ends the process when it cannot allocate: a connection takes some tens of
// KiB, and malloc maps at least 1 MiB at a time when its heaps must grow.
constexpr size_t LIBZMQ_SPARE = 16 << 20;
// Messaging sockets per connection to a worker: the request socket and the
// two pair sockets of its monitor.
constexpr size_t SOCKETS_PER_PEER = 3;
constexpr size_t SOCKETS_SPARE = 16;
// The most sockets libzmq lets one context have (its ZMQ_SOCKET_LIMIT).
constexpr size_t CONTEXT_SOCKET_LIMIT = 65535;

}  // namespace

bool room_for_thread() {
    // glibc gives a thread the stack size limit (8 MiB when unlimited).
    rlimit stack{};
    size_t bytes = 8 << 20;
    if (getrlimit(RLIMIT_STACK, &stack) == 0 && stack.rlim_cur != RLIM_INFINITY) bytes = size_t(stack.rlim_cur);
    if (text_buffer::room_for(bytes)) return true;
    errno = ENOMEM;
    return false;
}

size_t jobs_that_fit(size_t limit, size_t ports) {
    // Two per background thread of libzmq's (I/O threads and the reaper).
    size_t reserved = DESCRIPTORS_RESERVED + 2 * (MOST_IO_THREADS + 1);
    if (ports == 0 || limit <= reserved) return 0;
    size_t by_descriptors = (limit - reserved) / (DESCRIPTORS_PER_SOCKET * ports);
    // libzmq's own ceiling on sockets per context, with room for two sets
    // of peers being replaced.
    size_t by_sockets = (CONTEXT_SOCKET_LIMIT - SOCKETS_SPARE) / (SOCKETS_PER_PEER * ports);
    by_sockets = by_sockets > 2 ? by_sockets - 2 : 0;
    return std::min(by_descriptors, by_sockets);
}

namespace {

// Whether n threads can run at once. libzmq ends the process when it cannot
// start one of its own, so its threads are tried first: a machine short of
// memory then gets a clear refusal. The stacks of threads that ended are
// kept for the next ones, which libzmq's then find.
bool can_start_threads(size_t n) {
    std::mutex m;
    std::condition_variable cv;
    bool go = false;
    std::vector<std::thread> threads;
    bool ok = true;
    try {
        threads.reserve(n);
        for (size_t i = 0; i < n; ++i) {
            threads.emplace_back([&] {
                std::unique_lock<std::mutex> lock(m);
                cv.wait(lock, [&] { return go; });
            });
        }
    } catch (const std::system_error &e) {
        errno = e.code().value();
        ok = false;
    } catch (const std::bad_alloc &) {
        errno = ENOMEM;
        ok = false;
    }
    {
        std::lock_guard<std::mutex> lock(m);
        go = true;
    }
    cv.notify_all();
    int err = errno;
    for (std::thread &t : threads) t.join();
    errno = err;
    return ok;
}

}  // namespace

bool crew::start(size_t jobs, port_ring &ports) {
    // libzmq ends the process when an allocation of its own fails: foreman's
    // large buffers and new connections leave it room, failing first.
    text_buffer::leave_spare(LIBZMQ_SPARE);
    // Sockets that failed are replaced while libzmq still closes them.
    size_t sockets = SOCKETS_PER_PEER * (jobs + 2) * ports.size() + SOCKETS_SPARE;
    int io = io_threads(jobs);
    // libzmq's I/O threads and the one that closes sockets.
    bool ok = can_start_threads(size_t(io) + 1) && ctx && ctx.set(ZMQ_IO_THREADS, io) &&
              ctx.set(ZMQ_MAX_SOCKETS, int(std::min<size_t>(sockets, CONTEXT_SOCKET_LIMIT)));
    // The first socket starts libzmq's threads.
    if (ok) ok = bool(wire::socket(ctx, ZMQ_REQ));
    if (!ok) {
        report("foreman: could not start messaging");
        return false;
    }
    try {
        requesters.reserve(jobs);
        for (size_t i = 0; i < jobs; ++i) {
            requesters.emplace_back(ctx, ports, key ? &*key : nullptr);
            requesters.back().stats = stats;
        }
    } catch (const std::bad_alloc &) {
        errno = ENOMEM;
        report("foreman: could not start messaging");
        return false;
    }
    text_buffer none;
    shutdown = make_request(RIP, none, 0, 0);
    if (!shutdown) {
        report("foreman: could not start messaging");
        return false;
    }
    return true;
}

bool fill_request(text_buffer &request, TYPE type, text_buffer &source, size_t offset, size_t length,
                  bool hand_back) {
    // Moved over in pieces, each handed back by the source once it is in
    // the request, so that source and request together hold little more
    // than the source alone, in memory and in address space.
    constexpr size_t PIECE = 1 << 20;
    const char *tag = type == MAP ? MAP_TAG : type == RED ? RED_TAG : RIP_TAG;
    request.truncate(0);
    if (!request.reserve(TAG_LENGTH + std::min(length, PIECE)) || !request.append({tag, TAG_LENGTH})) return false;
    for (size_t done = 0; done < length;) {
        size_t n = std::min(PIECE, length - done);
        if (!request.reserve(request.size() + n) || !request.append(source.view().substr(offset + done, n))) {
            return false;
        }
        done += n;
        if (hand_back) source.release_before(offset + done);
    }
    return true;
}

std::shared_ptr<const text_buffer> make_request(TYPE type, text_buffer &source, size_t offset, size_t length,
                                                bool hand_back) {
    try {
        auto request = std::make_shared<text_buffer>();
        return fill_request(*request, type, source, offset, length, hand_back) ? request : nullptr;
    } catch (const std::bad_alloc &) {
        errno = ENOMEM;
        return nullptr;
    }
}

namespace {

// How often a connected worker is pinged, and how long it may take to show
// any sign of life, before its connection counts as lost: a worker that
// died, froze or vanished then fails the attempt even with no --timeout.
constexpr int HEARTBEAT_IVL_MS = 1000;
constexpr int HEARTBEAT_TIMEOUT_MS = 3000;
// How long an attempt waits for the TCP connection to a port to be made,
// and a new connection for its handshake: a port where nothing listens, or
// a worker that froze before the handshake, never answers.
constexpr int CONNECT_WAIT_MS = 5000;
// A socket this process could not make (descriptors, memory) is tried
// again after a pause, as what ran short may be given back meanwhile.
constexpr auto LOCAL_RETRY_PAUSE = std::chrono::milliseconds(50);
constexpr int LOCAL_RETRIES = 5;

// The most a reply to a request of payload bytes may hold. A good reply is
// at most the payload and a byte: a map reply has each word once plus one
// mark per occurrence, a reduce reply a count no longer than its marks, a
// shutdown reply 4 bytes. libzmq holds the peers' handshake to the same
// limit, hence the floor.
int64_t reply_limit(size_t payload) { return std::max<int64_t>(int64_t(payload) + 16, 64 << 10); }

// The connection events an attempt watches for: whether the worker is
// there, and whether the handshake failed (keys that do not match).
// A connection attempt that failed (CONNECT_RETRIED before CONNECTED) is
// a port where nothing listens: known at once, where waiting for a
// connection would take CONNECT_WAIT_MS.
constexpr int PEER_EVENTS = ZMQ_EVENT_CONNECTED | ZMQ_EVENT_CONNECT_RETRIED | ZMQ_EVENT_DISCONNECTED |
                            ZMQ_EVENT_HANDSHAKE_FAILED_NO_DETAIL | ZMQ_EVENT_HANDSHAKE_FAILED_PROTOCOL |
                            ZMQ_EVENT_HANDSHAKE_FAILED_AUTH;

// Makes p's connection to port, encrypted when key (this client's own) is
// given; false (reported) when this process could not make its sockets,
// which is no fault of the worker's, or, with leave_spare, when memory is
// so short that libzmq might run out.
bool connect(wire::context &ctx, const address::worker &w, const security::keypair *key, int64_t max_reply,
             peer &p, bool leave_spare = true) {
    // A connection is libzmq's to allocate, in this thread and in its own.
    if (leave_spare && !text_buffer::room_for(0)) {
        errno = ENOMEM;
        report("[THREAD] Failed to create socket");
        return false;
    }
    p.sock = wire::socket(ctx, ZMQ_REQ);
    p.max_reply = max_reply;
    // A closed socket drops what it still holds (linger 0), so a late
    // reply can never be taken for another request's.
    bool made = p.sock && p.sock.set_max_message(max_reply) && p.sock.set_linger(0) &&
                p.sock.set_timeout(CONNECT_WAIT_MS) && p.sock.set_handshake_timeout(CONNECT_WAIT_MS) &&
                p.sock.set_heartbeat(HEARTBEAT_IVL_MS, HEARTBEAT_TIMEOUT_MS) &&
                (!w.ipv6 || p.sock.set_ipv6()) && (!key || security::connect_encrypted(p.sock, *key, w.server_key)) &&
                p.events.watch(ctx, p.sock, PEER_EVENTS);
    if (!made) {
        report("[THREAD] Failed to create socket");
        p.close();
        return false;
    }
    if (zmq_connect(p.sock.get(), w.endpoint.c_str()) != 0) {
        report("Failed to connect");
        report_named("foreman", w.endpoint.c_str());
        p.close();
        return false;
    }
    progress("[THREAD] Connected to worker: %s\n", w.endpoint.c_str());
    return true;
}

// Waits for the reply to the request just sent on p. False, with errno
// saying why, once timeout_ms have passed (-1: no limit; ETIMEDOUT), when
// the worker dropped the connection or stopped answering heartbeats
// (ECONNRESET), when the connection was refused (ECONNREFUSED), or when
// no connection was made within CONNECT_WAIT_MS (ENOTCONN). A refusal
// (libzmq tries again every 100 ms) ends the wait when ring says it is
// final for the worker at position i.
bool await_reply(peer &p, int timeout_ms, port_ring &ring, size_t i, wire::message &reply) {
    using clock = std::chrono::steady_clock;
    auto started = clock::now();
    bool refused = false;  // a connection attempt failed, and none was made since
    for (;;) {
        uint32_t value = 0;
        for (int event; (event = p.events.next_event(&value)) != 0;) {
            if (event == ZMQ_EVENT_CONNECTED) p.connected = true;
            if (event == ZMQ_EVENT_CONNECT_RETRIED && !p.connected) {
                refused = true;
                if (ring.refusal_is_final(i)) {
                    errno = ECONNREFUSED;
                    return false;
                }
            }
            if (event & (ZMQ_EVENT_HANDSHAKE_FAILED_PROTOCOL | ZMQ_EVENT_HANDSHAKE_FAILED_AUTH)) {
                // Told apart by the caller; no reply can come on this socket.
                p.handshake_failed = event;
                p.handshake_error = value;
                errno = EACCES;
                return false;
            }
            // Lost within the handshake: a worker that went, or keys that
            // do not match; the caller tells them apart over attempts.
            if (event == ZMQ_EVENT_HANDSHAKE_FAILED_NO_DETAIL) p.handshake_failed = event;
            if (event == ZMQ_EVENT_DISCONNECTED || event == ZMQ_EVENT_HANDSHAKE_FAILED_NO_DETAIL) {
                errno = ECONNRESET;
                return false;
            }
        }
        long waited = long(std::chrono::duration_cast<std::chrono::milliseconds>(clock::now() - started).count());
        long until = timeout_ms < 0 ? LONG_MAX : timeout_ms;
        if (!p.connected) until = std::min<long>(until, CONNECT_WAIT_MS);
        if (waited >= until) {
            errno = p.connected ? ETIMEDOUT : refused ? ECONNREFUSED : waited >= CONNECT_WAIT_MS ? ENOTCONN : ETIMEDOUT;
            break;
        }
        zmq_pollitem_t items[] = {{p.sock.get(), 0, ZMQ_POLLIN, 0}, {p.events.get(), 0, ZMQ_POLLIN, 0}};
        // An interrupted wait (a profiler's or a debugger's signal) is no failure.
        if (zmq_poll(items, 2, until == LONG_MAX ? -1 : until - waited) < 0 && errno != EINTR) break;
        if (items[0].revents & ZMQ_POLLIN) {
            if (p.sock.recv(reply, ZMQ_DONTWAIT)) return true;
            if (errno != EAGAIN && errno != EINTR) break;
        }
    }
    return false;
}

// Whether to report a failed attempt on the worker at position i, which is
// noted for the account of the run: always, but with --quiet only its
// first (the rest are told in the account).
bool tell_failure(port_ring &ports, size_t i, int err, const peer &p) {
    bool tell = ports.note_failure(i, err, p.connected) || !quiet_mode();
    errno = err;  // for the report that follows
    return tell;
}

// One request and one reply on p, the connection to the worker at position
// i; refused connections end it as the ring says. False, with errno set,
// when the request could not be sent or got no reply (reported as
// tell_failure says).
bool exchange(peer &p, const THREAD_ARGS &args, int timeout_ms, port_ring &ports, size_t i, wire::message &reply) {
    std::string_view request = args.request->view();
    progress_bytes("[THREAD] Send request: ", request, "\n");
    if (!p.sock.send_shared(args.request, request)) {
        if (tell_failure(ports, i, errno, p)) report("[THREAD] Failed to send request");
        return false;
    }
    progress("[THREAD]: Waiting for response\n");
    if (await_reply(p, timeout_ms, ports, i, reply)) return true;
    if (tell_failure(ports, i, errno, p)) report("[THREAD] Failed to receive reply");
    return false;
}


// Whether the worker at position i turned this client away for good: its
// access check refused our key, one side talks encrypted and the other
// does not, or an encrypted handshake was cut short by a worker that never
// answered this run (a server key that is not its key looks so). Cut short
// after the worker has answered, it is a worker that went away, as it is
// unencrypted, where nothing but the connection can end a handshake.
bool refused_outright(const peer &p, const port_ring &ports, size_t i, bool encrypted) {
    switch (p.handshake_failed) {
    case ZMQ_EVENT_HANDSHAKE_FAILED_AUTH: return true;
    case ZMQ_EVENT_HANDSHAKE_FAILED_PROTOCOL: return p.handshake_error == ZMQ_PROTOCOL_ERROR_ZMTP_MECHANISM_MISMATCH;
    case ZMQ_EVENT_HANDSHAKE_FAILED_NO_DETAIL: return encrypted && !ports.ever_answered(i);
    default: return false;
    }
}

// Says once why a worker whose handshakes failed gets no more work.
void report_refusal(const address::worker &w, int event, bool encrypted) {
    if (event == ZMQ_EVENT_HANDSHAKE_FAILED_AUTH) {
        std::fprintf(stderr,
                     "foreman: %s refused this client's key (its allow-list lacks our public key); no more work "
                     "goes to it\n",
                     w.name.c_str());
    } else if (encrypted) {
        std::fprintf(stderr,
                     "foreman: the encrypted handshake with %s failed: the server key given for it is not its "
                     "key, or it serves unencrypted; no more work goes to it\n",
                     w.name.c_str());
    } else {
        std::fprintf(stderr,
                     "foreman: the handshake with %s failed: if it serves encrypted, give --key and its "
                     "--server-key; no more work goes to it\n",
                     w.name.c_str());
    }
}

}  // namespace

bool receiverFunc(const THREAD_ARGS &args, size_t first, const settings &opts, requester &r) {
    return send_request(args, first, opts, r, append_words);
}

bool send_request(const THREAD_ARGS &args, size_t first, const settings &opts, requester &r, const reply_sink &sink) {
    r.max_reply = std::max(r.max_reply, reply_limit(args.data.size()));
    size_t pos = first;
    // The workers this chunk failed on, for the account of the run (the
    // first MAX_TOLD attempts: more retries than that are told as fewer).
    constexpr size_t MAX_TOLD = 32;
    size_t failed_at[MAX_TOLD];
    size_t failed_count = 0;
    for (int tries = 0; tries <= opts.retries; ++tries) {
        // The first attempt goes to args.port unless that worker has failed.
        long at = r.ports.next_live(pos);
        if (at < 0) break;
        const address::worker &w = r.ports.worker(size_t(at));
        if (tries > 0) progress("[THREAD] Sending the chunk again, to %s\n", w.name.c_str());
        peer &p = r.peers[size_t(at)];
        // A connection made for shorter replies is made again for this phase.
        if (p.sock && p.max_reply < r.max_reply) p.close();
        if (!p.sock && !connect(r.ctx, w, r.key, r.max_reply, p)) {
            // Our own shortage, not the worker's: the same port again, later.
            r.ports.untried(size_t(at));
            pos = size_t(at);
            std::this_thread::sleep_for(LOCAL_RETRY_PAUSE * (tries + 1));
            continue;
        }
        wire::message reply;
        auto sent = std::chrono::steady_clock::now();
        bool answered = exchange(p, args, opts.timeout_ms, r.ports, size_t(at), reply);
        bool good = answered && (!args.words           ? reply_ok(args.type, args.data, reply.view())
                                 : args.type == MAP ? map_reply_ok(*args.words, reply.view())
                                                    : reduce_reply_ok(*args.words, reply.view()));
        if (good) {
            r.ports.answered(size_t(at));
            if (r.stats) {
                r.stats->chunks[size_t(at)].fetch_add(1, std::memory_order_relaxed);
                r.stats->bytes[size_t(at)].fetch_add(args.data.size(), std::memory_order_relaxed);
            }
            if (failed_count) r.ports.note_chunk(failed_at, failed_count, at);
            return sink(reply.view());
        }
        if (failed_count < MAX_TOLD) failed_at[failed_count++] = size_t(at);
        if (r.stats) r.stats->failed_attempts.fetch_add(1, std::memory_order_relaxed);
        bool dropped = false;
        if (answered) {
            if (tell_failure(r.ports, size_t(at), EPROTO, p))
                std::fprintf(stderr, "[THREAD] Incomplete reply from %s\n", w.name.c_str());
            dropped = r.ports.bad_reply(size_t(at));
            if (dropped)
                std::fprintf(stderr, "foreman: %s sent %d replies that failed the checks; no more work goes to it\n",
                             w.name.c_str(), port_ring::DROP_AFTER);
        }
        int handshake = p.handshake_failed;
        bool refused = refused_outright(p, r.ports, size_t(at), r.key != nullptr);
        // A REQ socket that missed its reply cannot send again.
        p.close();
        if (refused) {
            // Keys and mechanisms do not change during a run: no retry mends this.
            if (r.ports.refuse(size_t(at))) report_refusal(w, handshake, r.key != nullptr);
        } else if (!dropped && r.ports.failed(size_t(at), sent) && handshake) {
            report_refusal(w, handshake, r.key != nullptr);
        }
    }
    if (failed_count) r.ports.note_chunk(failed_at, failed_count, -1);
    return false;
}

namespace {

using cutter = size_t (*)(std::string_view, size_t, size_t);

// The longest chunk that cut makes of text with window: a bound on every
// request of a phase, and so on every good reply.
size_t longest_chunk(std::string_view text, size_t window, cutter cut) {
    size_t longest = 0;
    for (size_t off = 0; off < text.size();) {
        size_t len = cut(text, off, window);
        longest = std::max(longest, len);
        off += len;
    }
    return longest;
}

// Hands out the chunks of a text in order, to whichever request thread
// asks, each copied into its request by the thread that asked, side by
// side: copying under the lock made every thread wait on one. The text is
// handed back to the system in order, as far as every chunk before has
// been copied.
class chunk_feed {
public:
    // takers: how many threads ask, for the requests kept to be filled again.
    chunk_feed(TYPE type, text_buffer &text, size_t window, cutter cut, size_t takers)
        : type_(type), text_(text), window_(window), cut_(cut), pool_(buffer_pool::make(2 * takers)) {}

    // The next chunk's request and its number; false at the end or once
    // stopped. A request that could not be made (memory) comes back null.
    bool next(size_t &number, std::shared_ptr<const text_buffer> &request) {
        size_t offset, len;
        {
            std::unique_lock<std::mutex> lock(m_);
            if (stopped_ || offset_ >= text_.size()) return false;
            offset = offset_;
            len = cut_(text_.view(), offset_, window_);
            offset_ += len;
            number = handed_out_++;
            if (len > ALONE_FROM) {
                // Copied once every chunk before it is, handing the text
                // back as it goes, so that it never takes twice its size.
                copied_.wait(lock, [&] { return released_to_ == offset; });
                request = make_request(type_, text_, offset, len, true);
                released_to_ = offset + len;
                copied_.notify_all();
                return true;
            }
        }
        std::shared_ptr<text_buffer> pooled = pool_ ? pool_->get() : nullptr;
        if (pooled && fill_request(*pooled, type_, text_, offset, len, false)) {
            request = std::move(pooled);
        } else {
            request.reset();
        }
        std::unique_lock<std::mutex> lock(m_);
        if (offset != released_to_) {
            try {
                copied_out_of_turn_.emplace(offset, offset + len);
                return true;
            } catch (const std::bad_alloc &) {
                // No room to note it: its turn is waited for instead.
                copied_.wait(lock, [&] { return released_to_ == offset; });
            }
        }
        released_to_ = offset + len;
        for (auto it = copied_out_of_turn_.begin(); it != copied_out_of_turn_.end() && it->first == released_to_;) {
            released_to_ = it->second;
            it = copied_out_of_turn_.erase(it);
        }
        text_.release_before(released_to_);
        copied_.notify_all();
        return true;
    }

    // Hands out nothing more; returns how many chunks were never handed out.
    size_t stop() {
        std::lock_guard<std::mutex> lock(m_);
        stopped_ = true;
        size_t left = 0;
        for (; offset_ < text_.size(); ++left) offset_ += cut_(text_.view(), offset_, window_);
        return left;
    }

private:
    // Chunks larger than this are copied one at a time.
    static constexpr size_t ALONE_FROM = 16 << 20;

    TYPE type_;
    text_buffer &text_;
    size_t window_;
    cutter cut_;
    std::shared_ptr<buffer_pool> pool_;  // null when memory ran out: no request can be made
    std::mutex m_;
    std::condition_variable copied_;
    size_t offset_ = 0;
    size_t handed_out_ = 0;
    bool stopped_ = false;
    size_t released_to_ = 0;  // every chunk before this is copied
    std::map<size_t, size_t> copied_out_of_turn_;  // start and end of chunks copied past it
};

// Runs the requests of a map or reduce phase on at most opts.jobs threads;
// good replies go to sink, or with none to words_list (receiverFunc).
// Returns the chunks lost.
size_t run_requests(TYPE type, text_buffer &text, cutter cut, const settings &opts, crew &c, port_ring &ports,
                    const reply_sink *sink, const char *thread_report) {
    size_t most = text.size() / std::max<size_t>(opts.chunk_size, 1) + 1;
    size_t jobs = std::min(c.requesters.size(), most);
    int64_t max_reply = reply_limit(longest_chunk(text.view(), opts.chunk_size, cut));
    for (requester &r : c.requesters) r.max_reply = max_reply;
    chunk_feed feed(type, text, opts.chunk_size, cut, jobs);
    std::atomic<size_t> lost{0};
    auto work = [&](requester &r) {
        bool holding = false;  // a chunk of the feed's is in this thread's hands
        try {
            size_t number;
            std::shared_ptr<const text_buffer> request;
            while (feed.next(number, request)) {
                holding = true;
                if (!request) throw std::bad_alloc();
                size_t first = number % ports.size();
                THREAD_ARGS args{ports.port(first), request, request->view().substr(TAG_LENGTH), type};
                bool ok = sink ? send_request(args, first, opts, r, *sink) : receiverFunc(args, first, opts, r);
                if (!ok) {
                    lost += 1 + feed.stop();
                } else if (c.stats) {
                    c.stats->step_done += args.data.size();
                }
                holding = false;
            }
        } catch (const std::bad_alloc &) {
            // The chunk in hand is lost, and the run with it. A thread that
            // had none only leaves the work to the others.
            errno = ENOMEM;
            report("[THREAD] Failed to allocate memory for request");
            if (holding) lost += 1 + feed.stop();
        }
    };
    std::vector<std::thread> threads;
    for (size_t i = 0; i < jobs; ++i) {
        if (i > 0 && !room_for_thread()) {
            report(thread_report);
            break;
        }
        try {
            threads.emplace_back(work, std::ref(c.requesters[i]));
        } catch (const std::exception &) {  // no thread, or no memory for one
            report(thread_report);
            break;
        }
    }
    if (threads.empty() && jobs > 0) work(c.requesters[0]);
    for (std::thread &t : threads) t.join();
    // Chunks left over when no thread could send them are lost too.
    return lost + feed.stop();
}

}  // namespace

size_t map(const settings &opts, crew &c, port_ring &ports, const char *file_name) {
    if (c.stats) c.stats->begin("read and clean", 0);
    std::optional<text_buffer> content = get_file_content(open_input(file_name));
    if (!content) {
        report("Failed to read file");
        report_named("foreman", file_name);
        std::exit(1);
    }
    if (c.stats) c.stats->bytes_read = content->size();
    content->resize(clean_text(content->data(), content->size()));
    if (c.stats) c.stats->input_ready = std::chrono::steady_clock::now();
    if (c.stats) c.stats->begin("map", content->size());
    return run_requests(MAP, *content, map_window, opts, c, ports, nullptr, "[MAIN - map] Failed to create thread");
}

size_t reduce(const settings &opts, crew &c, port_ring &ports, text_buffer text, const reply_sink &sink) {
    if (text.empty() || ports.size() == 0) {
        progress("[MAIN - reduce] Invalid input parameters.\n");
        return 0;
    }
    if (c.stats) c.stats->begin("reduce", text.size());
    return run_requests(RED, text, reduce_window, opts, c, ports, &sink, "[MAIN - reduce] Failed to create thread");
}

void rip(const settings &opts, crew &c, port_ring &ports) {
    constexpr int RIP_WAIT_MS = 2000;
    if (c.requesters.empty()) return;
    // An idle worker answers at once; one that is gone must not hold up the end.
    int wait = opts.timeout_ms < 0 ? RIP_WAIT_MS : std::min(opts.timeout_ms, RIP_WAIT_MS);
    THREAD_ARGS args{0, c.shutdown, {}, RIP};
    if (!args.request) {
        report("[MAIN - rip] Failed to allocate memory for args");
        return;
    }
    // One shutdown request per port given, repeated ports included, and no
    // retry elsewhere: each is meant for its own worker.
    // Each port position's own connection from the first requester.
    auto shut_down = [&](size_t i) {
        const address::worker &w = ports.worker(i);
        peer &p = c.requesters[0].peers[i];
        const security::keypair *key = c.requesters[0].key;
        // Whatever memory is left: a worker must not be left running.
        for (int tries = 0; !p.sock && !connect(c.ctx, w, key, reply_limit(RIP_REPLY_LENGTH), p, false); ++tries) {
            if (tries == LOCAL_RETRIES) return;
            std::this_thread::sleep_for(LOCAL_RETRY_PAUSE * (tries + 1));
        }
        wire::message reply;
        // A request that could not be sent for want of memory is sent
        // again after a pause: a worker must not be left running.
        bool answered = exchange(p, args, wait, ports, i, reply);
        for (int tries = 0; !answered && errno == ENOMEM && tries < LOCAL_RETRIES; ++tries) {
            std::this_thread::sleep_for(LOCAL_RETRY_PAUSE * (tries + 1));
            answered = exchange(p, args, wait, ports, i, reply);
        }
        if (!answered) {
            if (refused_outright(p, ports, i, key != nullptr) && ports.refuse(i)) {
                report_refusal(w, p.handshake_failed, key != nullptr);
            }
            return;
        }
        if (reply_ok(RIP, RIP_TAG, reply.view())) {
            errno = 0;
            if (!quiet_mode()) report("[THREAD] Got rip -> shutting down");
        } else {
            std::fprintf(stderr, "[THREAD] Unexpected reply to rip from %s\n", w.name.c_str());
        }
    };
    std::vector<std::thread> threads;
    for (size_t i = 0; i < ports.size(); ++i) {
        // Sent from here while memory is short: the connection needs it more.
        if (!room_for_thread()) {
            shut_down(i);
            continue;
        }
        try {
            threads.emplace_back(shut_down, i);
        } catch (const std::exception &) {  // no thread, or no memory for one
            // Sent from here instead: a worker must not be left running.
            report("[MAIN - reduce] Failed to create thread");
            shut_down(i);
        }
    }
    for (std::thread &t : threads) t.join();
}

int qsort_sort_comparer(const void *a, const void *b) {
    const dyad *x = *static_cast<const dyad *const *>(a);
    const dyad *y = *static_cast<const dyad *const *>(b);
    if (!x->value) return 1;
    if (!y->value) return -1;
    int64_t fx = leading_count(x->value);
    int64_t fy = leading_count(y->value);
    if (fx != fy) return fx > fy ? -1 : 1;
    return std::strcmp(x->key, y->key);
}

bool print_words_list(std::string_view text, FILE *out, size_t top) {
    // Count text as checked replies make it (letters, then digits) is
    // summed in the flat table; other text keeps its value text as it is.
    if (!text.empty() && entry_shaped(text, is_digit)) {
        count_table counts;
        return counts.fold(text) && counts.print(out, top);
    }
    dyad *head = nullptr;
    dyad *tail = nullptr;
    bool ok = extract_dyads(text, &head, &tail, false) == 0;
    if (!ok) report("[MAIN - print_words_list] Failed to read the counts");
    std::vector<dyad *> sorted;
    try {
        for (dyad *d = head; ok && d; d = d->next) sorted.push_back(d);
    } catch (const std::bad_alloc &) {
        errno = ENOMEM;
        report("[MAIN - print_words_list] Failed to allocate memory for sorting");
        ok = false;
    }
    if (ok) {
        std::qsort(sorted.data(), sorted.size(), sizeof(dyad *), qsort_sort_comparer);
        std::fputs("word,frequency\n", out);
        sorted.resize(std::min(sorted.size(), top));
        for (const dyad *d : sorted) std::fprintf(out, "%s,%s\n", d->key, d->value);
    }
    free_dyads(&head, &tail);
    return ok;
}
