// foreman_check: the sums a reply is checked against, and the checks; see
// foreman_check.h. Every loop here runs over whole replies, megabytes long.
#include "foreman_check.h"

#include <emmintrin.h>

#include <cstring>

#include "fingerprint.h"
#include "words.h"

namespace {

// Whether text is entries of letters followed by value bytes, as in
// 'the11cat1': only letters and value bytes (those from lo to hi, below
// 0x80), a letter first and a value byte last. Sixteen bytes at a time,
// as replies can be megabytes.
bool entry_shaped(std::string_view text, char lo, char hi) {
    if (text.empty()) return true;
    const __m128i case_bit = _mm_set1_epi8(0x20);
    const __m128i before_a = _mm_set1_epi8('a' - 1), after_z = _mm_set1_epi8('z' + 1);
    const __m128i below = _mm_set1_epi8(char(lo - 1)), above = _mm_set1_epi8(char(hi + 1));
    auto bad = [&](__m128i v) {
        // Signed compares: bytes from 0x80 up are neither.
        __m128i folded = _mm_or_si128(v, case_bit);
        __m128i letter = _mm_and_si128(_mm_cmpgt_epi8(folded, before_a), _mm_cmpgt_epi8(after_z, folded));
        __m128i value = _mm_and_si128(_mm_cmpgt_epi8(v, below), _mm_cmpgt_epi8(above, v));
        return _mm_andnot_si128(_mm_or_si128(letter, value), _mm_set1_epi8(-1));
    };
    __m128i any = _mm_setzero_si128();
    size_t i = 0;
    for (; i + 16 <= text.size(); i += 16) {
        any = _mm_or_si128(any, bad(_mm_loadu_si128(reinterpret_cast<const __m128i *>(text.data() + i))));
    }
    char tail[16];
    std::memset(tail, lo, sizeof tail);
    std::memcpy(tail, text.data() + i, text.size() - i);
    any = _mm_or_si128(any, bad(_mm_loadu_si128(reinterpret_cast<const __m128i *>(tail))));
    auto is_value = [&](char c) { return c >= lo && c <= hi; };
    return _mm_movemask_epi8(any) == 0 && is_letter(text.front()) && is_value(text.back());
}

// For entry text (letters, then value bytes): each entry's fingerprint
// times the number its value stands for (its marks), summed; letters, when
// given, gets the bytes of all keys. Keys are taken as they are.
template <typename Value>
uint64_t entries_sum(std::string_view text, Value value, size_t *letters = nullptr) {
    fingerprint::summer<true> sum(fingerprint::run_key());
    size_t in_keys = 0;
    const char *end = text.data() + text.size();
    words::for_each_entry(text.data(), end, words::empty_text::no_entry,
                          [&](const char *key, size_t len, const char *v, const char *v_end)
                              __attribute__((always_inline)) {
                                  sum.add(key, len, false, end, value(std::string_view(v, size_t(v_end - v))));
                                  in_keys += len;
                              });
    if (letters) *letters = in_keys;
    return sum.residue();
}

// What a value of marks stands for: a lambda, not a function, so that
// entries_sum's loop takes it inline.
constexpr auto mark_count = [](std::string_view ones) { return uint64_t(ones.size()); };

}  // namespace

word_sum words_of(std::string_view text) {
    word_sum w;
    fingerprint::summer<false> sum(fingerprint::run_key());
    const char *end = text.data() + text.size();
    words::for_each_word(text.data(), end, [&](const char *p, size_t n) __attribute__((always_inline)) {
        ++w.words;
        sum.add(p, n, true, end);
    });
    w.sum = sum.residue();
    return w;
}

word_sum expected_words(TYPE type, std::string_view payload) {
    switch (type) {
    case MAP:
        return words_of(payload);
    case RED: {
        // Each entry stands for its key as often as it has marks.
        word_sum tallied;
        size_t letters = 0;
        tallied.sum = entries_sum(payload, mark_count, &letters);
        tallied.words = payload.size() - letters;
        return tallied;
    }
    default:
        return {};
    }
}

bool map_reply_ok(const word_sum &expected, std::string_view reply) {
    // Entry-shaped with "1" values: its marks must be the payload's words,
    // and its words theirs.
    if (!entry_shaped(reply, '1', '1')) return false;
    size_t letters = 0;
    uint64_t sum = entries_sum(reply, mark_count, &letters);
    return reply.size() - letters == expected.words && sum == expected.sum;
}

bool reduce_reply_ok(const word_sum &tallied, std::string_view reply) {
    // The counts must add up to the payload's tally marks, and each word's
    // count must be its own marks: one pass over the entries for both.
    if (!is_count_text(reply)) return false;
    const uint64_t marks = tallied.words;
    fingerprint::summer<true> sum(fingerprint::run_key());
    uint64_t total = 0;
    bool bad = false;
    const char *end = reply.data() + reply.size();
    words::for_each_entry(reply.data(), end, words::empty_text::no_entry,
                          [&](const char *key, size_t len, const char *digits, const char *digits_end)
                              __attribute__((always_inline)) {
                              // Every key has a mark, so no count starts with 0:
                              // the table shows counts as sent. No count can
                              // pass the marks, so one that does is refused
                              // before it could wrap around to a plausible sum.
                              bad |= *digits == '0';
                              uint64_t count = 0;
                              for (const char *d = digits; d < digits_end && !bad; ++d) {
                                  count = count * 10 + uint64_t(*d - '0');
                                  bad |= count > marks;
                              }
                              total += count;
                              sum.add(key, len, false, end, count);
                          });
    return !bad && total == marks && sum.residue() == tallied.sum;
}

bool reply_fits(TYPE type, const word_sum &expected, std::string_view reply) {
    switch (type) {
    case MAP: return map_reply_ok(expected, reply);
    case RED: return reduce_reply_ok(expected, reply);
    case RIP: return std::string_view(reply.data(), strnlen(reply.data(), reply.size())) == RIP_TAG;
    default: return false;
    }
}

bool reply_ok(TYPE type, std::string_view payload, std::string_view reply) {
    return reply_fits(type, expected_words(type, payload), reply);
}

bool is_count_text(std::string_view text) { return !text.empty() && entry_shaped(text, '0', '9'); }
