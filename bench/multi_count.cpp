// M(W), the one-process peer of foreman with W workers: W threads, each
// counting its own slice of the file as O (fast_count) counts the whole,
// 1 MiB preads into its own flat table; then the tables are merged into
// one and sorted. Prints the same table as fast_count and foreman.
//   multi_count FILE THREADS
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <thread>
#include <vector>

#include "flat_count.h"

namespace {

// The first offset from at on where no word is cut in two: at itself when
// the bytes either side of it are not both letters, else the end of the
// word at goes through. -1 when reading failed.
off_t word_edge(int fd, off_t at, off_t size) {
    char buf[4096];
    while (at > 0 && at < size) {
        ssize_t n = pread(fd, buf, sizeof buf, at - 1);
        if (n <= 0) return n == 0 ? at : -1;  // a file that shrank ends here
        if (!is_letter(buf[0])) return at;
        for (ssize_t i = 1; i < n; ++i, ++at) {
            if (!is_letter(buf[i])) return at;
        }
    }
    return at;
}

}  // namespace

int main(int argc, char **argv) {
    char *rest = nullptr;
    long threads = argc == 3 ? std::strtol(argv[2], &rest, 10) : 0;
    if (argc != 3 || *rest != '\0' || threads < 1 || threads > 1024) {
        std::fputs("usage: multi_count FILE THREADS (1 to 1024)\n", stderr);
        return 1;
    }
    int fd = open(argv[1], O_RDONLY);
    struct stat st;
    if (fd < 0 || fstat(fd, &st) != 0) {
        std::perror(argv[1]);
        return 1;
    }
    // Even slices, each edge moved forward out of the word it cuts; an edge
    // a long word carried past the next one's place takes that one along.
    const size_t w = size_t(threads);
    std::vector<off_t> edge(w + 1, 0);
    edge[w] = st.st_size;
    for (size_t i = 1; i < w; ++i) {
        off_t even = off_t(size_t(st.st_size) / w * i + size_t(st.st_size) % w * i / w);
        edge[i] = even <= edge[i - 1] ? edge[i - 1] : word_edge(fd, even, st.st_size);
        if (edge[i] < 0) {
            std::perror(argv[1]);
            return 1;
        }
    }

    std::unique_ptr<flat_count::counts[]> tables(new flat_count::counts[w]);
    std::vector<flat_count::outcome> outcomes(w, flat_count::outcome::done);
    std::vector<int> errors(w, 0);
    std::vector<std::thread> running;
    for (size_t i = 0; i < w; ++i) {
        running.emplace_back([&, i] {
            off_t pos = edge[i];
            const off_t end = edge[i + 1];
            outcomes[i] = flat_count::count_blocks(tables[i], [&](char *to, size_t room) -> ssize_t {
                size_t want = std::min(room, size_t(end - pos));
                ssize_t n = want ? pread(fd, to, want, pos) : 0;
                if (n > 0) pos += n;
                return n;
            });
            errors[i] = errno;
        });
    }
    for (std::thread &t : running) t.join();
    close(fd);
    for (size_t i = 0; i < w; ++i) {
        if (outcomes[i] == flat_count::outcome::read_failed) {
            errno = errors[i];
            std::perror(argv[1]);
            return 1;
        }
    }
    bool ok = true;
    for (size_t i = 0; i < w; ++i) ok &= outcomes[i] == flat_count::outcome::done;
    for (size_t i = 1; i < w && ok; ++i) ok = flat_count::merge(tables[0], tables[i]);
    if (!ok) {
        std::fputs("multi_count: out of memory\n", stderr);
        return 1;
    }
    flat_count::print_sorted(tables[0]);
    return 0;
}
