// The worker's peak memory per request, as a multiple of the payload: for
// each payload, a child process builds it, resets its peak resident size,
// answers it as tallyman does, and reports payload + growth of the peak.
// The payload itself counts, as the worker holds it while it answers.
//   build/bench/worker_memory
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cmath>
#include <cstring>
#include <random>
#include <string>

#include "tallyman.h"

namespace {

long status_kb(const char *field) {
    FILE *f = std::fopen("/proc/self/status", "r");
    if (!f) return -1;
    char line[256];
    long kb = -1;
    size_t n = std::strlen(field);
    while (std::fgets(line, sizeof line, f)) {
        if (std::strncmp(line, field, n) == 0) kb = std::atol(line + n + 1);
    }
    std::fclose(f);
    return kb;
}

// Every word of the given length once, in order (aaaa, aaab, ...), up to size bytes.
std::string all_different(size_t size, size_t len) {
    std::string text;
    std::string w(len, 'a');
    while (text.size() + len < size) {
        text += w;
        text += ' ';
        for (size_t i = len; i-- > 0;) {
            if (++w[i] <= 'z') break;
            w[i] = 'a';
        }
    }
    return text;
}

std::string zipf(size_t size) {
    std::mt19937 rng(7);
    std::string text;
    while (text.size() < size) {
        double u = std::uniform_real_distribution<double>(0, 1)(rng);
        size_t rank = size_t(std::pow(50000.0, u));
        std::string w = "w" + std::to_string(rank);
        for (char &c : w) {
            if (c >= '0' && c <= '9') c = char('a' + (c - '0'));
        }
        text += w + ' ';
    }
    return text;
}

std::string mapped(const std::string &text) {
    dyad *head = nullptr;
    dyad *tail = nullptr;
    char *reply = tallyman::map(text, &head, &tail);
    std::string s = reply ? reply : "";
    std::free(reply);
    return s;
}

void measure(const char *name, TYPE type, std::string (*make)(size_t), size_t size) {
    pid_t pid = fork();
    if (pid == 0) {
        std::string payload = make(size);
        if (type == RED) payload = mapped(payload);
        FILE *f = std::fopen("/proc/self/clear_refs", "w");
        if (f) {
            std::fputs("5", f);  // resets the peak resident size
            std::fclose(f);
        }
        long before = status_kb("VmRSS:");
        char *reply = tallyman::answer(type, payload);
        long peak = status_kb("VmHWM:");
        double ratio = (double(payload.size()) + double(peak - before) * 1024) / double(payload.size());
        std::printf("%-5s %-22s %8.1f MiB payload  %6.2f x payload\n", type == MAP ? "map" : "red", name,
                    double(payload.size()) / (1 << 20), ratio);
        std::free(reply);
        std::fflush(stdout);
        _exit(reply ? 0 : 1);
    }
    int status = 0;
    waitpid(pid, &status, 0);
}

}  // namespace

int main() {
    for (size_t mib : {1, 8, 64}) {
        size_t size = mib << 20;
        measure("zipf", MAP, zipf, size);
        measure("every 4-letter word", MAP, [](size_t s) { return all_different(s, 4); }, size);
        measure("every 5-letter word", MAP, [](size_t s) { return all_different(s, 5); }, size);
        measure("12-letter words", MAP, [](size_t s) { return all_different(s, 12); }, size);
        measure("zipf", RED, zipf, size);
        measure("every 5-letter word", RED, [](size_t s) { return all_different(s, 5); }, size);
    }
    return 0;
}
