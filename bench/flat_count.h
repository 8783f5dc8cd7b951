// The counting O (fast_count) and M(W) (multi_count) share, so that the two
// differ in the threads alone: 1 MiB reads, one pass that finds the words
// 64 bytes at a time and counts them, lower-cased, in a flat table (short
// words kept in the entry, longer ones in the table's own text), then a
// sort and the same table foreman prints.
#pragma once

#include <sys/types.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "word_table.h"

namespace flat_count {

using counts = words::owning_table<uint64_t, true>;

enum class outcome { done, read_failed, out_of_memory };

// Counts into table the bytes read(buffer, room) gives (as read(2) does:
// the bytes put there, 0 at the end, -1 on an error), a block at a time.
// A word the block's end cuts is carried to the front of the next block;
// one longer than the buffer doubles it.
template <typename Read>
outcome count_blocks(counts &table, Read read) {
    constexpr size_t BLOCK = 1 << 20;
    std::vector<char> buf(BLOCK + 64);
    size_t carry = 0;  // the start of a word the last block cut, at buf's front
    // A table out of memory refuses every new word from then on and says
    // so: checked once a block, as a flag set per word cost O 4%.
    auto count = [&](const char *text, const char *end) {
        words::for_each_word(text, end, [&](const char *w, size_t len) {
            table.add(w, len, words::low_bytes(words::load8(w, end), len), end, 1);
        });
        return !table.failed();
    };
    for (;;) {
        if (carry == buf.size()) buf.resize(buf.size() * 2);
        ssize_t n = read(buf.data() + carry, buf.size() - carry);
        if (n < 0) return outcome::read_failed;
        size_t have = carry + size_t(n);
        if (n == 0) return count(buf.data(), buf.data() + have) ? outcome::done : outcome::out_of_memory;
        size_t cut = have;
        while (cut > 0 && is_letter(buf[cut - 1])) --cut;
        if (!count(buf.data(), buf.data() + cut)) return outcome::out_of_memory;
        carry = have - cut;
        std::memmove(buf.data(), buf.data() + cut, carry);
    }
}

// Adds every count of from to into's. False when memory ran out.
inline bool merge(counts &into, const counts &from) {
    std::vector<char> word(64);
    for (size_t i = 0; i < from.size(); ++i) {
        size_t len = from.length(i);
        if (len > word.size()) word.resize(len);
        from.copy(i, word.data());
        const char *end = word.data() + len;
        if (!into.add(word.data(), len, words::low_bytes(words::load8(word.data(), end), len), end, from.count(i))) {
            return false;
        }
    }
    return true;
}

// Prints table as foreman does: a header, then a row a word, by count
// (highest first), then by byte order.
inline void print_sorted(const counts &table) {
    struct row {
        uint64_t count;
        size_t pos;
        size_t len;
    };
    std::vector<row> rows;
    std::string text;
    for (size_t i = 0; i < table.size(); ++i) {
        size_t len = table.length(i);
        size_t pos = text.size();
        text.resize(pos + len);
        table.copy(i, text.data() + pos);
        rows.push_back({table.count(i), pos, len});
    }
    const char *t = text.data();
    std::sort(rows.begin(), rows.end(), [t](const row &a, const row &b) {
        if (a.count != b.count) return a.count > b.count;
        int c = std::memcmp(t + a.pos, t + b.pos, std::min(a.len, b.len));
        return c != 0 ? c < 0 : a.len < b.len;
    });
    std::fputs("word,frequency\n", stdout);
    for (const row &r : rows) std::printf("%.*s,%llu\n", int(r.len), t + r.pos, (unsigned long long)r.count);
}

}  // namespace flat_count
