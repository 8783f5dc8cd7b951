// A shim preloaded into foreman (LD_PRELOAD) that makes one operator new of
// the program's own fail, as it would when memory ran out:
//   WORDCOUNT_FAIL_NEW_SIZE  only allocations of this many bytes count (0 or
//                            unset: every size)
//   WORDCOUNT_FAIL_NEW_AT    the counted allocation that fails, from 1 (unset
//                            or 0: none; the throwing forms throw
//                            std::bad_alloc, the nothrow forms return null)
//   WORDCOUNT_FAIL_NEW_COUNT a file that gets, at exit, how many counted
//                            allocations there were
//   WORDCOUNT_FAIL_NEW_TRACE when set, the failing allocation's stack goes to
//                            standard error
// libzmq's own allocations (any with a frame of libzmq's on the stack) never
// count: libzmq ends the process when one fails, by design, and they happen
// on its threads at times no run can repeat.
#include <execinfo.h>
#include <link.h>
#include <unistd.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

namespace {

size_t fail_size = 0;
uint64_t fail_at = 0;
const char *count_file = nullptr;
bool trace = false;
std::atomic<uint64_t> counted{0};
uintptr_t zmq_begin = 0, zmq_end = 0;
// Set while the shim itself works: backtrace() may allocate.
__thread bool inside __attribute__((tls_model("initial-exec"))) = false;

int find_zmq(dl_phdr_info *info, size_t, void *) {
    if (!info->dlpi_name || !std::strstr(info->dlpi_name, "libzmq")) return 0;
    for (int i = 0; i < info->dlpi_phnum; ++i) {
        const ElfW(Phdr) &ph = info->dlpi_phdr[i];
        if (ph.p_type != PT_LOAD) continue;
        uintptr_t from = info->dlpi_addr + ph.p_vaddr;
        if (!zmq_begin || from < zmq_begin) zmq_begin = from;
        if (from + ph.p_memsz > zmq_end) zmq_end = from + ph.p_memsz;
    }
    return 1;
}

__attribute__((constructor)) void setup() {
    inside = true;
    if (const char *s = std::getenv("WORDCOUNT_FAIL_NEW_SIZE")) fail_size = std::strtoull(s, nullptr, 10);
    if (const char *s = std::getenv("WORDCOUNT_FAIL_NEW_AT")) fail_at = std::strtoull(s, nullptr, 10);
    count_file = std::getenv("WORDCOUNT_FAIL_NEW_COUNT");
    trace = std::getenv("WORDCOUNT_FAIL_NEW_TRACE") != nullptr;
    dl_iterate_phdr(find_zmq, nullptr);
    void *frames[4];
    backtrace(frames, 4);  // loads the unwinder now, not inside an allocation
    inside = false;
}

__attribute__((destructor)) void teardown() {
    if (!count_file) return;
    if (FILE *f = std::fopen(count_file, "w")) {
        std::fprintf(f, "%llu\n", (unsigned long long)counted.load());
        std::fclose(f);
    }
}

bool from_zmq() {
    void *frames[64];
    int n = backtrace(frames, 64);
    for (int i = 0; i < n; ++i) {
        uintptr_t pc = reinterpret_cast<uintptr_t>(frames[i]);
        if (pc >= zmq_begin && pc < zmq_end) return true;
    }
    return false;
}

// Whether this allocation is the one to fail.
bool fails(size_t size) {
    if (inside || (fail_size && size != fail_size) || (!fail_at && !count_file)) return false;
    inside = true;
    bool fail = !from_zmq() && counted.fetch_add(1) + 1 == fail_at;
    if (fail && trace) {
        void *frames[64];
        backtrace_symbols_fd(frames, backtrace(frames, 64), STDERR_FILENO);
    }
    inside = false;
    return fail;
}

void *allocate(size_t size, size_t align, bool nothrow) {
    void *p = nullptr;
    if (!fails(size)) {
        if (align <= alignof(std::max_align_t)) {
            p = std::malloc(size ? size : 1);
        } else if (posix_memalign(&p, align, size ? size : 1) != 0) {
            p = nullptr;
        }
    }
    if (!p && !nothrow) throw std::bad_alloc();
    return p;
}

}  // namespace

void *operator new(size_t n) { return allocate(n, 0, false); }
void *operator new[](size_t n) { return allocate(n, 0, false); }
void *operator new(size_t n, const std::nothrow_t &) noexcept { return allocate(n, 0, true); }
void *operator new[](size_t n, const std::nothrow_t &) noexcept { return allocate(n, 0, true); }
void *operator new(size_t n, std::align_val_t a) { return allocate(n, size_t(a), false); }
void *operator new[](size_t n, std::align_val_t a) { return allocate(n, size_t(a), false); }
void *operator new(size_t n, std::align_val_t a, const std::nothrow_t &) noexcept { return allocate(n, size_t(a), true); }
void *operator new[](size_t n, std::align_val_t a, const std::nothrow_t &) noexcept {
    return allocate(n, size_t(a), true);
}
void operator delete(void *p) noexcept { std::free(p); }
void operator delete[](void *p) noexcept { std::free(p); }
void operator delete(void *p, size_t) noexcept { std::free(p); }
void operator delete[](void *p, size_t) noexcept { std::free(p); }
void operator delete(void *p, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void *p, std::align_val_t) noexcept { std::free(p); }
void operator delete(void *p, size_t, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void *p, size_t, std::align_val_t) noexcept { std::free(p); }
void operator delete(void *p, const std::nothrow_t &) noexcept { std::free(p); }
void operator delete[](void *p, const std::nothrow_t &) noexcept { std::free(p); }
