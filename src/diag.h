// Diagnostics shared by both programs. A *report* is perror's form (message,
// ": ", the system error text) and always appears; a *progress* line is
// printf-formatted text that --quiet silences. Both go to standard error.
#pragma once

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string_view>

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

namespace diag_detail {
// One pointer, so that the note can change while a signal may come.
inline std::atomic<const char *> signal_note{""};

inline void on_stop_signal(int sig) {
    // Only async-signal-safe calls here: write the note, then let the
    // signal's default action end the process, so the parent sees it.
    const char *note = signal_note.load();
    ssize_t ignored = write(STDERR_FILENO, note, std::strlen(note));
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
