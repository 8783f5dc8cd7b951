// words: what a word is, found fast: the letters, the word finder, lower
// casing, and the one walker of entry text ("word" then its value bytes).
//
// Letters are the 52 ASCII letters, whatever the locale says; a word is a
// run of them, compared in lower case. Everything here is inline: it runs
// in the hot loops of both programs.
#pragma once

#include <emmintrin.h>

#include <cstddef>
#include <cstdint>
#include <cstring>

constexpr bool is_letter(unsigned char c) { return static_cast<unsigned char>((c | 0x20) - 'a') < 26; }
constexpr char to_lower_letter(unsigned char c) { return static_cast<char>(c | 0x20); }
constexpr bool is_digit(char c) { return c >= '0' && c <= '9'; }

namespace words {

// Eight bytes of p, or the ones before end with zeros after them.
inline uint64_t load8(const char *p, const char *end) {
    uint64_t w = 0;
    if (end - p >= 8) {
        std::memcpy(&w, p, 8);
    } else if (end > p) {
        std::memcpy(&w, p, size_t(end - p));
    }
    return w;
}

// The low n bytes of w (all of it from n = 8 on), from a table: a branch
// here would be mispredicted for every other word.
inline uint64_t low_bytes(uint64_t w, size_t n) {
    static constexpr uint64_t masks[9] = {0,
                                          0xffull,
                                          0xffffull,
                                          0xffffffull,
                                          0xffffffffull,
                                          0xffffffffffull,
                                          0xffffffffffffull,
                                          0xffffffffffffffull,
                                          ~0ull};
    return w & masks[n < 8 ? n : 8];
}

// A bit for each of the 64 bytes at p that is an ASCII letter.
inline uint64_t letter_bits(const char *p) {
    const __m128i case_bit = _mm_set1_epi8(0x20);
    const __m128i before_a = _mm_set1_epi8('a' - 1);
    const __m128i after_z = _mm_set1_epi8('z' + 1);
    uint64_t bits = 0;
    for (int k = 0; k < 4; ++k) {
        __m128i v = _mm_or_si128(_mm_loadu_si128(reinterpret_cast<const __m128i *>(p + 16 * k)), case_bit);
        // Signed compares: bytes from 0x80 up are below 'a'.
        __m128i in = _mm_and_si128(_mm_cmpgt_epi8(v, before_a), _mm_cmpgt_epi8(after_z, v));
        bits |= uint64_t(uint32_t(_mm_movemask_epi8(in))) << (16 * k);
    }
    return bits;
}

// A bit for each of the 64 bytes at p that is an ASCII letter or any byte
// from 0x80 up (those of UTF-8's multi-byte sequences).
inline uint64_t letter_or_wide_bits(const char *p) {
    uint64_t wide = 0;
    for (int k = 0; k < 4; ++k) {
        wide |= uint64_t(uint32_t(_mm_movemask_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i *>(p + 16 * k)))))
                << (16 * k);
    }
    return letter_bits(p) | wide;
}

// Calls f(word, length) for each run of letters in [text, end), in order.
// The runs are found 64 bytes at a time from a bit per byte, so no step
// waits on the one before: a word costs a few bit operations. With Wide,
// the runs are of letters and bytes from 0x80 up (letter_or_wide_bits).
template <bool Wide = false, typename F>
void for_each_word(const char *text, const char *end, F f) {
    constexpr auto bits_of = Wide ? letter_or_wide_bits : letter_bits;
    size_t n = size_t(end - text);
    const char *open = nullptr;  // a word that goes on past the last block
    uint64_t carry = 0;          // whether the last block's last byte is a letter
    auto block = [&](const char *b, uint64_t bits) __attribute__((always_inline)) {
        uint64_t before = (bits << 1) | carry;
        uint64_t starts = bits & ~before;
        uint64_t ends = ~bits & before;
        carry = bits >> 63;
        if (open && ends) {
            f(open, size_t(b + __builtin_ctzll(ends) - open));
            open = nullptr;
            ends &= ends - 1;
        }
        while (starts) {
            const char *w = b + __builtin_ctzll(starts);
            starts &= starts - 1;
            if (!ends) {
                open = w;
                break;
            }
            f(w, size_t(b + __builtin_ctzll(ends) - w));
            ends &= ends - 1;
        }
    };
    size_t full = n / 64 * 64;
    for (size_t i = 0; i < full; i += 64) block(text + i, bits_of(text + i));
    if (full < n) {
        // The last bytes, copied where a whole block may be read; the zeros
        // after them are non-letters, which end a word there.
        char tail[64] = {};
        std::memcpy(tail, text + full, n - full);
        block(text + full, bits_of(tail));
    }
    if (open) f(open, size_t(end - open));
}

// Each byte of a word is a letter, so setting bit 5 lower-cases it exactly.
constexpr uint64_t CASE_BITS = 0x2020202020202020ull;

// Copies the letters at w to o in lower case as whole eight-byte pieces,
// as many as len holds; returns how many bytes that was. Each piece is
// loaded before it is stored, so o may lie before w in the same buffer.
inline size_t lower_eights(const char *w, size_t len, char *o) {
    size_t i = 0;
    for (; i + 8 <= len; i += 8) {
        uint64_t x;
        std::memcpy(&x, w + i, 8);
        x |= CASE_BITS;
        std::memcpy(o + i, &x, 8);
    }
    return i;
}

// Copies the len letters at w to o in lower case, eight bytes at a time,
// the last eight too: up to eight bytes past them are written (o must have
// the room, and what lands there is of no use), none read past end. o is
// not in the bytes still to be read.
inline void lower_word(const char *w, size_t len, char *o, const char *end) {
    size_t i = lower_eights(w, len, o);
    uint64_t x = load8(w + i, end) | CASE_BITS;
    std::memcpy(o + i, &x, 8);
}

// A word's first eight bytes (loaded and cut to the word), in lower case
// when fold.
inline uint64_t folded(uint64_t first8, size_t len, bool fold) {
    return fold ? first8 | low_bytes(CASE_BITS, len) : first8;
}

// How empty text reads as entries: as none (a reply that counts nothing),
// or as one entry with an empty key and no value (a reduce payload of
// nothing, which a worker answers with a count of 0).
enum class empty_text { no_entry, one_entry };

// Calls f(key, key_length, value, value_end) for each entry of [text, end)
// in order: a run of letters, the key, and the bytes up to the next letter,
// its value. Bytes before the first letter are the value of an entry with
// an empty key. An entry is told once the next key shows where its value
// ends, so the walk costs what the word finder does.
template <typename F>
__attribute__((always_inline)) inline void for_each_entry(const char *text, const char *end, empty_text empty, F f) {
    const char *key = text;
    size_t len = 0;
    bool have = text == end ? empty == empty_text::one_entry : !is_letter(*text);
    for_each_word(text, end, [&](const char *w, size_t n) __attribute__((always_inline)) {
        if (have) f(key, len, key + len, w);
        key = w;
        len = n;
        have = true;
    });
    if (have) f(key, len, key + len, end);
}

}  // namespace words
