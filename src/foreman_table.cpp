// foreman_table: the result table and its printers; see foreman_table.h.
#include "foreman_table.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "diag.h"
#include "dyad.h"
#include "foreman_check.h"
#include "threads.h"

bool count_table::fold(std::string_view counts) {
    // The entries sorted by shard first, so that each shard is locked once
    // per reply; a thread keeps its lists from reply to reply. Each entry's
    // look-up hash is worked out on the way, so that a shard's slots and
    // entries can be asked for a few entries ahead of their look-ups.
    thread_local std::vector<counted_word> by_shard[SHARDS];
    const char *end = counts.data() + counts.size();
    try {
        // Checked replies hold digits alone after each word; a count is
        // read from the digits at the start of its value.
        words::for_each_entry(counts.data(), end, words::empty_text::no_entry,
                              [&](const char *word, size_t len, const char *value, const char *value_end)
                                  __attribute__((always_inline)) {
                                  uint64_t n = 0;
                                  const char *q = value;
                                  for (; q < value_end && is_digit(*q); ++q) n = n * 10 + uint64_t(*q - '0');
                                  // More digits than a count below 2^64 has:
                                  // refused below, not wrapped around.
                                  if (q - value > 19) n = UINT64_MAX;
                                  uint64_t first = words::low_bytes(words::load8(word, end), len);
                                  uint32_t tag = shard::table_type::prepare(word, len, first, end).tag;
                                  by_shard[shard_of(tag)].push_back({word, len, n, tag});
                              });
    } catch (const std::bad_alloc &) {
        for (auto &list : by_shard) list.clear();
        errno = ENOMEM;
        report("foreman: failed to allocate memory for the table");
        return false;
    }
    bool ok = true;
    for (size_t s = 0; s < SHARDS; ++s) {
        std::vector<counted_word> &list = by_shard[s];
        if (list.empty()) continue;
        std::lock_guard<std::mutex> lock(shards_[s].m);
        const auto &table = shards_[s].table;
        constexpr size_t SLOT_AHEAD = 16, ENTRY_AHEAD = 8;
        // The first slots are asked for before the first look-ups.
        for (size_t k = 0; k < std::min(SLOT_AHEAD, list.size()); ++k) table.prefetch(list[k].tag, false);
        for (size_t k = 0; k < list.size() && ok; ++k) {
            if (k + SLOT_AHEAD < list.size()) table.prefetch(list[k + SLOT_AHEAD].tag, false);
            if (k + ENTRY_AHEAD < list.size()) table.prefetch(list[k + ENTRY_AHEAD].tag, true);
            ok = shards_[s].add(list[k], end);
        }
        list.clear();
    }
    return ok;
}

size_t count_table::shard_of(uint32_t tag) {
    // Not the bits the table takes a slot from (the high ones).
    return tag & (SHARDS - 1);
}

bool count_table::shard::add(const counted_word &c, const char *end) {
    const uint64_t n = c.n;
    if (n > MOST_WORDS - total) {
        errno = EOVERFLOW;
        report("foreman: the counts pass what the table holds");
        return false;
    }
    uint64_t first = words::low_bytes(words::load8(c.word, end), c.len);
    if (!table.add(table_type::again(c.word, c.len, first, end, c.tag), n)) {
        errno = ENOMEM;
        report("foreman: failed to allocate memory for the table");
        return false;
    }
    total += n;
    return true;
}

uint64_t count_table::words() const {
    uint64_t n = 0;
    for (const shard &s : shards_) n += s.total;
    return n;
}

size_t count_table::distinct() const {
    size_t n = 0;
    for (const shard &s : shards_) n += s.table.size();
    return n;
}

namespace {

struct row {
    uint64_t count;
    uint64_t first;  // the word's first eight bytes, big-end first: byte order at one compare
    const char *word;
    size_t len;
};

// Most frequent first, then by byte order.
bool before(const row &a, const row &b) {
    if (a.count != b.count) return a.count > b.count;
    if (a.first != b.first) return a.first < b.first;
    // The same first eight bytes (or fewer: zeros after a word sort first).
    int c = std::memcmp(a.word, b.word, std::min(a.len, b.len));
    return c != 0 ? c < 0 : a.len < b.len;
}

// A word's first eight bytes, big-end first, as row::first holds them.
uint64_t first_bytes(const char *word, size_t len) {
    uint64_t first = 0;
    std::memcpy(&first, word, std::min<size_t>(len, 8));
    return __builtin_bswap64(first);
}

// A shard's rows in order (only the first top), their words in text, as
// shown writes them when it is given.
bool order_rows(const words::owning_table<uint64_t, false> &table, std::vector<row> &rows, text_buffer &text,
                size_t top, count_table::shown_word shown) {
    try {
        rows.reserve(table.size());
    } catch (const std::bad_alloc &) {
        return false;
    }
    if (shown) {
        // Decoded once, into text as it grows (by doubling); the rows point
        // into it once it is whole (until then, first holds the offset).
        std::string spelled;
        for (size_t i = 0; i < table.size(); ++i) {
            size_t len = table.length(i), pos = text.size();
            try {
                if (spelled.size() < len + 8) spelled.resize(len + 8);
            } catch (const std::bad_alloc &) {
                return false;
            }
            size_t room = pos + 3 * len;
            if (room > text.capacity() && !text.reserve(std::max(room, 2 * text.capacity()))) return false;
            text.resize(room);
            table.copy(i, spelled.data());
            len = shown(spelled.data(), len, text.data() + pos);
            text.truncate(pos + len);
            rows.push_back(row{table.count(i), pos, nullptr, len});
        }
        for (row &r : rows) {
            r.word = text.data() + r.first;
            r.first = first_bytes(r.word, r.len);
        }
    } else {
        size_t total = 8;  // copy may write eight bytes past the last word
        for (size_t i = 0; i < table.size(); ++i) total += table.length(i);
        // Room for every word at once, so that the text never moves.
        if (!text.reserve(total)) return false;
        for (size_t i = 0; i < table.size(); ++i) {
            size_t len = table.length(i);
            size_t pos = text.size();
            text.resize(pos + len + 8);
            table.copy(i, text.data() + pos);
            text.truncate(pos + len);
            rows.push_back(row{table.count(i), first_bytes(text.data() + pos, len), text.data() + pos, len});
        }
    }
    if (top < rows.size()) {
        // Only the first rows are wanted: no need to order the rest.
        std::partial_sort(rows.begin(), rows.begin() + std::ptrdiff_t(top), rows.end(), before);
        rows.resize(top);
    } else {
        std::sort(rows.begin(), rows.end(), before);
    }
    return true;
}

// A row as the table prints it: the word, a comma, the count, a line break.
void append_row(std::string &text, const row &r) {
    text.append(r.word, r.len);
    char digits[24];
    digits[0] = ',';
    char *end = std::to_chars(digits + 1, digits + sizeof digits - 1, r.count).ptr;
    *end++ = '\n';
    text.append(digits, size_t(end - digits));
}

// Merges the ordered rows of SHARDS shards from from[s] to to[s] (at most
// most of them), the first overall first, and gives each to put.
template <size_t SHARDS, typename Put>
void merge_rows(const std::vector<row> *rows, const size_t *from, const size_t *to, size_t most, Put put) {
    size_t next[SHARDS];
    size_t heads[SHARDS];
    size_t shards = 0;
    for (size_t s = 0; s < SHARDS; ++s) {
        next[s] = from[s];
        if (from[s] < to[s]) heads[shards++] = s;
    }
    auto later = [&](size_t a, size_t b) { return before(rows[b][next[b]], rows[a][next[a]]); };
    std::make_heap(heads, heads + shards, later);
    for (size_t done = 0; shards > 0 && done < most; ++done) {
        std::pop_heap(heads, heads + shards, later);
        size_t s = heads[shards - 1];
        put(rows[s][next[s]]);
        if (++next[s] < to[s]) {
            std::push_heap(heads, heads + shards, later);
        } else {
            --shards;
        }
    }
}

// Tables of at least twice this many rows are merged and formatted in
// ranges side by side (one thread took about 100 ns a row, 20 ms for
// 193,000 words), unless their text would take more than MOST_HELD bytes:
// it is held whole until it is written. Else they are written a block at
// a time as they are merged.
constexpr size_t ROWS_A_RANGE = 16384;
constexpr size_t MOST_RANGES = 16;
constexpr size_t MOST_HELD = 64 << 20;

// The wanted first rows of SHARDS ordered shards (total rows in all),
// merged and formatted in ranges side by side into parts: each range the
// rows of every shard between two splitters. False, with parts empty, when
// their text is too long to hold whole or memory ran out.
template <size_t SHARDS>
bool in_ranges(const std::vector<row> *rows, size_t total, size_t wanted, std::vector<std::string> &parts) {
    // The text of the rows wanted, at most (a row is its word and at most
    // 22 bytes more); past MOST_HELD it is not held whole.
    size_t bytes = 0;
    for (size_t s = 0; s < SHARDS && bytes <= MOST_HELD; ++s) {
        for (size_t i = 0; i < std::min(wanted, rows[s].size()); ++i) bytes += rows[s][i].len + 22;
    }
    if (bytes > MOST_HELD) return false;
    parts.clear();
    const size_t ranges = std::min(wanted / ROWS_A_RANGE, MOST_RANGES);
    std::vector<std::array<size_t, SHARDS>> cuts;
    try {
        cuts.resize(ranges + 1);
        parts.resize(ranges);
        // Rows sampled evenly from every shard, in order: the wanted rows are
        // about the first wanted / total of them, which the splitters share
        // out evenly.
        std::vector<row> samples;
        size_t stride = std::max<size_t>(1, total / (ranges * 64));
        for (size_t s = 0; s < SHARDS; ++s) {
            for (size_t i = 0; i < rows[s].size(); i += stride) samples.push_back(rows[s][i]);
        }
        std::sort(samples.begin(), samples.end(), before);
        size_t span = std::max<size_t>(1, samples.size() * wanted / total);
        for (size_t s = 0; s < SHARDS; ++s) {
            cuts[0][s] = 0;
            cuts[ranges][s] = rows[s].size();
            for (size_t j = 1; j < ranges; ++j) {
                const row &splitter = samples[std::min(samples.size() - 1, j * span / ranges)];
                cuts[j][s] = size_t(std::lower_bound(rows[s].begin(), rows[s].end(), splitter, before) - rows[s].begin());
            }
        }
    } catch (const std::bad_alloc &) {
        std::vector<std::string>().swap(parts);
        return false;
    }
    // How many rows come before each range: the last ranges may hold rows
    // past the first wanted.
    size_t start[MOST_RANGES];
    for (size_t j = 0, before_it = 0; j < ranges; ++j) {
        start[j] = before_it;
        for (size_t s = 0; s < SHARDS; ++s) before_it += cuts[j + 1][s] - cuts[j][s];
    }
    bool made[MOST_RANGES] = {};
    side_by_side(ranges, [&](size_t j) {
        size_t most = start[j] < wanted ? wanted - start[j] : 0;
        size_t room = 0;
        for (size_t s = 0; s < SHARDS; ++s) {
            for (size_t i = cuts[j][s]; i < cuts[j + 1][s]; ++i) room += rows[s][i].len + 22;
        }
        try {
            parts[j].reserve(most == 0 ? 0 : room);
            merge_rows<SHARDS>(rows, cuts[j].data(), cuts[j + 1].data(), most,
                               [&](const row &r) { append_row(parts[j], r); });
            made[j] = true;
        } catch (const std::bad_alloc &) {
        }
    });
    for (size_t j = 0; j < ranges; ++j) {
        if (!made[j]) {
            // Short of memory: written a block at a time after all.
            std::vector<std::string>().swap(parts);
            return false;
        }
    }
    return true;
}

}  // namespace

bool count_table::print(FILE *out, size_t top, void (*writing)(), shown_word shown) const {
    // Each shard's rows are ordered by a thread of their own, then merged.
    std::vector<row> rows[SHARDS];
    text_buffer texts[SHARDS];
    bool ordered[SHARDS] = {};
    auto order = [&](size_t s) { ordered[s] = order_rows(shards_[s].table, rows[s], texts[s], top, shown); };
    side_by_side(SHARDS, order);
    for (bool ok : ordered) {
        if (!ok) {
            errno = ENOMEM;
            report("[MAIN - print_words_list] Failed to allocate memory for sorting");
            return false;
        }
    }
    size_t total = 0;
    for (const std::vector<row> &shard : rows) total += shard.size();
    const size_t wanted = std::min(top, total);
    const char header[] = "word,frequency\n";
    // Nothing is allocated once the first row is out (the ranges' texts are
    // all made first), so the table is printed whole or not at all.
    if (wanted >= 2 * ROWS_A_RANGE) {
        std::vector<std::string> parts;
        if (in_ranges<SHARDS>(rows, total, wanted, parts)) {
            if (writing) writing();
            bool ok = std::fwrite(header, 1, sizeof header - 1, out) == sizeof header - 1;
            for (const std::string &part : parts) ok &= std::fwrite(part.data(), 1, part.size(), out) == part.size();
            return ok;
        }
    }
    // A block at a time, as the rows are merged.
    constexpr size_t BLOCK = 64 << 10;
    std::string block;
    try {
        block.reserve(BLOCK + 64);
    } catch (const std::bad_alloc &) {
        errno = ENOMEM;
        report("[MAIN - print_words_list] Failed to allocate memory for sorting");
        return false;
    }
    block = header;
    if (writing) writing();
    bool ok = true;
    size_t from[SHARDS] = {}, to[SHARDS];
    for (size_t s = 0; s < SHARDS; ++s) to[s] = rows[s].size();
    merge_rows<SHARDS>(rows, from, to, wanted, [&](const row &r) {
        if (block.size() + r.len + 32 > BLOCK) {
            ok &= std::fwrite(block.data(), 1, block.size(), out) == block.size();
            block.clear();
        }
        if (r.len + 32 > BLOCK) {
            // A word longer than the block goes out by itself.
            ok &= std::fwrite(r.word, 1, r.len, out) == r.len;
            row rest = r;
            rest.len = 0;
            append_row(block, rest);
        } else {
            append_row(block, r);
        }
    });
    ok &= std::fwrite(block.data(), 1, block.size(), out) == block.size();
    return ok;
}

int qsort_sort_comparer(const void *a, const void *b) {
    const dyad *x = *static_cast<const dyad *const *>(a);
    const dyad *y = *static_cast<const dyad *const *>(b);
    if (!x->value) return 1;
    if (!y->value) return -1;
    int64_t fx = leading_count(x->value);
    int64_t fy = leading_count(y->value);
    if (fx != fy) return fx > fy ? -1 : 1;
    return std::strcmp(x->key, y->key);
}

bool print_words_list(std::string_view text, FILE *out, size_t top) {
    // Count text as checked replies make it (letters, then digits) is
    // summed in the flat table; other text keeps its value text as it is.
    if (is_count_text(text)) {
        count_table counts;
        return counts.fold(text) && counts.print(out, top);
    }
    dyad *head = nullptr;
    dyad *tail = nullptr;
    bool ok = extract_dyads(text, &head, &tail, false) == 0;
    if (!ok) report("[MAIN - print_words_list] Failed to read the counts");
    std::vector<dyad *> sorted;
    try {
        for (dyad *d = head; ok && d; d = d->next) sorted.push_back(d);
    } catch (const std::bad_alloc &) {
        errno = ENOMEM;
        report("[MAIN - print_words_list] Failed to allocate memory for sorting");
        ok = false;
    }
    if (ok) {
        std::qsort(sorted.data(), sorted.size(), sizeof(dyad *), qsort_sort_comparer);
        std::fputs("word,frequency\n", out);
        sorted.resize(std::min(sorted.size(), top));
        for (const dyad *d : sorted) std::fprintf(out, "%s,%s\n", d->key, d->value);
    }
    free_dyads(&head, &tail);
    return ok;
}
