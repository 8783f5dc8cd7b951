// foreman_ring: the workers of a run and how each has fared: which one a
// request goes to first, which are set aside, probed or dropped, and the
// account of their trouble at the end.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <mutex>
#include <vector>

#include "address.h"

// The workers, in the order given, and how each has fared this run. A worker that
// fails an attempt is set aside for a back-off (BACKOFF, then twice that),
// after which one request probes it: an answer gives it work again, and a
// worker that fails DROP_AFTER attempts in a row is dropped for the run.
// Three in a row, over about three seconds and three timeouts, tells a
// worker that is gone from one that restarted or was briefly busy, and a
// dead port then costs three timeouts, not one per chunk. A worker given
// twice is one worker.
//
// A worker that answers, but late (a busy host, a bad link), is set aside
// too, never dropped: LATE_IN_ROW replies in a row that came LATE_AFTER
// times later than usual, or that a backup answered first, set it aside for
// the back-off, and a probe that comes late again sets it aside for twice
// that, then four times; a reply on time gives it work again.
class worker_ring {
public:
    static constexpr int DROP_AFTER = 3;
    static constexpr std::chrono::milliseconds BACKOFF{1000};
    static constexpr int LATE_IN_ROW = 3;
    static constexpr double LATE_AFTER = 4;
    // Not sooner than this: a reply that usually takes a millisecond is
    // late by scheduling alone.
    static constexpr double LATE_FLOOR_SECONDS = 0.05;

    explicit worker_ring(std::vector<address::worker> workers, std::chrono::milliseconds backoff = BACKOFF);
    size_t size() const { return workers_.size(); }
    const address::worker &worker(size_t i) const { return workers_[i]; }
    // Where a request's first attempt goes. in_turn: by the request's
    // number, round robin, as the phases hand chunks out in order.
    // least_loaded: the position with the fewest first attempts out, so
    // that none waits while another has a queue: streaming's replies come
    // back out of order, which in turn leaves some idle. Of ties, the first
    // from the number's turn on that connected(position) says the caller
    // keeps a connection to, else the first: a new connection holds its
    // first request up, and every thread connected to every worker costs
    // the workers more than fewer connections. Told done with release()
    // once the request is.
    enum class choice { in_turn, least_loaded };
    template <typename Connected>
    size_t first_for(size_t number, choice how, Connected connected) {
        size_t n = workers_.size();
        size_t first = number % n;
        if (how == choice::in_turn) return first;
        int least = load_[first].load(std::memory_order_relaxed);
        bool linked = connected(first);
        for (size_t k = 1; k < n; ++k) {
            size_t i = (number + k) % n;
            int load = load_[i].load(std::memory_order_relaxed);
            if (load > least || (load == least && (linked || !connected(i)))) continue;
            first = i;
            least = load;
            linked = connected(i);
        }
        load_[first].fetch_add(1, std::memory_order_relaxed);
        return first;
    }
    void release(size_t i, choice how);
    // The position of the first worker from position pos on, in turn, that
    // may be given work now; pos is moved past it. Waits while every worker
    // left is set aside. -1 when every worker has been dropped. first: pos
    // is a first attempt's choice, which, if its worker is set aside or has
    // a request out past its late time, goes to the others by turns.
    // answered_since: the first worker in turn, in good health, that has
    // replied since then; if none has, that has replied at all; if none
    // has, as without.
    long next_live(size_t &pos, bool first = false,
                   std::chrono::steady_clock::time_point answered_since = {});
    // What the attempt on the worker at position i, sent at sent, came to.
    // A failure of an attempt sent before the worker's last failure tells
    // nothing new and does not count again, nor does a reply on time to one
    // sent before it was set aside as slow. untried: it never reached the
    // worker (a shortage of this process's own).
    void answered(size_t i, std::chrono::steady_clock::time_point sent = std::chrono::steady_clock::time_point::max());
    // The worker at position i gave a good reply to a request of bytes.
    void answered_length(size_t i, size_t bytes) {
        std::atomic<size_t> &longest = longest_answered_[health_of_[i]];
        size_t seen = longest.load(std::memory_order_relaxed);
        while (bytes > seen && !longest.compare_exchange_weak(seen, bytes, std::memory_order_relaxed)) {
        }
    }
    // The worker at position i replied late (replied), or a backup
    // answered first (see above), to an attempt sent at sent. True for the
    // call that set it aside. A failing worker's probe that a backup
    // overtook is a failure more.
    bool late(size_t i, bool replied, std::chrono::steady_clock::time_point sent);
    // Whether a reply to a request of bytes that took seconds came late;
    // late_after(bytes) is the time after which it is, 0 while the usual
    // time is not known yet.
    double late_after(size_t bytes) const;
    bool is_late(size_t bytes, double seconds) const {
        double after = late_after(bytes);
        return after > 0 && seconds > after;
    }
    // failed() is true for the failure that dropped the worker.
    bool failed(size_t i, std::chrono::steady_clock::time_point sent);
    void untried(size_t i);
    // Drops the worker at position i for the run at once (its keys do not
    // match ours: no retry can mend that). True for the call that did.
    bool refuse(size_t i);
    // A reply from the worker at position i failed the checks. A good
    // worker never sends one, and answering a probe on a fresh connection
    // proves nothing about the next reply, so DROP_AFTER of them in the
    // run drop it whatever it answered in between. True for the call that
    // dropped it.
    bool bad_reply(size_t i);
    // Whether the worker at position i has been dropped for the run.
    bool dropped(size_t i) const;
    // Whether a refused connection ends the attempt on the worker at
    // position i now. Once a connection to it was made, only while it is
    // set aside after a failure, with no probe of it out, another worker
    // that answered is in good health, and the run is not shutting down
    // its workers: an attempt that went out to it before its failure was
    // told (when a worker of several ports dies, the chunks of each fail at
    // once and go on to the next). Else an attempt waits as long as a
    // connection may take: it may be restarting.
    // Before, at once if another worker that answered is in good health
    // (the chunk goes there), else from REFUSAL_GRACE_MS after its first
    // refusal on (a worker started with foreman, or started again by
    // systemd a second after the last run's shutdown request, may not
    // listen yet; after that, nothing listens there).
    static constexpr int REFUSAL_GRACE_MS = 3000;
    bool refusal_is_final(size_t i);
    // The chunks are done; what is sent now (the shutdown requests) waits
    // for a worker reached before, set aside or not.
    void shutting_down() { shutting_down_.store(true, std::memory_order_relaxed); }
    // For the account of a run's trouble: an attempt on the worker at
    // position i failed with err (EPROTO: a reply that failed the checks),
    // after its connection was made or not. True for its first failure
    // this run, which --quiet still reports. request: its length in bytes.
    bool note_failure(size_t i, int err, bool connected, size_t request = 0);
    // A chunk failed on the workers at the count positions given, and was
    // then answered at position answered_by (-1: by none). Each worker is
    // told once per chunk, and the one that answered not at all.
    void note_chunk(const size_t *failed_at, size_t count, long answered_by);
    // One line on out for each worker that had trouble this run: how many
    // attempts failed and the last cause, whether it was dropped, what
    // became of its chunks, and whether it was set aside as slow (unless
    // failures_only: a slow worker failed nothing, and a loaded machine
    // makes a healthy one late at times).
    void print_trouble(FILE *out, bool failures_only = false) const;
    // How many workers (not positions) are set aside after a failure, and
    // how many have been dropped.
    void health_counts(size_t &set_aside, size_t &dropped) const;
    size_t worker_count() const { return health_.size(); }
    // Whether the worker at position i has answered any attempt this run.
    bool ever_answered(size_t i) const { return replied_ever(health_of_[i]); }

    // Backups. An attempt out on the worker at position i, first or not.
    void attempt_begins(size_t i) { busy_[health_of_[i]].fetch_add(1, std::memory_order_relaxed); }
    void attempt_ends(size_t i) { busy_[health_of_[i]].fetch_sub(1, std::memory_order_relaxed); }
    // An attempt on the worker at position i is out past its late time
    // (late_after), or no longer: a first attempt then goes elsewhere.
    void overdue_begins(size_t i) { overdue_[health_of_[i]].fetch_add(1, std::memory_order_relaxed); }
    void overdue_ends(size_t i) { overdue_[health_of_[i]].fetch_sub(1, std::memory_order_relaxed); }
    // A position whose worker is not that of position i, in good health and
    // with no attempt out, claimed for a backup (attempt_begins is done);
    // -1 when there is none.
    long claim_idle(size_t i);
    // A good reply came seconds after its request of bytes was sent.
    void note_reply_time(size_t bytes, double seconds);
    // How long a reply to a request of bytes usually takes, from the
    // recent good replies of the run (their median time per byte, taken
    // every 8 replies); 0 while too few have come.
    double usual_seconds(size_t bytes) const;

private:
    using clock = std::chrono::steady_clock;
    struct health {
        int failures = 0;                // attempts failed in a row
        int bad_replies = 0;             // replies that failed the checks, this run
        clock::time_point last_failure;  // when the last of them was told
        clock::time_point resume;        // set aside until then
        bool probing = false;      // its one request after a back-off is out
        bool slow = false;         // set aside for late replies
        int slow_strikes = 0;      // set asides for late replies since its last reply on time
        clock::time_point slow_since;  // when it was last set aside for them
        // The account of its trouble, for print_trouble.
        uint64_t attempts_failed = 0;
        bool connected_once = false;  // by a failed attempt (answered() tells the rest)
        clock::time_point first_try{};  // its first refusal, while it was never reached
        int last_error = 0;
        size_t longest_lost = 0;  // the longest request whose connection was lost
        uint64_t moved = 0;  // its failed chunks that another worker answered
        uint64_t lost = 0;   // and those that no worker answered
        uint64_t late_replies = 0;
        uint64_t slow_set_asides = 0;
    };
    static bool good(const health &h) { return h.failures == 0 && !h.slow; }

    // One failure more of the worker of h, under m_; true when it dropped it.
    bool fail_locked(health &h);
    // Drops the worker of h for the run, under m_; true unless it was already.
    bool drop_locked(health &h);

    std::vector<address::worker> workers_;
    std::vector<size_t> health_of_;  // for each position, its worker's health
    std::chrono::milliseconds backoff_;
    mutable std::mutex m_;
    std::vector<health> health_;
    // Whether any worker is not in good health, read without the lock so
    // that a run where every worker answers never takes it.
    std::atomic<bool> troubled_{false};
    std::atomic<bool> shutting_down_{false};  // see shutting_down()
    // For each position, the requests out whose first attempt it has.
    std::unique_ptr<std::atomic<int>[]> load_;
    // For each worker, when it last replied (steady clock ticks; 0: never);
    // kept apart from health_ so that marking it never takes the lock.
    std::unique_ptr<std::atomic<int64_t>[]> last_reply_;
    void note_reply(size_t w) {
        last_reply_[w].store(clock::now().time_since_epoch().count(), std::memory_order_relaxed);
    }
    bool replied_ever(size_t w) const { return last_reply_[w].load(std::memory_order_relaxed) != 0; }
    // For each worker, the longest request it answered (see print_trouble).
    std::unique_ptr<std::atomic<size_t>[]> longest_answered_;
    // For each worker, its attempts out.
    std::unique_ptr<std::atomic<int>[]> busy_;
    // For each worker, its late replies since its last one on time, kept
    // apart from health_ so that a reply on time never takes the lock.
    std::unique_ptr<std::atomic<int>[]> late_in_row_;
    // For each worker, its attempts out past their late time.
    std::unique_ptr<std::atomic<int>[]> overdue_;
    // Turns for the first attempts passed over to another worker.
    std::atomic<size_t> passed_over_{0};
    // The last replies' seconds per byte (a request under 4 KiB taken as
    // 4 KiB), and their median, 0 until 8 have come.
    static constexpr size_t TIMES = 64;
    std::atomic<double> times_[TIMES] = {};
    std::atomic<size_t> timed_{0};
    std::atomic<double> usual_per_byte_{0};
};
