// command_line: what both programs do first, and how both read numbers.
// Standard input, output and error are made to exist before libzmq (or
// anything else) opens a descriptor, the open-file limit is raised as far
// as allowed, and every number on the command line
// is decimal digits alone: "27520xyz", " 5", "+5" and "0x10" are refused,
// not read as far as they go.
#pragma once

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

namespace command_line {

// Opens /dev/null on each of descriptors 0-2 that is closed, first thing in
// main. Otherwise the next descriptor opened (libzmq's wake-up eventfd)
// would take the number, and the table would be written into it, or
// standard input read from it. Input gets /dev/null to read (an empty
// input); output and error get it opened for reading only, so that a
// write fails (EBADF) as it would on the closed descriptor, and foreman
// reports that it could not write the table. False when /dev/null could
// not be opened: the caller must end at once.
inline bool standard_descriptors() {
    for (int fd = 0; fd <= 2; ++fd) {
        if (fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
        // The lowest free number: fd, as the ones below it are open.
        int got = open("/dev/null", O_RDONLY);
        if (got != fd) {
            if (got >= 0) close(got);
            return false;
        }
    }
    return true;
}

// Raises the soft limit on open files to the hard one, as far as allowed,
// and returns it: both programs hold a connection per client or worker,
// and systemd's and the shell's soft default (1024) is far below the hard
// one.
inline size_t raise_descriptor_limit() {
    rlimit lim{};
    if (getrlimit(RLIMIT_NOFILE, &lim) != 0) return 1024;
    if (lim.rlim_cur < lim.rlim_max) {
        rlimit raised = lim;
        raised.rlim_cur = lim.rlim_max;
        if (setrlimit(RLIMIT_NOFILE, &raised) == 0) lim = raised;
    }
    return lim.rlim_cur > SIZE_MAX / 2 ? SIZE_MAX / 2 : size_t(lim.rlim_cur);
}

// A whole number in decimal digits alone, from least to most; nullopt for
// anything else (empty, a sign, spaces, another base, too large).
inline std::optional<uint64_t> whole(std::string_view text, uint64_t least, uint64_t most) {
    if (text.empty()) return std::nullopt;
    uint64_t n = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        uint64_t digit = uint64_t(c - '0');
        if (n > (UINT64_MAX - digit) / 10) return std::nullopt;
        n = n * 10 + digit;
    }
    if (n < least || n > most) return std::nullopt;
    return n;
}

// A port, 1-65535, in decimal digits alone; 0 for anything else.
inline int port(std::string_view text) { return int(whole(text, 1, 65535).value_or(0)); }

// Seconds as decimal digits with an optional fraction ("10", "1.5"), at
// most most_seconds; nullopt for anything else ("0x10", "1e3", "inf", ".5").
inline std::optional<double> seconds(std::string_view text, double most_seconds) {
    size_t point = text.find('.');
    std::string_view whole_part = text.substr(0, point);
    std::string_view fraction = point == std::string_view::npos ? std::string_view() : text.substr(point + 1);
    auto digits = [](std::string_view s) { return !s.empty() && s.find_first_not_of("0123456789") == s.npos; };
    if (!digits(whole_part) || (point != std::string_view::npos && !digits(fraction))) return std::nullopt;
    double s = std::strtod(std::string(text).c_str(), nullptr);
    if (!std::isfinite(s) || s > most_seconds) return std::nullopt;
    return s;
}

// Writes text (--help, --version) to standard output: the exit status, 1
// (said, as program's) when it could not be written.
inline int print(const char *program, const char *text) {
    if (std::fputs(text, stdout) >= 0 && std::fflush(stdout) == 0) return 0;
    std::fprintf(stderr, "%s: %s\n", program, std::strerror(errno));
    return 1;
}

}  // namespace command_line
