// text_buffer: a growable run of bytes that never needs twice its size.
// Large buffers live in pages of their own: they grow in place (mremap) and
// a reader hands back the pages it has finished with (munmap) while it still
// reads the rest, so a text can be moved into another buffer piece by piece.
// Small buffers use malloc, where a page per buffer would cost more.
#pragma once

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <utility>

class text_buffer {
public:
    text_buffer() = default;
    ~text_buffer() { reset(); }
    text_buffer(text_buffer &&other) noexcept { take(other); }
    text_buffer &operator=(text_buffer &&other) noexcept {
        if (this != &other) {
            reset();
            take(other);
        }
        return *this;
    }
    text_buffer(const text_buffer &) = delete;
    text_buffer &operator=(const text_buffer &) = delete;

    char *data() { return data_; }
    const char *data() const { return data_; }
    size_t size() const { return size_; }
    bool empty() const { return size_ == 0; }
    std::string_view view() const { return {data_, size_}; }
    size_t capacity() const { return capacity_; }

    // Memory that large buffers leave to the rest of the process: a buffer
    // grows in pages only while that much more could still be mapped (0,
    // the default: no check). For a process whose libraries end it when an
    // allocation of theirs fails, as libzmq does.
    static void leave_spare(size_t bytes) { spare_ = bytes; }
    // Whether bytes, and the spare beyond them, could be mapped now.
    static bool room_for(size_t bytes) {
        size_t spare = spare_.load(std::memory_order_relaxed);
        if (spare == 0) return true;
        // Mapped and unmapped untouched: it costs no memory, only the check
        // against the address-space limit and the commit charge.
        void *probe = mmap(nullptr, bytes + spare, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (probe == MAP_FAILED) return false;
        munmap(probe, bytes + spare);
        return true;
    }

    // Room for at least n bytes in all, the text kept; false (errno ENOMEM)
    // when there is none, or once pages have been handed back.
    bool reserve(size_t n) {
        if (n <= capacity_) return true;
        if (released_ > 0) {
            errno = EINVAL;
            return false;
        }
        if (n < PAGED_FROM) {
            void *grown = std::realloc(data_, n);
            if (!grown) return fail_no_memory();
            data_ = static_cast<char *>(grown);
            capacity_ = n;
            return true;
        }
        size_t bytes = round_up(n);
        if (!room_for(bytes - std::min(bytes, capacity_))) return fail_no_memory();
        const bool remap = capacity_ >= PAGED_FROM && !SANITIZED_THREADS;
        void *mem = remap ? mremap(data_, capacity_, bytes, MREMAP_MAYMOVE)
                          : mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (mem == MAP_FAILED) return fail_no_memory();
        // Large ones in huge pages where the system allows: a fault per 4 KiB
        // page took about 3 µs here, a tenth of the time to read a file whole.
        if (bytes >= HUGE_FROM) madvise(mem, bytes, MADV_HUGEPAGE);
        if (!remap) {
            // From malloc to pages (a copy below PAGED_FROM bytes), or, under
            // ThreadSanitizer, from pages to new ones.
            if (size_) std::memcpy(mem, data_, size_);
            if (capacity_ < PAGED_FROM) {
                std::free(data_);
            } else {
                munmap(data_, capacity_);
            }
        }
        data_ = static_cast<char *>(mem);
        capacity_ = bytes;
        return true;
    }

    // Appends bytes, growing by doubling; false (errno ENOMEM) when memory
    // ran out, the text then unchanged.
    bool append(std::string_view bytes) {
        if (bytes.size() > capacity_ - size_ && !reserve(std::max(size_ + bytes.size(), 2 * capacity_))) return false;
        if (!bytes.empty()) std::memcpy(data_ + size_, bytes.data(), bytes.size());
        size_ += bytes.size();
        return true;
    }

    // Makes the text n bytes long: what it grows by is not set; when it
    // shrinks, whole pages past the end go back. False (errno ENOMEM) when
    // it could not grow, the text then unchanged.
    bool resize(size_t n) {
        if (n > size_) {
            if (!reserve(n)) return false;
            size_ = n;
            return true;
        }
        size_ = n;
        size_t keep = round_up(std::max(size_, PAGED_FROM));
        if (capacity_ >= PAGED_FROM && released_ == 0 && keep < capacity_) {
            if (munmap(data_ + keep, capacity_ - keep) == 0) capacity_ = keep;
        }
        return true;
    }

    // Makes the text n bytes long (n at most its size) and keeps every page,
    // for a buffer that is filled again.
    void truncate(size_t n) { size_ = std::min(n, size_); }

    // Hands back the whole pages that lie before offset. The text before
    // offset must not be read again; size() and offsets stay as they were.
    void release_before(size_t offset) {
        if (capacity_ < PAGED_FROM) return;
        size_t upto = std::min(offset, size_) / page() * page();
        // In steps, as each unmapping interrupts every thread of the process.
        if (upto < released_ + RELEASE_STEP) return;
        munmap(data_ + released_, upto - released_);
        released_ = upto;
    }

private:
    // Below this a buffer uses malloc.
    static constexpr size_t PAGED_FROM = 64 << 10;
    // ThreadSanitizer does not follow mremap: the pages a move leaves keep
    // their threads' accesses, which it then takes for races with the next
    // mapping there. Under it, a buffer grows into new pages, copied.
#if defined(__SANITIZE_THREAD__)
    static constexpr bool SANITIZED_THREADS = true;
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
    static constexpr bool SANITIZED_THREADS = true;
#else
    static constexpr bool SANITIZED_THREADS = false;
#endif
#else
    static constexpr bool SANITIZED_THREADS = false;
#endif
    static constexpr size_t RELEASE_STEP = 1 << 20;
    static constexpr size_t HUGE_FROM = 8 << 20;

    static size_t page() {
        static const size_t bytes = static_cast<size_t>(sysconf(_SC_PAGESIZE));
        return bytes;
    }
    static size_t round_up(size_t n) { return (n + page() - 1) / page() * page(); }
    static bool fail_no_memory() {
        errno = ENOMEM;
        return false;
    }

    void reset() {
        if (capacity_ >= PAGED_FROM) {
            if (capacity_ > released_) munmap(data_ + released_, capacity_ - released_);
        } else {
            std::free(data_);
        }
        data_ = nullptr;
        size_ = capacity_ = released_ = 0;
    }
    void take(text_buffer &other) {
        data_ = std::exchange(other.data_, nullptr);
        size_ = std::exchange(other.size_, 0);
        capacity_ = std::exchange(other.capacity_, 0);
        released_ = std::exchange(other.released_, 0);
    }

    static inline std::atomic<size_t> spare_{0};

    char *data_ = nullptr;
    size_t size_ = 0;
    size_t capacity_ = 0;  // bytes allocated from data_; paged from PAGED_FROM up
    size_t released_ = 0;  // bytes at the front already handed back (whole pages)
};
