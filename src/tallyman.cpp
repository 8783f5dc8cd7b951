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

// A reply's memory, or null (reported).
char *reply_buffer(size_t bytes) {
    char *reply = static_cast<char *>(std::malloc(bytes));
    if (!reply) std::perror("Failed to reallocate memory for ret");
    return reply;
}

// A request thread's table, emptied after each request but kept, up to
// KEEP_BYTES, for the next: fresh pages cost a fault each (about 3 µs
// here), which was a tenth of a 1 MiB request's time. Kept larger, the map
// table of a text of all-different words, held while a reduce request is
// served, took that request past 8 times its size.
constexpr size_t KEEP_BYTES = 2 << 20;
template <typename N, bool Fold>
struct reused_table {
    words::owning_table<N, Fold> &table() {
        thread_local words::owning_table<N, Fold> t;
        return t;
    }
    ~reused_table() { table().clear(KEEP_BYTES); }
};

// Requests under 2 GiB are counted with 32-bit counts and offsets, which
// makes the table smaller; larger ones with 64-bit ones.
template <typename N>
char *map_words(std::string_view payload) {
    const char *text = payload.data();
    const char *end = text + payload.size();
    reused_table<N, true> keep;
    words::owning_table<N, true> &tallies = keep.table();
    // About one distinct word per 64 bytes in ordinary text.
    tallies.expect(payload.size() / 64);
    size_t failed = 0;
    // A word that cannot be added fails the request; the table then refuses
    // every new word at once, so the rest of the text costs little.
    words::for_each_word(text, end, [&tallies, &failed, end](const char *word, size_t len)
                                        __attribute__((always_inline)) {
        failed += !tallies.add(word, len, words::low_bytes(words::load8(word, end), len), end, 1);
    });
    if (failed) {
        std::fputs("Failed to add key value\n", stderr);
        return nullptr;
    }
    if (tallies.size() == 0) return empty_text();
    size_t total = 0;
    for (size_t i = 0; i < tallies.size(); ++i) total += tallies.length(i) + size_t(tallies.count(i));
    // Room for the eight bytes at once that a word or a few marks take.
    char *reply = reply_buffer(total + 16);
    if (!reply) return nullptr;
    char *out = reply;
    for (size_t i = 0; i < tallies.size(); ++i) {
        out += tallies.put(i, out);
        size_t marks = size_t(tallies.count(i));
        if (marks <= 8) {
            std::memcpy(out, "11111111", 8);
        } else {
            std::memset(out, '1', marks);
        }
        out += marks;
    }
    *out = '\0';
    return reply;
}

template <typename N>
char *reduce_tallies(std::string_view payload) {
    const char *text = payload.data();
    const char *end = text + payload.size();
    reused_table<N, false> keep;
    words::owning_table<N, false> &counts = keep.table();
    counts.expect(payload.size() / 64);
    bool ok = true;
    // A key's marks are the bytes up to the next key. Marks before the
    // first key belong to an empty key, as does empty text: it is counted 0.
    words::for_each_entry(text, end, words::empty_text::one_entry,
                          [&](const char *key, size_t len, const char *marks, const char *marks_end)
                              __attribute__((always_inline)) {
                                  uint64_t first = words::low_bytes(words::load8(key, end), len);
                                  ok &= counts.add(key, len, first, end, N(marks_end - marks));
                              });
    if (!ok) {
        std::fputs("Failed to add key value\n", stderr);
        return nullptr;
    }
    size_t total = 0;
    for (size_t i = 0; i < counts.size(); ++i) total += counts.length(i) + MAX_DIGITS;
    char *reply = reply_buffer(total + 1);
    if (!reply) return nullptr;
    char *out = reply;
    for (size_t i = 0; i < counts.size(); ++i) {
        // The digits' room takes the bytes put may write past the word.
        out += counts.put(i, out);
        out = std::to_chars(out, out + MAX_DIGITS, counts.count(i)).ptr;
    }
    *out = '\0';
    return reply;
}

}  // namespace

namespace tallyman {

char *map(std::string_view payload, dyad **head, dyad **tail) {
    // The list is not needed: the table counts the words instead.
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

}  // namespace tallyman
