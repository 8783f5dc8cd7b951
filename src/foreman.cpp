#include "foreman.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <new>
#include <thread>

#include "diag.h"
#include "dyad.h"

char *words_list = nullptr;
std::mutex words_mutex;

namespace {

size_t words_len = 0;  // bytes of words_list, guarded by words_mutex
size_t words_cap = 0;  // bytes allocated for it

bool is_digit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

bool append_words(std::string_view reply) {
    std::lock_guard<std::mutex> lock(words_mutex);
    size_t need = words_len + reply.size() + 1;
    if (need > words_cap) {
        // Doubling keeps the cost of collecting linear in what is collected.
        size_t cap = std::max(need, words_cap * 2);
        char *grown = static_cast<char *>(std::realloc(words_list, cap));
        if (!grown) {
            report(words_list ? "[THREAD] Failed to realloc memory for words_list"
                              : "[THREAD] Failed to allocate memory for words_list");
            return false;
        }
        words_list = grown;
        words_cap = cap;
    }
    std::memcpy(words_list + words_len, reply.data(), reply.size());
    words_len += reply.size();
    words_list[words_len] = '\0';
    return true;
}

char *take_words_list() {
    std::lock_guard<std::mutex> lock(words_mutex);
    char *text = words_list;
    words_list = nullptr;
    words_len = words_cap = 0;
    return text;
}

FILE *open_input(const char *path) {
    // Non-blocking, so that opening a pipe with no writer cannot hang.
    int fd = open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return nullptr;
    struct stat st;
    int err = 0;
    if (fstat(fd, &st) != 0) {
        err = errno;
    } else if (S_ISDIR(st.st_mode)) {
        err = EISDIR;
    } else if (!S_ISREG(st.st_mode)) {
        std::fprintf(stderr, "foreman: %s is not a regular file\n", path);
        err = EINVAL;
    }
    if (err) {
        close(fd);
        errno = err;
        return nullptr;
    }
    FILE *file = fdopen(fd, "rb");
    if (!file) close(fd);
    return file;
}

std::optional<std::string> get_file_content(FILE *file) {
    if (!file) {
        report("Failed to open file");
        return std::nullopt;
    }
    std::string content;
    bool failed = false;
    try {
        if (fseeko(file, 0, SEEK_END) == 0) {
            off_t size = ftello(file);
            rewind(file);
            content.resize(size > 0 ? static_cast<size_t>(size) : 0);
            content.resize(std::fread(content.data(), 1, content.size(), file));
        }
        // A file that grew since its size was taken is read to its end.
        char more[65536];
        for (size_t n; !std::ferror(file) && (n = std::fread(more, 1, sizeof more, file)) > 0;) {
            content.append(more, n);
        }
        failed = std::ferror(file);
    } catch (const std::bad_alloc &) {
        errno = ENOMEM;
        report("Failed to allocate memory for entire file");
        failed = true;
    }
    int err = errno;
    std::fclose(file);
    if (failed) {
        errno = err;
        return std::nullopt;
    }
    return content;
}

namespace {

// For each byte: its lower-case letter, or 0 for a non-letter.
struct letter_table {
    unsigned char lower[256] = {};
    constexpr letter_table() {
        for (int c = 0; c < 256; ++c) {
            if (is_letter(static_cast<unsigned char>(c))) lower[c] = static_cast<unsigned char>(to_lower_letter(c));
        }
    }
};
constexpr letter_table letters;

}  // namespace

namespace {

// Cleans n bytes at p in place and returns the cleaned length. Branch-free,
// as word ends are too frequent to predict: every byte is written, and the
// write position moves on only for what is kept. It never passes the read
// position.
size_t clean_in_place(char *p, size_t n) {
    size_t out = 0;
    size_t after_non_letter = 0;
    for (size_t i = 0; i < n; ++i) {
        unsigned char lower = letters.lower[static_cast<unsigned char>(p[i])];
        size_t is_letter_byte = lower != 0;
        p[out] = ' ';
        out += is_letter_byte & after_non_letter & (out != 0);
        p[out] = static_cast<char>(lower);
        out += is_letter_byte;
        after_non_letter = !is_letter_byte;
    }
    return out;
}

}  // namespace

std::string sanitize_input(std::string text) {
    // Large texts are cleaned in slices side by side, each slice ending on a
    // non-letter so that no word is split, then joined with single spaces.
    constexpr size_t SLICE_MIN = 4 << 20;
    size_t slices = std::min<size_t>(std::max(1u, std::thread::hardware_concurrency()), 8);
    slices = std::max<size_t>(1, std::min(slices, text.size() / SLICE_MIN));
    std::vector<size_t> bounds{0};
    for (size_t k = 1; k < slices; ++k) {
        size_t at = std::max(bounds.back(), text.size() * k / slices);
        while (at < text.size() && is_letter(text[at])) ++at;
        bounds.push_back(at);
    }
    bounds.push_back(text.size());
    std::vector<size_t> lengths(slices);
    std::vector<std::thread> threads;
    for (size_t k = 0; k < slices; ++k) {
        auto clean = [&, k] { lengths[k] = clean_in_place(text.data() + bounds[k], bounds[k + 1] - bounds[k]); };
        try {
            if (k + 1 < slices) threads.emplace_back(clean); else clean();
        } catch (const std::system_error &) {
            clean();
        }
    }
    for (std::thread &t : threads) t.join();
    size_t out = 0;
    for (size_t k = 0; k < slices; ++k) {
        if (lengths[k] == 0) continue;
        // Every slice but the first starts on a non-letter: one space before
        // it. The joined text may reach the slice's own first byte, so the
        // space is written after the move.
        size_t space = out > 0;
        std::memmove(text.data() + out + space, text.data() + bounds[k], lengths[k]);
        if (space) text[out] = ' ';
        out += space + lengths[k];
    }
    text.resize(out);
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

uint64_t word_count(std::string_view text) {
    uint64_t words = 0;
    bool before = false;
    for (char c : text) {
        bool now = is_letter(c);
        words += now & !before;
        before = now;
    }
    return words;
}

}  // namespace

bool reply_ok(TYPE type, std::string_view payload, std::string_view reply) {
    switch (type) {
    case MAP: {
        // Entry-shaped with "1" values: its marks must be the payload's words.
        if (!entry_shaped(reply, [](char c) { return c == '1'; })) return false;
        uint64_t marks = 0;
        for (char c : reply) marks += c == '1';
        return marks == word_count(payload);
    }
    case RED: {
        // The counts must add up to the payload's tally marks.
        if (reply.empty() || !entry_shaped(reply, is_digit)) return false;
        uint64_t marks = 0;
        for (char c : payload) marks += !is_letter(c);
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
        return !bad && sum + count == marks;
    }
    case RIP:
        return std::string_view(reply.data(), strnlen(reply.data(), reply.size())) == RIP_TAG;
    default:
        return false;
    }
}

port_ring::port_ring(std::vector<int> ports)
    : ports_(std::move(ports)), failed_(new std::atomic<bool>[ports_.size()]) {
    for (size_t i = 0; i < ports_.size(); ++i) failed_[i] = false;
}

long port_ring::next_live(size_t &pos) const {
    for (size_t k = 0; k < ports_.size(); ++k) {
        size_t i = (pos + k) % ports_.size();
        if (!failed_[i]) {
            pos = i + 1;
            return long(i);
        }
    }
    return -1;
}

void port_ring::mark_failed(int port) {
    for (size_t i = 0; i < ports_.size(); ++i) {
        if (ports_[i] == port) failed_[i] = true;
    }
}

namespace {

// The most a reply to a request of payload bytes may hold. A good reply is
// at most the payload and a byte: a map reply has each word once plus one
// mark per occurrence, a reduce reply a count no longer than its marks, a
// shutdown reply 4 bytes. libzmq holds the peers' handshake to the same
// limit, hence the floor.
int64_t reply_limit(size_t payload) { return std::max<int64_t>(int64_t(payload) + 16, 64 << 10); }

wire::socket connect(wire::context &ctx, int port, int timeout_ms, int64_t max_reply) {
    wire::socket sock(ctx, ZMQ_REQ);
    if (!sock || !sock.set_max_message(max_reply)) {
        report("[THREAD] Failed to create socket");
        sock.close();
        return sock;
    }
    // A closed socket drops what it still holds, so a late reply can never
    // be taken for another request's.
    sock.set_linger(0);
    sock.set_timeout(timeout_ms);
    char endpoint[ENDPOINT_SIZE];
    if (!wire::endpoint(CONNECT_FORMAT, port, endpoint) || zmq_connect(sock.get(), endpoint) != 0) {
        report("Failed to connect");
        sock.close();
        return sock;
    }
    progress("[THREAD] Connected to worker: %s\n", endpoint);
    return sock;
}

// One request and one reply on sock.
bool exchange(wire::socket &sock, const std::shared_ptr<const std::string> &request, wire::message &reply) {
    progress("[THREAD] Send request: %.*s\n", int(request->size()), request->data());
    if (!sock.send_shared(request)) {
        report("[THREAD] Failed to send request");
        return false;
    }
    progress("[THREAD]: Waiting for response\n");
    if (!sock.recv(reply)) {
        report("[THREAD] Failed to receive reply");
        return false;
    }
    return true;
}

std::shared_ptr<const std::string> request_text(const THREAD_ARGS &args) {
    auto request = std::make_shared<std::string>(args.type == MAP ? MAP_TAG : args.type == RED ? RED_TAG : RIP_TAG);
    if (args.type != RIP) *request += args.data;
    return request;
}

}  // namespace

bool receiverFunc(const THREAD_ARGS &args, size_t first, requester &r) {
    std::shared_ptr<const std::string> request = request_text(args);
    size_t pos = first;
    for (int tries = 0; tries <= r.opts.retries; ++tries) {
        // The first attempt goes to args.port unless that worker has failed.
        long at = r.ports.next_live(pos);
        if (at < 0) break;
        int port = r.ports.port(size_t(at));
        if (tries > 0) std::fprintf(stderr, "[THREAD] Sending the chunk again, to port %d\n", port);
        wire::socket &sock = r.sockets[size_t(at)];
        if (!sock) sock = connect(r.ctx, port, r.opts.timeout_ms, r.max_reply);
        wire::message reply;
        bool answered = sock && exchange(sock, request, reply);
        if (answered && reply_ok(args.type, args.data, reply.view())) return append_words(reply.view());
        if (answered) std::fprintf(stderr, "[THREAD] Incomplete reply from port %d\n", port);
        // A REQ socket that missed its reply cannot send again.
        sock.close();
        // A worker that failed once gets no more work this run.
        r.ports.mark_failed(port);
    }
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

// Hands out the chunks of a text in order, to whichever request thread asks.
class chunk_feed {
public:
    chunk_feed(std::string_view text, size_t window, cutter cut) : text_(text), window_(window), cut_(cut) {}

    // The next chunk and its number; false at the end or once stopped.
    bool next(size_t &number, std::string_view &chunk) {
        std::lock_guard<std::mutex> lock(m_);
        if (stopped_ || offset_ >= text_.size()) return false;
        size_t len = cut_(text_, offset_, window_);
        chunk = text_.substr(offset_, len);
        offset_ += len;
        number = handed_out_++;
        return true;
    }

    // Hands out nothing more; returns how many chunks were never handed out.
    size_t stop() {
        std::lock_guard<std::mutex> lock(m_);
        stopped_ = true;
        size_t left = 0;
        for (; offset_ < text_.size(); ++left) offset_ += cut_(text_, offset_, window_);
        return left;
    }

private:
    std::string_view text_;
    size_t window_;
    cutter cut_;
    std::mutex m_;
    size_t offset_ = 0;
    size_t handed_out_ = 0;
    bool stopped_ = false;
};

// Runs the requests of a map or reduce phase on at most opts.jobs threads,
// each with one messaging context for its life. Returns the chunks lost.
size_t run_requests(TYPE type, std::string_view text, cutter cut, const settings &opts, port_ring &ports,
                    const char *thread_report) {
    chunk_feed feed(text, opts.chunk_size, cut);
    std::atomic<size_t> lost{0};
    int64_t max_reply = reply_limit(longest_chunk(text, opts.chunk_size, cut));
    auto work = [&] {
        requester r(ports, opts, max_reply);
        if (!r.ctx) {
            report("[THREAD] Failed to create context");
            return;
        }
        size_t number;
        std::string_view chunk;
        while (feed.next(number, chunk)) {
            size_t first = number % ports.size();
            THREAD_ARGS args{ports.port(first), chunk, type};
            if (!receiverFunc(args, first, r)) {
                lost += 1 + feed.stop();
            }
        }
    };
    size_t most = text.size() / std::max<size_t>(opts.chunk_size, 1) + 1;
    std::vector<std::thread> threads;
    for (size_t i = 0; i < std::min(opts.jobs, most); ++i) {
        try {
            threads.emplace_back(work);
        } catch (const std::system_error &) {
            report(thread_report);
            break;
        }
    }
    if (threads.empty()) work();
    for (std::thread &t : threads) t.join();
    // Chunks left over when no thread could send them are lost too.
    return lost + feed.stop();
}

}  // namespace

size_t map(const settings &opts, port_ring &ports, const char *file_name) {
    std::optional<std::string> content = get_file_content(open_input(file_name));
    if (!content) {
        report("Failed to read file");
        std::exit(1);
    }
    std::string cleaned = sanitize_input(std::move(*content));
    return run_requests(MAP, cleaned, map_window, opts, ports, "[MAIN - map] Failed to create thread");
}

size_t reduce(const settings &opts, port_ring &ports, const char *text) {
    if (text == nullptr || ports.size() == 0) {
        progress("[MAIN - reduce] Invalid input parameters.\n");
        return 0;
    }
    return run_requests(RED, text, reduce_window, opts, ports, "[MAIN - reduce] Failed to create thread");
}

void rip(const settings &opts, port_ring &ports) {
    constexpr int RIP_WAIT_MS = 2000;
    // One shutdown request per port given, repeated ports included, and no
    // retry elsewhere: each is meant for its own worker.
    auto shut_down = [&](int port) {
        wire::context ctx;
        if (!ctx) {
            report("[THREAD] Failed to create context");
            return;
        }
        // An idle worker answers at once; one that is gone must not hold up the end.
        int wait = opts.timeout_ms < 0 ? RIP_WAIT_MS : std::min(opts.timeout_ms, RIP_WAIT_MS);
        wire::socket sock = connect(ctx, port, wait, reply_limit(RIP_REPLY_LENGTH));
        wire::message reply;
        if (!sock || !exchange(sock, std::make_shared<const std::string>(RIP_TAG), reply)) return;
        if (reply_ok(RIP, RIP_TAG, reply.view())) {
            errno = 0;
            if (!quiet_mode()) report("[THREAD] Got rip -> shutting down");
        } else {
            std::fprintf(stderr, "[THREAD] Unexpected reply to rip from port %d\n", port);
        }
    };
    std::vector<std::thread> threads;
    for (size_t i = 0; i < ports.size(); ++i) {
        try {
            threads.emplace_back(shut_down, ports.port(i));
        } catch (const std::system_error &) {
            report("[MAIN - reduce] Failed to create thread");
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

bool print_words_list(std::string_view text, FILE *out) {
    dyad *head = nullptr;
    dyad *tail = nullptr;
    bool ok = extract_dyads(text, &head, &tail, false) == 0;
    std::vector<dyad *> sorted;
    try {
        for (dyad *d = head; d; d = d->next) sorted.push_back(d);
    } catch (const std::bad_alloc &) {
        errno = ENOMEM;
        report("[MAIN - print_words_list] Failed to allocate memory for sorting");
        ok = false;
    }
    if (ok) {
        std::qsort(sorted.data(), sorted.size(), sizeof(dyad *), qsort_sort_comparer);
        std::fputs("word,frequency\n", out);
        for (const dyad *d : sorted) std::fprintf(out, "%s,%s\n", d->key, d->value);
    }
    free_dyads(&head, &tail);
    return ok;
}
