// threads: loops whose iterations run side by side on threads of their own
// where those can be started, and on the caller where not, and work done
// in the background the same way. Nothing here fails for want of a thread.
#pragma once

#include <atomic>
#include <cerrno>
#include <cstddef>
#include <exception>
#include <new>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "diag.h"

// Sets errno to why a thread could not be started (e, as std::thread threw
// it), for the report that says so.
inline void note_no_thread(const std::exception &e) {
    auto *system = dynamic_cast<const std::system_error *>(&e);
    errno = system ? system->code().value() : ENOMEM;
}

// Holds a group of threads back until all are started: work that maps or
// first touches memory holds up the mapping of the next thread's stack, so
// threads that begin at once start one after another.
class start_gate {
public:
    void wait() { open_.wait(false); }
    void open() {
        open_ = true;
        open_.notify_all();
    }

private:
    std::atomic<bool> open_{false};
};

// Runs f(0) to f(n - 1) side by side, the last on the caller, and returns
// once all have ended. An iteration whose thread cannot be started (no
// thread or no memory for one, said with failure when given), or for which
// room() says there is no room, runs on the caller then and there. The
// threads begin once all are started (start_gate).
template <typename F>
void side_by_side(size_t n, F f, bool (*room)() = nullptr, const char *failure = nullptr) {
    std::vector<std::thread> threads;
    try {
        threads.reserve(n);
    } catch (const std::bad_alloc &) {
        // The vector then grows as threads start, if memory allows.
    }
    start_gate gate;
    for (size_t k = 0; k < n; ++k) {
        if (k + 1 < n && (!room || room())) {
            try {
                threads.emplace_back([&gate, &f, k] {
                    gate.wait();
                    f(k);
                });
                continue;
            } catch (const std::exception &e) {
                note_no_thread(e);
                if (failure) report(failure);
            }
        }
        // On the caller: the threads started so far go first.
        gate.open();
        f(k);
    }
    gate.open();
    for (std::thread &t : threads) t.join();
}

// f run on a thread of its own, or at once on the caller when none can be
// started; joined when this ends.
class in_background {
public:
    template <typename F>
    explicit in_background(F f) {
        try {
            thread_ = std::thread(f);
        } catch (const std::exception &) {
            f();
        }
    }
    in_background(const in_background &) = delete;
    in_background &operator=(const in_background &) = delete;
    ~in_background() { wait(); }
    void wait() {
        if (thread_.joinable()) thread_.join();
    }

private:
    std::thread thread_;
};
