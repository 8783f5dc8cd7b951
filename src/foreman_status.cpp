// foreman_status: the progress line and the --stats report; see
// foreman_status.h.
#include "foreman_status.h"

#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "diag.h"
#include "foreman_feed.h"
#include "foreman_ring.h"
#include "foreman_table.h"

// A background thread wakes at a fixed interval, reads the run's counters, the feed's tally when
// there is one and the ring's health counts, and shows them as one line on stderr. A smart
// terminal has that line redrawn in place ten times a second; elsewhere a new line is printed each
// second. The flag status_line_drawn is shared by the drawing, the replaced stderr stream and
// stop(): whichever exchanges it from true to false erases the line, so it is erased once per
// drawing. print_stats() stands apart from the thread and writes the run's totals as "stats:"
// lines.
bool progress_line::smart_terminal() {
    const char *term = std::getenv("TERM");
    return isatty(STDERR_FILENO) && term && std::strcmp(term, "dumb") != 0;
}

// Replaces the stderr stream with one whose writes first erase a drawn progress line, so that
// other reports start on an empty line. The drawing itself goes straight to the descriptor and
// does not pass through here.
void progress_line::clear_before_writes() {
    cookie_io_functions_t io{};
    io.write = [](void *, const char *buf, size_t size) -> ssize_t {
        if (diag_detail::status_line_drawn.exchange(false)) write_all(STDERR_FILENO, diag_detail::CLEAR_LINE);
        return write_all(STDERR_FILENO, std::string_view(buf, size)) ? ssize_t(size) : -1;
    };
    FILE *clearing = fopencookie(nullptr, "w", io);
    // On failure stderr stays as it was: reports still come out, without the erasing.
    if (!clearing) return;
    // Unbuffered, so that a report erases the line and appears when it is written, not at some
    // later flush.
    setvbuf(clearing, nullptr, _IONBF, 0);
    stderr = clearing;
}

bool progress_line::start() {
    // Set before the thread exists, since run() and draw() read it without taking the lock.
    smart_ = smart_terminal();
    try {
        thread_ = std::thread([this] { run(); });
    } catch (const std::exception &) {  // no thread, or no memory for one
        return false;  // no progress line, the count goes on
    }
    return true;
}

void progress_line::stop() {
    // Not joinable when start() was not called or failed, or when stop() has already joined, so a
    // repeated call does nothing.
    if (!thread_.joinable()) return;
    {
        // Changed under the lock, so that run() cannot check the flag, miss the change and then
        // sleep through the notification.
        std::lock_guard<std::mutex> lock(m_);
        stopping_ = true;
    }
    cv_.notify_all();
    thread_.join();
    // The thread has ended, so nothing draws the line again after this last erasing.
    flockfile(stderr);
    if (diag_detail::status_line_drawn.exchange(false)) write_all(STDERR_FILENO, diag_detail::CLEAR_LINE);
    funlockfile(stderr);
}

void progress_line::run() {
    using clock = std::chrono::steady_clock;
    std::unique_lock<std::mutex> lock(m_);
    for (;;) {
        auto every = smart_ ? std::chrono::milliseconds(100) : std::chrono::milliseconds(1000);
        // The wait comes before the drawing, so a run shorter than one interval shows no line. It
        // gives the lock up while asleep, and a stop ends it at once.
        if (cv_.wait_for(lock, every, [this] { return stopping_; })) return;
        clock::time_point began{clock::duration(stats_.step_began.load())};
        draw(stats_.step.load(), std::chrono::duration<double>(clock::now() - began).count());
    }
}

void progress_line::draw(const char *name, double seconds) {
    uint64_t total = stats_.step_total.load();
    uint64_t done = stats_.step_done.load();
    // Keeps the percentage within 100 and the unsigned total - done below from wrapping round.
    if (total && done > total) done = total;
    char line[512];
    int n;
    double rate = seconds > 0 ? double(done) / seconds / 1e6 : 0;
    if (total) {
        n = std::snprintf(line, sizeof line, "%s %.1f/%.1f MB (%.0f%%), %.1f MB/s", name, done / 1e6, total / 1e6,
                          100.0 * double(done) / double(total), rate);
        if (rate > 0 && done < total) {
            // The added half makes %.0f round up. With 290 of 1000 MB done in 5.8 s, the rate is
            // 50 MB/s and 710 MB remain: 14.2 s, printed as 15.
            n += std::snprintf(line + n, sizeof line - size_t(n), ", %.0f s left",
                               double(total - done) / 1e6 / rate + 0.5);
        }
    } else {
        n = std::snprintf(line, sizeof line, "%s %.1f MB, %.1f MB/s", name, done / 1e6, rate);
    }
    if (stats_.feed) {
        // Several inputs: how many are done, and how much of what is stored
        // (a compressed input's own bytes) has been read.
        input_tally t = stats_.feed->tally();
        // Writes from the start of the buffer again, replacing the step's figures above.
        n = std::snprintf(line, sizeof line, "%s: inputs %llu/%llu, in %.1f", name, (unsigned long long)t.done,
                          (unsigned long long)t.inputs, t.bytes_in / 1e6);
        if (t.bytes_in_total) {
            n += std::snprintf(line + n, sizeof line - size_t(n), "/%.1f MB (%.0f%%)", t.bytes_in_total / 1e6,
                               100.0 * double(std::min(t.bytes_in, t.bytes_in_total)) / double(t.bytes_in_total));
        } else {
            n += std::snprintf(line + n, sizeof line - size_t(n), " MB");
        }
        double in_rate = seconds > 0 ? double(t.bytes_in) / seconds / 1e6 : 0;
        n += std::snprintf(line + n, sizeof line - size_t(n), ", out %.1f MB, %.1f MB/s in", t.bytes_out / 1e6, in_rate);
        if (t.bytes_in_total && in_rate > 0 && t.bytes_in < t.bytes_in_total) {
            n += std::snprintf(line + n, sizeof line - size_t(n), ", %.0f s left",
                               double(t.bytes_in_total - t.bytes_in) / 1e6 / in_rate + 0.5);
        }
    }
    size_t set_aside = 0;
    size_t dropped = 0;
    ring_.health_counts(set_aside, dropped);
    // A worker is counted as set aside or as dropped, not both, so this cannot go below zero: of 5
    // workers, 1 set aside and 1 dropped leave 3. One not yet tried counts as answering.
    size_t answering = ring_.worker_count() - set_aside - dropped;
    n += std::snprintf(line + n, sizeof line - size_t(n), "; workers: %zu answering, %zu set aside", answering,
                       set_aside);
    if (dropped) n += std::snprintf(line + n, sizeof line - size_t(n), ", %zu dropped", dropped);
    std::snprintf(line + n, sizeof line - size_t(n), "; %llu failed attempts",
                  (unsigned long long)stats_.failed_attempts.load());
    if (!smart_) {
        std::fprintf(stderr, "%s\n", line);
        return;
    }
    winsize ws{};
    // One column short of the terminal's width, so that the line does not wrap onto a second row;
    // 79 when the width cannot be told.
    size_t width = ioctl(STDERR_FILENO, TIOCGWINSZ, &ws) == 0 && ws.ws_col > 1 ? ws.ws_col - 1 : 79;
    line[std::min(width, std::strlen(line))] = 0;
    // Under the stream's lock, so that no report lands inside the line;
    // told drawn first, so that a stop signal's note clears it too.
    flockfile(stderr);
    diag_detail::status_line_drawn = true;
    write_all(STDERR_FILENO, diag_detail::CLEAR_LINE);
    write_all(STDERR_FILENO, line);
    funlockfile(stderr);
}

namespace {

// This process's peak resident size, from its own address space: the
// rusage figure keeps that of the process it was started from.
long peak_resident_kib() {
    FILE *f = std::fopen("/proc/self/status", "r");
    // The report then shows a peak of 0.0 MB.
    if (!f) return 0;
    char line[256];
    long kib = 0;
    while (std::fgets(line, sizeof line, f)) {
        // atol skips the blanks after the label and stops at the unit behind the number.
        if (std::strncmp(line, "VmHWM:", 6) == 0) kib = std::atol(line + 6);
    }
    std::fclose(f);
    return kib;
}

}  // namespace

void print_stats(const run_stats &stats, const worker_ring &ring, const count_table &counted, const steps &timing) {
    uint64_t bytes = stats.bytes_read;
    std::fprintf(stderr, "stats: bytes read %llu\n", (unsigned long long)bytes);
    // A negative count means there is no number of inputs to report.
    if (stats.inputs >= 0) std::fprintf(stderr, "stats: inputs %lld\n", (long long)stats.inputs);
    if (stats.feed) {
        input_tally t = stats.feed->tally();
        std::fprintf(stderr, "stats: inputs unpacked %llu\n", (unsigned long long)t.unpacked);
        std::fprintf(stderr, "stats: bytes in %llu\n", (unsigned long long)t.bytes_in);
    }
    std::fprintf(stderr, "stats: words %llu\n", (unsigned long long)counted.words());
    std::fprintf(stderr, "stats: distinct words %zu\n", counted.distinct());
    // By position, not by worker: an endpoint given twice gets two lines, each with its own
    // counts.
    for (size_t i = 0; i < ring.size(); ++i) {
        std::fprintf(stderr, "stats: worker %s: %llu requests, %llu bytes, %llu bytes back\n",
                     ring.worker(i).name.c_str(), (unsigned long long)stats.chunks[i].load(),
                     (unsigned long long)stats.bytes[i].load(), (unsigned long long)stats.replies[i].load());
    }
    std::fprintf(stderr, "stats: failed attempts %llu\n", (unsigned long long)stats.failed_attempts.load());
    std::fprintf(stderr, "stats: backups sent %llu, won %llu\n", (unsigned long long)stats.backups_sent.load(),
                 (unsigned long long)stats.backups_won.load());
    for (size_t i = 0; i < timing.names_.size(); ++i) {
        std::fprintf(stderr, "stats: seconds %s %.3f\n", timing.names_[i], timing.seconds_[i]);
    }
    std::fprintf(stderr, "stats: peak memory %.1f MB\n", double(peak_resident_kib()) / 1024);
    double total = timing.total();
    std::fprintf(stderr, "stats: seconds in all %.3f, %.1f MB/s\n", total, total > 0 ? double(bytes) / total / 1e6 : 0.0);
}
