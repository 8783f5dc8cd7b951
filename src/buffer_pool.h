// buffer_pool: request buffers, filled again once sent.
#pragma once

#include <cerrno>
#include <memory>
#include <mutex>
#include <new>
#include <vector>

#include "text_buffer.h"

// Request buffers, handed back when the last holder lets go (libzmq holds
// one until it is sent) and filled again: fresh pages for every request
// would cost a fault and a zeroing per page (about 3 µs a page here), and
// giving them back stalls every thread of the process.
class buffer_pool : public std::enable_shared_from_this<buffer_pool> {
public:
    explicit buffer_pool(size_t keep) : keep_(keep) {}
    // A pool that keeps up to keep buffers, or null when memory ran out.
    static std::shared_ptr<buffer_pool> make(size_t keep) noexcept {
        try {
            return std::make_shared<buffer_pool>(keep);
        } catch (const std::bad_alloc &) {
            return nullptr;
        }
    }
    // An empty buffer, or null (errno ENOMEM).
    std::shared_ptr<text_buffer> get() {
        text_buffer *b = nullptr;
        {
            std::lock_guard<std::mutex> lock(m_);
            if (!free_.empty()) {
                b = free_.back();
                free_.pop_back();
            }
        }
        if (!b) b = new (std::nothrow) text_buffer();
        if (!b) {
            errno = ENOMEM;
            return nullptr;
        }
        try {
            std::weak_ptr<buffer_pool> pool = weak_from_this();
            return std::shared_ptr<text_buffer>(b, [pool](text_buffer *done) {
                if (auto p = pool.lock()) {
                    p->put(done);
                } else {
                    delete done;
                }
            });
        } catch (const std::bad_alloc &) {
            // No room for the control block: the deleter has run already
            // and taken b back (deleting it here too left the pool holding
            // a freed buffer).
            errno = ENOMEM;
            return nullptr;
        }
    }
    ~buffer_pool() {
        for (text_buffer *b : free_) delete b;
    }

private:
    void put(text_buffer *b) {
        b->truncate(0);
        std::lock_guard<std::mutex> lock(m_);
        if (free_.size() < keep_) {
            try {
                free_.push_back(b);
                return;
            } catch (const std::bad_alloc &) {
            }
        }
        delete b;
    }
    size_t keep_;
    std::mutex m_;
    std::vector<text_buffer *> free_;
};

