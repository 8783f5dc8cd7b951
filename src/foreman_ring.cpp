// foreman_ring: worker health and the choice of a worker; see foreman_ring.h.
#include "foreman_ring.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <thread>

#include "wire.h"

worker_ring::worker_ring(std::vector<address::worker> workers, std::chrono::milliseconds backoff)
    : workers_(std::move(workers)), backoff_(backoff) {
    for (size_t i = 0; i < workers_.size(); ++i) {
        size_t first = 0;
        while (workers_[first].endpoint != workers_[i].endpoint) ++first;
        health_of_.push_back(first == i ? health_.size() : health_of_[first]);
        if (first == i) health_.emplace_back();
    }
    last_reply_ = std::make_unique<std::atomic<int64_t>[]>(health_.size());
    longest_answered_ = std::make_unique<std::atomic<size_t>[]>(health_.size());
    busy_ = std::make_unique<std::atomic<int>[]>(health_.size());
    late_in_row_ = std::make_unique<std::atomic<int>[]>(health_.size());
    overdue_ = std::make_unique<std::atomic<int>[]>(health_.size());
    load_ = std::make_unique<std::atomic<int>[]>(workers_.size());
}

long worker_ring::claim_idle(size_t i) {
    size_t n = workers_.size();
    for (size_t k = 1; k < n; ++k) {
        size_t j = (i + k) % n;
        size_t w = health_of_[j];
        if (w == health_of_[i]) continue;
        if (troubled_.load(std::memory_order_relaxed)) {
            std::lock_guard<std::mutex> lock(m_);
            if (!good(health_[w])) continue;
        }
        int idle = 0;
        if (busy_[w].compare_exchange_strong(idle, 1, std::memory_order_relaxed)) return long(j);
    }
    return -1;
}

void worker_ring::note_reply_time(size_t bytes, double seconds) {
    // Up to 4 KiB, a request's time is mostly its round trip: all are
    // taken as that long.
    size_t k = timed_.fetch_add(1, std::memory_order_relaxed);
    times_[k % TIMES].store(seconds / double(std::max<size_t>(bytes, 4096)), std::memory_order_relaxed);
    // The median is taken again every few replies, by the thread that
    // noted one, so that reading it takes no lock: every request does.
    constexpr size_t EVERY = 8;
    if ((k + 1) % EVERY != 0) return;
    size_t n = std::min(k + 1, TIMES);
    double sample[TIMES];
    for (size_t j = 0; j < n; ++j) sample[j] = times_[j].load(std::memory_order_relaxed);
    std::nth_element(sample, sample + n / 2, sample + n);
    usual_per_byte_.store(sample[n / 2], std::memory_order_relaxed);
}

double worker_ring::usual_seconds(size_t bytes) const {
    return usual_per_byte_.load(std::memory_order_relaxed) * double(std::max<size_t>(bytes, 4096));
}

double worker_ring::late_after(size_t bytes) const {
    double usual = usual_seconds(bytes);
    return usual > 0 ? std::max(LATE_FLOOR_SECONDS, usual * LATE_AFTER) : 0;
}

void worker_ring::release(size_t i, choice how) {
    if (how == choice::least_loaded) load_[i].fetch_sub(1, std::memory_order_relaxed);
}

long worker_ring::next_live(size_t &pos, bool first, clock::time_point answered_since) {
    size_t n = workers_.size();
    if (n == 0) return -1;
    if (answered_since != clock::time_point{}) {
        // Replied since, else replied at all (the live ones may all be
        // busy with long requests, or slow to answer): before ports that
        // never did.
        std::lock_guard<std::mutex> lock(m_);
        for (int64_t since : {answered_since.time_since_epoch().count(), int64_t(1)}) {
            for (size_t k = 0; k < n; ++k) {
                size_t i = (pos + k) % n;
                size_t w = health_of_[i];
                if (good(health_[w]) && last_reply_[w].load(std::memory_order_relaxed) >= since) {
                    pos = i + 1;
                    return long(i);
                }
            }
        }
    }
    // A first attempt whose worker cannot take it now goes to another, by
    // turns (not always the next one, which would then have twice the work
    // of the rest).
    auto pass_over = [&](size_t from) { return (from + 1 + passed_over_.fetch_add(1, std::memory_order_relaxed) % (n - 1)) % n; };
    size_t from = pos % n;
    // A worker with a request out late would have this one wait behind it.
    if (first && n > 1 && overdue_[health_of_[from]].load(std::memory_order_relaxed) > 0) from = pass_over(from);
    if (!troubled_) {
        pos = from + 1;
        return long(from);
    }
    for (;;) {
        clock::time_point now = clock::now();
        clock::time_point soonest = clock::time_point::max();
        {
            std::lock_guard<std::mutex> lock(m_);
            auto usable = [&](const health &h) { return good(h) || (!h.probing && now >= h.resume && h.failures < DROP_AFTER); };
            if (first && n > 1 && !usable(health_[health_of_[from]])) from = pass_over(from);
            first = false;
            for (size_t k = 0; k < n; ++k) {
                size_t i = (from + k) % n;
                health &h = health_[health_of_[i]];
                if (h.failures >= DROP_AFTER) continue;
                if (usable(h)) {
                    if (!good(h)) h.probing = true;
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

void worker_ring::answered(size_t i, clock::time_point sent) {
    size_t w = health_of_[i];
    note_reply(w);
    if (late_in_row_[w].load(std::memory_order_relaxed) != 0) late_in_row_[w].store(0, std::memory_order_relaxed);
    if (!troubled_) return;
    std::lock_guard<std::mutex> lock(m_);
    health &h = health_[w];
    // A late answer from a dropped worker does not take it back, nor does a
    // reply on time to a request sent before it was set aside as slow.
    if (good(h) || h.failures >= DROP_AFTER || (h.slow && sent < h.slow_since)) return;
    h.failures = 0;
    h.slow = false;
    h.slow_strikes = 0;
    h.probing = false;
    bool any = false;
    for (const health &other : health_) any |= !good(other);
    troubled_ = any;
}

bool worker_ring::late(size_t i, bool replied, clock::time_point sent) {
    size_t w = health_of_[i];
    if (replied) note_reply(w);
    std::lock_guard<std::mutex> lock(m_);
    health &h = health_[w];
    ++h.late_replies;
    if (h.failures >= DROP_AFTER) return false;
    if (!replied && h.failures > 0) {
        // A failing worker's probe that others answered first: no sign of
        // life, so one failure more.
        if (h.probing && sent >= h.last_failure) fail_locked(h);
        return false;
    }
    // A request sent before the worker was set aside tells nothing new (nor
    // ends its probe). Those queued behind one another do count one by one:
    // a worker ten times slower than the rest is late mostly by its queue,
    // its own time being under the floor.
    clock::time_point now = clock::now();
    if (h.slow && sent < h.slow_since) return false;
    if (!h.probing) {
        if (!good(h) || late_in_row_[w].fetch_add(1, std::memory_order_relaxed) + 1 < LATE_IN_ROW) return false;
        h.slow_strikes = 0;
    }
    // It answered, or was overtaken while it had no failures: it is slow.
    h.failures = 0;
    h.slow = true;
    h.slow_since = now;
    h.probing = false;
    ++h.slow_strikes;
    ++h.slow_set_asides;
    h.resume = now + backoff_ * (1 << (std::min(h.slow_strikes, 3) - 1));
    troubled_ = true;
    late_in_row_[w].store(0, std::memory_order_relaxed);
    return true;
}

bool worker_ring::fail_locked(health &h) {
    ++h.failures;
    h.probing = false;
    h.last_failure = clock::now();
    h.slow = false;
    h.resume = h.last_failure + backoff_ * (1 << (std::min(h.failures, DROP_AFTER) - 1));
    troubled_ = true;
    return h.failures == DROP_AFTER;
}

bool worker_ring::failed(size_t i, clock::time_point sent) {
    std::lock_guard<std::mutex> lock(m_);
    health &h = health_[health_of_[i]];
    if (h.failures > 0 && sent < h.last_failure) return false;
    return fail_locked(h);
}

void worker_ring::untried(size_t i) {
    std::lock_guard<std::mutex> lock(m_);
    health_[health_of_[i]].probing = false;
}

bool worker_ring::drop_locked(health &h) {
    if (h.failures >= DROP_AFTER) return false;
    h.failures = DROP_AFTER;
    h.probing = false;
    troubled_ = true;
    return true;
}

bool worker_ring::refuse(size_t i) {
    std::lock_guard<std::mutex> lock(m_);
    return drop_locked(health_[health_of_[i]]);
}

bool worker_ring::bad_reply(size_t i) {
    std::lock_guard<std::mutex> lock(m_);
    health &h = health_[health_of_[i]];
    return ++h.bad_replies >= DROP_AFTER && drop_locked(h);
}

void worker_ring::health_counts(size_t &set_aside, size_t &dropped) const {
    set_aside = dropped = 0;
    if (!troubled_) return;
    std::lock_guard<std::mutex> lock(m_);
    for (const health &h : health_) {
        dropped += h.failures >= DROP_AFTER;
        set_aside += !good(h) && h.failures < DROP_AFTER;
    }
}

bool worker_ring::dropped(size_t i) const {
    std::lock_guard<std::mutex> lock(m_);
    return health_[health_of_[i]].failures >= DROP_AFTER;
}

bool worker_ring::refusal_is_final(size_t i) {
    std::lock_guard<std::mutex> lock(m_);
    health &h = health_[health_of_[i]];
    // A worker known to be there, and in good health, takes the chunk.
    auto another_answered = [&] {
        for (size_t k = 0; k < health_.size(); ++k) {
            if (k != health_of_[i] && good(health_[k]) && replied_ever(k)) return true;
        }
        return false;
    };
    if (ever_answered(i) || h.connected_once) {
        return h.failures > 0 && !h.probing && !shutting_down_.load(std::memory_order_relaxed) && another_answered();
    }
    clock::time_point now = clock::now();
    if (h.first_try == clock::time_point{}) h.first_try = now;
    return another_answered() || now - h.first_try >= std::chrono::milliseconds(REFUSAL_GRACE_MS);
}

bool worker_ring::note_failure(size_t i, int err, bool connected, size_t request) {
    std::lock_guard<std::mutex> lock(m_);
    health &h = health_[health_of_[i]];
    h.last_error = err;
    if (err == ECONNRESET) h.longest_lost = std::max(h.longest_lost, request);
    h.connected_once |= connected;
    return h.attempts_failed++ == 0;
}

void worker_ring::note_chunk(const size_t *failed_at, size_t count, long answered_by) {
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

void worker_ring::print_trouble(FILE *out, bool failures_only) const {
    std::lock_guard<std::mutex> lock(m_);
    for (size_t k = 0; k < health_.size(); ++k) {
        const health &h = health_[k];
        bool failing = h.attempts_failed != 0 || h.failures >= DROP_AFTER;
        if (!failing && (h.slow_set_asides == 0 || failures_only)) continue;
        size_t i = 0;
        while (health_of_[i] != k) ++i;
        std::fprintf(out, "foreman: %s: ", workers_[i].name.c_str());
        if (failing) {
            std::fprintf(out, "%llu failed attempt(s), the last: %s", (unsigned long long)h.attempts_failed,
                         failure_cause(h.last_error));
            // A worker drops, unanswered, the connection of a request longer
            // than its --max-request (none shorter than its least), which
            // fails on every worker alike. Told when the lost requests were
            // clearly longer than any it answered: a worker that was killed
            // lost requests as long as the ones it had answered.
            size_t answered = longest_answered_[k].load(std::memory_order_relaxed);
            if (h.last_error == ECONNRESET && int64_t(h.longest_lost) > wire::LEAST_MAX_REQUEST &&
                h.longest_lost > answered + answered / 8) {
                if (answered == 0) {
                    std::fprintf(out, " (it answered no request, and requests of up to %zu bytes were lost", h.longest_lost);
                } else {
                    std::fprintf(out, " (it answered requests of up to %zu bytes, and lost ones of up to %zu", answered,
                                 h.longest_lost);
                }
                std::fputs(": a worker drops the connection of a request larger than its --max-request)", out);
            }
            std::fprintf(out, "; %s", h.failures >= DROP_AFTER ? "dropped for the run" : "kept");
        }
        if (h.slow_set_asides) {
            std::fprintf(out, "%sslow: %llu replies late (%g times the usual time, or a backup's first), set aside %llu time(s)",
                         failing ? "; " : "", (unsigned long long)h.late_replies, LATE_AFTER,
                         (unsigned long long)h.slow_set_asides);
        }
        if (h.bad_replies) std::fprintf(out, "; %d replies failed the checks", h.bad_replies);
        if (h.moved || h.lost) {
            std::fprintf(out, "; of its failed chunks, %llu answered by other workers, %llu by none",
                         (unsigned long long)h.moved, (unsigned long long)h.lost);
        }
        std::fputc('\n', out);
    }
}
