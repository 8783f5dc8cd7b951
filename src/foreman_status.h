// foreman_status: what a run did and how far it is: the counters the
// request threads keep, the progress line, and the --stats report.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

class count_table;
class input_feed;
class worker_ring;

// What a run did, for --stats: counted by the request threads as they go.
struct run_stats {
    explicit run_stats(size_t workers)
        : chunks(std::make_unique<std::atomic<uint64_t>[]>(workers)),
          bytes(std::make_unique<std::atomic<uint64_t>[]>(workers)),
          replies(std::make_unique<std::atomic<uint64_t>[]>(workers)) {}
    std::atomic<uint64_t> bytes_read{0};
    std::atomic<uint64_t> failed_attempts{0};
    // Late requests sent to an idle worker too, and those whose backup's
    // reply came first.
    std::atomic<uint64_t> backups_sent{0};
    std::atomic<uint64_t> backups_won{0};
    // The inputs counted, when the run was given several (--input,
    // --files0-from); -1: one, not said.
    int64_t inputs = -1;
    // Those inputs as they are read: files done of files, bytes in (as
    // stored) and out (the text); null with one input.
    const input_feed *feed = nullptr;
    // When the whole input had been read and cleaned (the phases only).
    std::chrono::steady_clock::time_point input_ready;
    // For the progress line: what the current step is, how many bytes it
    // has (0: not known), and how many are done.
    std::atomic<const char *> step{"starting"};
    std::atomic<uint64_t> step_total{0};
    std::atomic<uint64_t> step_done{0};
    std::atomic<int64_t> step_began{0};  // steady_clock's count when it began
    void begin(const char *name, uint64_t total) {
        step_done = 0;
        step_total = total;
        step_began = std::chrono::steady_clock::now().time_since_epoch().count();
        step = name;
    }
    // For each worker position: requests it answered, their payload bytes,
    // and the bytes of its good replies.
    std::unique_ptr<std::atomic<uint64_t>[]> chunks;
    std::unique_ptr<std::atomic<uint64_t>[]> bytes;
    std::unique_ptr<std::atomic<uint64_t>[]> replies;
};

// The seconds each step of a run took, for --stats.
class steps {
public:
    using clock = std::chrono::steady_clock;
    // The step that ends now (or at until) began where the last one ended.
    void mark(const char *name, clock::time_point until = clock::now()) {
        try {
            names_.reserve(names_.size() + 1);
            seconds_.reserve(names_.size() + 1);
        } catch (const std::bad_alloc &) {
            return;  // a figure short in --stats; the run goes on
        }
        names_.push_back(name);
        seconds_.push_back(std::chrono::duration<double>(until - last_).count());
        last_ = until;
    }
    double total() const { return std::chrono::duration<double>(last_ - start_).count(); }
    std::vector<const char *> names_;
    std::vector<double> seconds_;

private:
    clock::time_point start_ = clock::now();
    clock::time_point last_ = start_;
};

// The progress line. On a terminal (TERM not "dumb") it is one line on
// standard error, rewritten in place at most ten times a second, cut to the
// terminal's width so that it never wraps, and cleared at the end, as
// ninja's status line is; elsewhere (when asked for) a plain line a second.
class progress_line {
public:
    progress_line(const run_stats &stats, const worker_ring &ring) : stats_(stats), ring_(ring) {}
    ~progress_line() { stop(); }
    static bool smart_terminal();
    // Every report and line of the program's (and libzmq's) goes through
    // stderr: made a stream that clears the line, while it is drawn,
    // before it writes, as ninja does; the line is drawn again at its next
    // tick. Once, before libzmq's threads start (they may write to
    // stderr), and for the rest of the process: once the line is gone it
    // writes straight through.
    static void clear_before_writes();
    // Call clear_before_writes() first on a smart terminal. False when no
    // thread could draw it (the count goes on without).
    bool start();
    void stop();

private:
    void run();
    void draw(const char *name, double seconds);

    const run_stats &stats_;
    const worker_ring &ring_;
    bool smart_ = false;
    std::mutex m_;
    std::condition_variable cv_;
    bool stopping_ = false;
    std::thread thread_;
};

// The --stats report on standard error, one line each: bytes read, words,
// distinct words, requests and bytes per worker, failed attempts, seconds
// per step, peak memory and MB/s.
void print_stats(const run_stats &stats, const worker_ring &ring, const count_table &counted, const steps &timing);
