// Diagnostics shared by both programs. A *report* is perror's form (message,
// ": ", the system error text) and always appears; a *progress* line is
// printf-formatted text that --quiet silences. Both go to standard error.
#pragma once

#include <cerrno>
#include <cstdarg>
#include <cstdio>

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

// Leaves errno as it was, so that a caller's own report names the same cause.
inline void report(const char *message) {
    int err = errno;
    std::perror(message);
    errno = err;
}
