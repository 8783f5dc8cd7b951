// O, the optimized single-thread baseline: 1 MiB reads, one pass that finds
// the words 64 bytes at a time and counts them, lower-cased, in a flat
// open-addressing table (short words kept in the entry, longer ones in the
// table's own text), then a sort. Prints the same table as single_count.
//   fast_count FILE
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>

#include "flat_count.h"

int main(int argc, char **argv) {
    if (argc != 2) {
        std::fputs("usage: fast_count FILE\n", stderr);
        return 1;
    }
    int fd = open(argv[1], O_RDONLY);
    if (fd < 0) {
        std::perror(argv[1]);
        return 1;
    }
    flat_count::counts counts;
    switch (flat_count::count_blocks(counts, [fd](char *to, size_t room) { return read(fd, to, room); })) {
    case flat_count::outcome::done:
        break;
    case flat_count::outcome::read_failed:
        std::perror(argv[1]);
        return 1;
    case flat_count::outcome::out_of_memory:
        std::fputs("fast_count: out of memory\n", stderr);
        return 1;
    }
    close(fd);
    flat_count::print_sorted(counts);
    return 0;
}
