#include "tallyman.h"

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <cstdlib>
#include <new>
#include <string>

#include "word_table.h"

TYPE get_request_type(std::string_view request) {
    std::string_view tag = request.substr(0, TAG_LENGTH);
    if (tag == MAP_TAG) return MAP;
    if (tag == RED_TAG) return RED;
    if (tag == RIP_TAG) return RIP;
    return UNSUPPORTED;
}

std::string_view get_word(std::string_view text) {
    size_t n = 0;
    while (n < text.size() && is_letter(text[n])) ++n;
    return text.substr(0, n);
}

int add_word(std::string_view word, dyad_index &tallies) {
    // Words are short: lower-case them on the stack, not in an allocation.
    char small[64];
    std::string large;
    char *lower = small;
    if (word.size() > sizeof small) {
        try {
            large.resize(word.size());
        } catch (const std::bad_alloc &) {
            std::fprintf(stderr, "Failed to allocate memory for key: %.*s\n", int(word.size()), word.data());
            return -1;
        }
        lower = large.data();
    }
    for (size_t i = 0; i < word.size(); ++i) lower[i] = to_lower_letter(word[i]);
    if (tallies.add_tally(std::string_view(lower, word.size())) != 0) {
        std::fprintf(stderr, "Failed to add key value: %.*s\n", int(word.size()), word.data());
        return -1;
    }
    return 0;
}

namespace {

// Decimal digits of the largest count.
constexpr size_t MAX_DIGITS = 20;

char *empty_text() { return static_cast<char *>(std::calloc(1, 1)); }

// Requests under 2 GiB are counted with 32-bit counts and offsets, which
// makes the table smaller; larger ones with 64-bit ones.
// Requests under 2 GiB are counted with 32-bit counts and offsets, which
// makes the table smaller; larger ones with 64-bit ones.
// Counts a stream of words into a table with its look-ups in a pipeline:
// each word's slot is fetched DEPTH words ahead, its entry half as far.
template <typename Table, size_t DEPTH = 8>
class pipelined {
public:
    pipelined(Table &t, const char *base, const char *end) : t_(t), base_(base), end_(end) {}
    // false when memory ran out.
    bool add(const char *word, size_t len, uint64_t first8, decltype(Table::probe::len) n) {
        bool ok = true;
        if (queued_ == DEPTH) ok = take();
        size_t at = (head_ + queued_) % DEPTH;
        ring_[at] = {t_.prepare(word, len, first8), n};
        t_.prefetch_slot(ring_[at].q);
        ++queued_;
        t_.prefetch_entry(ring_[(head_ + DEPTH / 2) % DEPTH].q);
        return ok;
    }
    bool finish() {
        bool ok = true;
        while (queued_ > 0) ok &= take();
        return ok;
    }

private:
    bool take() {
        const item &it = ring_[head_];
        head_ = (head_ + 1) % DEPTH;
        --queued_;
        return t_.add(base_, end_, it.q, it.n);
    }
    struct item {
        typename Table::probe q{};
        size_t n = 0;
    };
    Table &t_;
    const char *base_;
    const char *end_;
    item ring_[DEPTH];
    size_t head_ = 0;
    size_t queued_ = 0;
};

// Requests under 2 GiB are counted with 32-bit counts and offsets, which
// makes the table smaller; larger ones with 64-bit ones.
template <typename N>
char *map_words(std::string_view payload) {
    const char *text = payload.data();
    const char *end = text + payload.size();
    words::table<N, true> tallies;
    // About one distinct word per 64 bytes in ordinary text.
    tallies.expect(payload.size() / 64, text);
    bool ok = true;
    words::for_each_word(text, end, [&](const char *word, size_t len) {
        ok &= tallies.add(text, end, word, len, words::low_bytes(words::load8(word, end), len), 1);
    });
    if (!ok) {
        std::fputs("Failed to add key value\n", stderr);
        return nullptr;
    }
    if (tallies.size() == 0) return empty_text();
    size_t total = 0;
    for (size_t i = 0; i < tallies.size(); ++i) total += tallies.length(i) + size_t(tallies.count(i));
    char *reply = static_cast<char *>(std::malloc(total + 1));
    if (!reply) {
        std::perror("Failed to reallocate memory for ret");
        return nullptr;
    }
    char *out = reply;
    for (size_t i = 0; i < tallies.size(); ++i) {
        tallies.copy(i, text, out);
        out += tallies.length(i);
        std::memset(out, '1', tallies.count(i));
        out += tallies.count(i);
    }
    *out = '\0';
    return reply;
}

// Entries are keys (letters) each followed by its marks (non-letters);
// the end of the text closes the last entry, so even empty text has one.
template <typename N>
char *reduce_tallies(std::string_view payload) {
    const char *text = payload.data();
    const char *end = text + payload.size();
    words::table<N, false> counts;
    counts.expect(payload.size() / 64, text);
    bool ok = true;
    const char *p = text;
    do {
        const char *key_end = words::letters_end(p, end);
        const char *marks_end = words::non_letters_end(key_end, end);
        size_t len = size_t(key_end - p);
        ok = counts.add(text, end, p, len, words::low_bytes(words::load8(p, end), len), N(marks_end - key_end));
        p = marks_end;
    } while (p < end && ok);
    if (!ok) {
        std::fputs("Failed to add key value\n", stderr);
        return nullptr;
    }
    size_t total = 0;
    for (size_t i = 0; i < counts.size(); ++i) total += counts.length(i) + MAX_DIGITS;
    char *reply = static_cast<char *>(std::malloc(total + 1));
    if (!reply) {
        std::perror("Failed to reallocate memory for ret");
        return nullptr;
    }
    char *out = reply;
    for (size_t i = 0; i < counts.size(); ++i) {
        size_t len = counts.length(i);
        counts.copy(i, text, out);
        out = std::to_chars(out + len, out + len + MAX_DIGITS, counts.count(i)).ptr;
    }
    *out = '\0';
    return reply;
}

}  // namespace

char *map(std::string_view payload, dyad **head, dyad **tail) {
    // The list is not needed: the table points into the payload instead.
    free_dyads(head, tail);
    return payload.size() < INT32_MAX ? map_words<uint32_t>(payload) : map_words<uint64_t>(payload);
}

char *reduce(std::string_view payload) {
    return payload.size() < INT32_MAX ? reduce_tallies<uint32_t>(payload) : reduce_tallies<uint64_t>(payload);
}

char *answer(TYPE type, std::string_view payload) {
    if (type != MAP) return reduce(payload);
    dyad *head = nullptr;
    dyad *tail = nullptr;
    return map(payload, &head, &tail);
}
