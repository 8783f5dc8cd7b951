// O, the optimized single-thread baseline: 1 MiB reads, one pass that finds
// the words 64 bytes at a time and counts them, lower-cased, in a flat
// open-addressing table (short words kept in the entry, longer ones in an
// arena), then a sort. Prints the same table as single_count.
//   fast_count FILE
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "text_buffer.h"
#include "word_table.h"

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
    words::owning_table<uint64_t, true> counts;
    constexpr size_t BLOCK = 1 << 20;
    std::vector<char> buf(BLOCK + 64);
    size_t carry = 0;  // the start of a word the last block cut, at buf's front
    auto count = [&](const char *text, const char *end) {
        words::for_each_word(text, end, [&](const char *w, size_t len) {
            bool ok = counts.add(w, len, words::low_bytes(words::load8(w, end), len), end, 1);
            if (!ok) {
                std::fputs("fast_count: out of memory\n", stderr);
                std::exit(1);
            }
        });
    };
    for (;;) {
        if (carry == buf.size()) buf.resize(buf.size() * 2);  // one word longer than a block
        ssize_t n = read(fd, buf.data() + carry, buf.size() - carry);
        if (n < 0) {
            std::perror(argv[1]);
            return 1;
        }
        size_t have = carry + size_t(n);
        if (n == 0) {
            count(buf.data(), buf.data() + have);
            break;
        }
        size_t cut = have;
        while (cut > 0 && is_letter(buf[cut - 1])) --cut;
        count(buf.data(), buf.data() + cut);
        carry = have - cut;
        std::memmove(buf.data(), buf.data() + cut, carry);
    }
    close(fd);

    struct row {
        uint64_t count;
        size_t pos;
        size_t len;
    };
    std::vector<row> rows;
    std::string text;
    for (size_t i = 0; i < counts.size(); ++i) {
        size_t len = counts.length(i);
        size_t pos = text.size();
        text.resize(pos + len);
        counts.copy(i, text.data() + pos);
        rows.push_back({counts.count(i), pos, len});
    }
    const char *t = text.data();
    std::sort(rows.begin(), rows.end(), [t](const row &a, const row &b) {
        if (a.count != b.count) return a.count > b.count;
        int c = std::memcmp(t + a.pos, t + b.pos, std::min(a.len, b.len));
        return c != 0 ? c < 0 : a.len < b.len;
    });
    std::fputs("word,frequency\n", stdout);
    for (const row &r : rows) std::printf("%.*s,%llu\n", int(r.len), t + r.pos, (unsigned long long)r.count);
    return 0;
}
