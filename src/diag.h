// Diagnostics shared by both programs. A *report* is perror's form (message,
// ": ", the system error text) and always appears; a *progress* line is
// printf-formatted text that --quiet silences. Both go to standard error.
#pragma once

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <string_view>

// Writes all of text to fd, as writes to a pipe or a terminal may take
// less at a time; false when one fails.
inline bool write_all(int fd, std::string_view text) {
    while (!text.empty()) {
        ssize_t n = write(fd, text.data(), text.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        text.remove_prefix(size_t(n));
    }
    return true;
}

inline bool &quiet_mode() {
    static bool quiet = false;
    return quiet;
}

__attribute__((format(printf, 1, 2))) inline void progress(const char *fmt, ...) {
    if (quiet_mode()) return;
    va_list args;
    va_start(args, fmt);
    std::vfprintf(stderr, fmt, args);
    va_end(args);
}

// A progress line of start, bytes of any length, and end, written whole
// even while other threads write theirs.
inline void progress_bytes(const char *start, std::string_view bytes, const char *end) {
    if (quiet_mode()) return;
    flockfile(stderr);
    std::fputs(start, stderr);
    if (!bytes.empty()) std::fwrite(bytes.data(), 1, bytes.size(), stderr);
    std::fputs(end, stderr);
    funlockfile(stderr);
}

// Leaves errno as it was, so that a caller's own report names the same cause.
inline void report(const char *message) {
    int err = errno;
    std::perror(message);
    errno = err;
}

// "PROGRAM: WHAT: cause", naming what could not be used (a file, an
// endpoint) beside the report above it; errno is left as it was.
inline void report_named(const char *program, const char *what) {
    int err = errno;
    std::fprintf(stderr, "%s: %s: %s\n", program, what, std::strerror(err));
    errno = err;
}

// A note that may come once per connection (a refused client, a dropped
// connection), so at any rate a client likes: the first is written at
// once, later ones within the interval are counted, and the count is
// written as one line once the interval has passed (by the next note, or
// by flush(), which the caller calls now and then). Safe from any thread.
class collapsed_note {
public:
    // one: the note for one ("refused a client whose key is not allowed");
    // more: the same for a count, with %lu for it ("refused %lu more clients
    // whose key is not allowed").
    collapsed_note(const char *program, const char *one, const char *more, std::chrono::seconds interval)
        : program_(program), one_(one), more_(more), interval_(interval) {}

    // One more occurrence, from (an address).
    void note(const std::string &from) {
        std::lock_guard<std::mutex> lock(m_);
        auto now = std::chrono::steady_clock::now();
        if (held_ == 0 && now - last_written_ >= interval_) {
            std::fprintf(stderr, "%s: %s, from %s\n", program_, one_, from.c_str());
            last_written_ = now;
            return;
        }
        ++held_;
        last_from_ = from;
        write_held(now);
    }
    // Writes the count held back once its interval has passed.
    void flush() {
        std::lock_guard<std::mutex> lock(m_);
        write_held(std::chrono::steady_clock::now());
    }

private:
    void write_held(std::chrono::steady_clock::time_point now) {
        if (held_ == 0 || now - last_written_ < interval_) return;
        char more[160];
        std::snprintf(more, sizeof more, more_, held_);
        std::fprintf(stderr, "%s: %s in the last %lld s, the last from %s\n", program_, more,
                     static_cast<long long>(std::chrono::duration_cast<std::chrono::seconds>(now - last_written_).count()),
                     last_from_.c_str());
        held_ = 0;
        last_written_ = now;
    }

    const char *program_;
    const char *one_;
    const char *more_;
    std::chrono::seconds interval_;
    std::mutex m_;
    std::chrono::steady_clock::time_point last_written_{};
    unsigned long held_ = 0;
    std::string last_from_;
};

namespace diag_detail {
// One pointer, so that the note can change while a signal may come.
inline std::atomic<const char *> signal_note{""};

// Whether a status line stands drawn in place on the terminal, so that
// what is written next must clear it first (set by its owner).
inline std::atomic<bool> status_line_drawn{false};
inline constexpr char CLEAR_LINE[] = "\r\x1b[K";

// Set by the first stop signal's handler, which ends the process: one
// that comes meanwhile (a terminal's and a supervisor's at once, on two
// threads) leaves it to that one, so the note is written once, and whole.
inline std::atomic_flag stopping = ATOMIC_FLAG_INIT;

inline void on_stop_signal(int sig) {
    if (stopping.test_and_set()) return;
    // Only async-signal-safe calls here: write the note, then let the
    // signal's default action end the process, so the parent sees it.
    ssize_t ignored = 0;
    if (status_line_drawn.load()) ignored = write(STDERR_FILENO, CLEAR_LINE, sizeof CLEAR_LINE - 1);
    const char *note = signal_note.load();
    ignored = write(STDERR_FILENO, note, std::strlen(note));
    (void)ignored;
    signal(sig, SIG_DFL);
    raise(sig);
}
}  // namespace diag_detail

// SIGINT and SIGTERM end the process at once, with note (a whole line) on
// standard error first. Set even when the parent left them ignored, as a
// shell does for its background jobs, so that stopping always works.
inline void stop_on_signals(const char *note) {
    diag_detail::signal_note = note;
    struct sigaction action {};
    action.sa_handler = diag_detail::on_stop_signal;
    sigemptyset(&action.sa_mask);
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
}

// The note a stop signal writes from now on (a whole line, never freed).
inline void set_signal_note(const char *note) { diag_detail::signal_note = note; }
