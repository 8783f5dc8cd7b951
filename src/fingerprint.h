// fingerprint: foreman's keyed fingerprint of a word, and sums of them,
// with which a reply is checked against its request without a table.
//
// A fingerprint is SipHash-1-3 of the word under a key drawn at random for
// each run and never sent, cut to 61 bits; sums are taken modulo the prime
// 2^61 - 1. A worker sees words, never the key nor a fingerprint, so a
// reply that counts other words than its request's, or shares its marks
// out wrongly, passes with a chance of about 2^-61 whatever the worker
// computes: over a prime, any change to the counts is a nonzero
// combination of fingerprints that look random to it. (Sums modulo 2^64
// would let a count that moves by a large power of two through more
// easily.) Unkeyed, a fingerprint can be undone and forged in seconds.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "word_table.h"

namespace fingerprint {

// The modulus of sums: a Mersenne prime, so that reducing is a shift and
// an add.
constexpr uint64_t P = (uint64_t(1) << 61) - 1;

// SipHash's state after the key is mixed in: what a run starts each word
// from.
struct key {
    uint64_t v0, v1, v2, v3;
};
key make_key(uint64_t k0, uint64_t k1);
// The run's key, drawn from the system's random source at first use (the
// process ends with status 1 if there is none: foreman draws it at start).
const key &run_key();

inline uint64_t rotl(uint64_t x, int b) { return (x << b) | (x >> (64 - b)); }

struct state {
    uint64_t v0, v1, v2, v3;
    explicit state(const key &k) : v0(k.v0), v1(k.v1), v2(k.v2), v3(k.v3) {}
    void round() {
        v0 += v1;
        v1 = rotl(v1, 13);
        v1 ^= v0;
        v0 = rotl(v0, 32);
        v2 += v3;
        v3 = rotl(v3, 16);
        v3 ^= v2;
        v0 += v3;
        v3 = rotl(v3, 21);
        v3 ^= v0;
        v2 += v1;
        v1 = rotl(v1, 17);
        v1 ^= v2;
        v2 = rotl(v2, 32);
    }
    // One compression round per block, three to finish: SipHash-1-3.
    void block(uint64_t m) {
        v3 ^= m;
        round();
        v0 ^= m;
    }
    uint64_t finish() {
        v2 ^= 0xff;
        round();
        round();
        round();
        return v0 ^ v1 ^ v2 ^ v3;
    }
};

// A 64-bit hash as a fingerprint in [0, P].
inline uint64_t cut(uint64_t h) { return h >> 3; }

// The fingerprint of a word of n <= 8 bytes, given as its bytes (lower
// case where the word is to be taken so, zeros after them).
inline __attribute__((always_inline)) uint64_t of_short(const key &k, uint64_t bytes, size_t n) {
    state s(k);
    const uint64_t length = uint64_t(n) << 56;
    if (n == 8) {
        s.block(bytes);
        s.block(length);
    } else {
        s.block(bytes | length);
    }
    return cut(s.finish());
}

// The fingerprint of the word of n bytes at p, lower-cased when lower
// (each byte is a letter, so setting bit 5 lower-cases it exactly). end is
// where the word's buffer ends: the last bytes are read eight at once
// where it allows.
inline __attribute__((always_inline)) uint64_t of_word(const key &k, const char *p, size_t n, bool lower,
                                                       const char *end) {
    const uint64_t case_bits = lower ? words::CASE_BITS : 0;
    if (n <= 8) return of_short(k, words::low_bytes(words::load8(p, end) | case_bits, n), n);
    state s(k);
    const uint64_t length = uint64_t(n) << 56;
    size_t left = n;
    for (; left >= 8; p += 8, left -= 8) {
        uint64_t w;
        std::memcpy(&w, p, 8);
        s.block(w | case_bits);
    }
    uint64_t tail = left ? words::low_bytes(words::load8(p, end) | case_bits, left) : 0;
    s.block(tail | length);
    return cut(s.finish());
}

// The fingerprints of count messages of one block (a word of at most seven
// bytes and its length, as of_short makes them) or, given second, of two
// (a word of 8 to 15 bytes: its first eight, then the rest and its
// length) into out: four at a time in vector registers where the
// processor has AVX2, else one by one; the same values either way.
void of_blocks(const key &k, const uint64_t *first, const uint64_t *second, uint64_t *out, size_t count);
// Whether of_blocks uses the vector path (for tests: both are checked).
bool vector_path();
void set_vector_path(bool on);

// SipHash-c-d of n bytes as written down by its authors, byte by byte: the
// reference the fast paths above are tested against.
uint64_t siphash(const key &k, const unsigned char *p, size_t n, int c, int d);

// Sums of fingerprints times counts. A sum in progress is kept in 128
// bits, where adding is cheap and cannot overflow in any text that fits in
// memory; reduce() gives its residue.
__extension__ typedef unsigned __int128 wide;
// What fingerprint f times count n adds to a sum (less than 2^65).
inline wide times(uint64_t f, uint64_t n) {
    wide x = wide(f) * n;
    return (x & P) + (x >> 61);
}
// The residue of a sum in progress, in [0, P).
inline uint64_t reduce(wide x) {
    uint64_t r = uint64_t(x & P) + uint64_t((x >> 61) & P) + uint64_t(x >> 122);
    r = (r & P) + (r >> 61);
    return r >= P ? r - P : r;
}
// a + b for residues.
inline uint64_t add(uint64_t a, uint64_t b) { return reduce(wide(a) + b); }

// The sum of the fingerprints of words handed to it one by one, each times
// its count when Counted (else once). Words of up to 15 bytes, nearly all
// words, wait in a batch of their kind (one block or two) and are hashed
// side by side (of_blocks); longer ones at once.
template <bool Counted>
class summer {
public:
    explicit summer(const key &k) : k_(k) {}
    // The word of n bytes at p, read as of_word reads it.
    __attribute__((always_inline)) void add(const char *p, size_t n, bool lower, const char *end,
                                            uint64_t count = 1) {
        const uint64_t case_bits = lower ? words::CASE_BITS : 0;
        if (n < 8) {
            add_short(words::low_bytes(words::load8(p, end) | case_bits, n), n, count);
        } else if (n < 16) {
            uint64_t first;
            std::memcpy(&first, p, 8);
            uint64_t rest = words::low_bytes(words::load8(p + 8, end) | case_bits, n - 8);
            two_.put(first | case_bits, rest | uint64_t(n) << 56, count, *this);
        } else {
            add_hashed(of_word(k_, p, n, lower, end), count);
        }
    }
    // A word of n < 8 bytes, given as its bytes (as of_short takes them).
    __attribute__((always_inline)) void add_short(uint64_t bytes, size_t n, uint64_t count = 1) {
        one_.put(bytes | uint64_t(n) << 56, 0, count, *this);
    }
    // The residue of the sum so far.
    uint64_t residue() {
        one_.flush(*this);
        two_.flush(*this);
        return reduce(sum_);
    }

private:
    static constexpr unsigned BATCH = 32;
    void add_hashed(uint64_t f, uint64_t count) {
        if constexpr (Counted) {
            sum_ += times(f, count);
        } else {
            sum_ += f;
        }
    }
    // Messages of one kind waiting to be hashed. (The count is not a
    // size_t, so that the compiler need not read it again after each store
    // of a block.)
    template <bool Two>
    struct batch {
        alignas(32) uint64_t first[BATCH];
        alignas(32) uint64_t second[Two ? BATCH : 1];
        uint64_t counts[Counted ? BATCH : 1];
        unsigned waiting = 0;
        __attribute__((always_inline)) void put(uint64_t a, uint64_t b, uint64_t count, summer &to) {
            first[waiting] = a;
            if constexpr (Two) second[waiting] = b;
            if constexpr (Counted) counts[waiting] = count;
            if (++waiting == BATCH) flush(to);
        }
        void flush(summer &to) {
            uint64_t f[BATCH];
            of_blocks(to.k_, first, Two ? second : nullptr, f, waiting);
            for (unsigned i = 0; i < waiting; ++i) to.add_hashed(f[i], Counted ? counts[i] : 1);
            waiting = 0;
        }
    };
    const key &k_;
    wide sum_ = 0;
    batch<false> one_;
    batch<true> two_;
};

}  // namespace fingerprint
