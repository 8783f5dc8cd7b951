// The result table: reduce replies' counts folded in as they arrive, and
// the table "word,frequency" printed from them.
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>
#include <new>
#include <vector>

#include "diag.h"
#include "foreman.h"

bool count_table::fold(std::string_view counts) {
    const char *p = counts.data();
    const char *end = p + counts.size();
    while (p < end) {
        const char *key_end = words::letters_end(p, end);
        uint64_t n = 0;
        const char *q = key_end;
        for (; q < end && *q >= '0' && *q <= '9'; ++q) n = n * 10 + uint64_t(*q - '0');
        if (!add(std::string_view(p, size_t(key_end - p)), n, end)) return false;
        // Checked replies hold nothing else; anything else is skipped.
        p = words::non_letters_end(q, end);
    }
    return true;
}

bool count_table::add(std::string_view word, uint64_t n, const char *end) {
    uint64_t first = words::low_bytes(words::load8(word.data(), end), word.size());
    if (word.size() <= 8) {
        if (!table_.add_short(first, n, long_words_.data())) {
            errno = ENOMEM;
            report("foreman: failed to allocate memory for the table");
            return false;
        }
        total_ += n;
        return true;
    }
    auto q = table_.prepare(word.data(), word.size(), first, end);
    auto place = [&](uint64_t &pos, const char *&base) {
        pos = long_words_.size();
        if (!long_words_.append(word)) return false;
        base = long_words_.data();
        return true;
    };
    if (!table_.add_from(long_words_.data(), long_words_.data() + long_words_.size(), q, n, place)) {
        errno = ENOMEM;
        report("foreman: failed to allocate memory for the table");
        return false;
    }
    total_ += n;
    return true;
}

bool count_table::print(FILE *out) const {
    struct row {
        uint64_t count;
        size_t pos;  // the word's place in text
        size_t len;
    };
    std::vector<row> rows;
    text_buffer text;  // every word, one after another
    try {
        rows.reserve(table_.size());
    } catch (const std::bad_alloc &) {
        errno = ENOMEM;
        report("[MAIN - print_words_list] Failed to allocate memory for sorting");
        return false;
    }
    for (size_t i = 0; i < table_.size(); ++i) {
        size_t len = table_.length(i);
        size_t pos = text.size();
        if (!text.resize(pos + len)) {
            report("[MAIN - print_words_list] Failed to allocate memory for sorting");
            return false;
        }
        table_.copy(i, long_words_.data(), text.data() + pos);
        rows.push_back(row{table_.count(i), pos, len});
    }
    const char *t = text.data();
    std::sort(rows.begin(), rows.end(), [t](const row &a, const row &b) {
        if (a.count != b.count) return a.count > b.count;
        int c = std::memcmp(t + a.pos, t + b.pos, std::min(a.len, b.len));
        return c != 0 ? c < 0 : a.len < b.len;
    });
    std::fputs("word,frequency\n", out);
    for (const row &r : rows) std::fprintf(out, "%.*s,%llu\n", int(r.len), t + r.pos, (unsigned long long)r.count);
    return true;
}
