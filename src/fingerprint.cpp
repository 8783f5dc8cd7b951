// fingerprint: the run's secret key, and SipHash written plainly as the
// reference for the word-at-a-time paths in fingerprint.h.
#include "fingerprint.h"

#include <immintrin.h>
#include <sys/random.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <random>

namespace fingerprint {

key make_key(uint64_t k0, uint64_t k1) {
    return {k0 ^ 0x736f6d6570736575ull, k1 ^ 0x646f72616e646f6dull, k0 ^ 0x6c7967656e657261ull,
            k1 ^ 0x7465646279746573ull};
}

namespace {

key draw_key() {
    uint64_t k[2];
    auto *p = reinterpret_cast<unsigned char *>(k);
    size_t got = 0;
    while (got < sizeof k) {
        ssize_t n = getrandom(p + got, sizeof k - got, 0);
        if (n > 0) {
            got += size_t(n);
        } else if (errno != EINTR) {
            break;
        }
    }
    if (got < sizeof k) {
        // No getrandom (an old kernel or a filter): the library's own
        // source, which reads the system's.
        try {
            std::random_device rd;
            for (uint64_t &w : k) w = (uint64_t(rd()) << 32) ^ rd();
        } catch (const std::exception &) {
            // Without a secret, replies cannot be checked against a lying worker.
            std::fputs("foreman: no random source to draw the reply check's key from\n", stderr);
            std::exit(1);
        }
    }
    return make_key(k[0], k[1]);
}

}  // namespace

const key &run_key() {
    static const key k = draw_key();
    return k;
}

namespace {

bool use_vectors = (__builtin_cpu_init(), __builtin_cpu_supports("avx2"));

// SipHash-1-3 of 4 x Sets one-block messages at once, lane by lane the
// same steps as state::block and state::finish (rotations by 16 and 32 are
// byte shuffles). Two sets of four side by side keep more of the
// processor's vector units busy than one, whose steps each wait on the
// last. Macros, as a helper function would not share the target.
#define ROTL4(x, b) _mm256_or_si256(_mm256_slli_epi64(x, b), _mm256_srli_epi64(x, 64 - (b)))
#define EACH(s) _Pragma("GCC unroll 2") for (int s = 0; s < Sets; ++s)
#define ROUND4()                                                        \
    do {                                                                \
        EACH(s) {                                                       \
            v0[s] = _mm256_add_epi64(v0[s], v1[s]);                     \
            v1[s] = _mm256_xor_si256(ROTL4(v1[s], 13), v0[s]);          \
            v0[s] = _mm256_shuffle_epi32(v0[s], 0xb1);                  \
            v2[s] = _mm256_add_epi64(v2[s], v3[s]);                     \
            v3[s] = _mm256_xor_si256(_mm256_shuffle_epi8(v3[s], by16), v2[s]); \
            v0[s] = _mm256_add_epi64(v0[s], v3[s]);                     \
            v3[s] = _mm256_xor_si256(ROTL4(v3[s], 21), v0[s]);          \
            v2[s] = _mm256_add_epi64(v2[s], v1[s]);                     \
            v1[s] = _mm256_xor_si256(ROTL4(v1[s], 17), v2[s]);          \
            v2[s] = _mm256_shuffle_epi32(v2[s], 0xb1);                  \
        }                                                               \
    } while (0)

// second: the second blocks of two-block messages, or null.
template <int Sets>
__attribute__((target("avx2"))) void of_lanes(const key &k, const uint64_t *first, const uint64_t *second,
                                              uint64_t *out) {
    const __m256i by16 = _mm256_setr_epi8(6, 7, 0, 1, 2, 3, 4, 5, 14, 15, 8, 9, 10, 11, 12, 13, 6, 7, 0, 1, 2, 3,
                                          4, 5, 14, 15, 8, 9, 10, 11, 12, 13);
    __m256i v0[Sets], v1[Sets], v2[Sets], v3[Sets], m[Sets];
    EACH(s) {
        v0[s] = _mm256_set1_epi64x(int64_t(k.v0));
        v1[s] = _mm256_set1_epi64x(int64_t(k.v1));
        v2[s] = _mm256_set1_epi64x(int64_t(k.v2));
        v3[s] = _mm256_set1_epi64x(int64_t(k.v3));
        m[s] = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(first + 4 * s));
        v3[s] = _mm256_xor_si256(v3[s], m[s]);
    }
    ROUND4();
    EACH(s) v0[s] = _mm256_xor_si256(v0[s], m[s]);
    if (second) {
        EACH(s) {
            m[s] = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(second + 4 * s));
            v3[s] = _mm256_xor_si256(v3[s], m[s]);
        }
        ROUND4();
        EACH(s) v0[s] = _mm256_xor_si256(v0[s], m[s]);
    }
    EACH(s) v2[s] = _mm256_xor_si256(v2[s], _mm256_set1_epi64x(0xff));
    ROUND4();
    ROUND4();
    ROUND4();
    EACH(s) {
        __m256i h = _mm256_xor_si256(_mm256_xor_si256(v0[s], v1[s]), _mm256_xor_si256(v2[s], v3[s]));
        _mm256_storeu_si256(reinterpret_cast<__m256i *>(out + 4 * s), _mm256_srli_epi64(h, 3));
    }
}
#undef EACH
#undef ROUND4
#undef ROTL4

}  // namespace

bool vector_path() { return use_vectors; }
void set_vector_path(bool on) { use_vectors = on && __builtin_cpu_supports("avx2"); }

void of_blocks(const key &k, const uint64_t *first, const uint64_t *second, uint64_t *out, size_t count) {
    size_t i = 0;
    if (use_vectors) {
        for (; i + 8 <= count; i += 8) of_lanes<2>(k, first + i, second ? second + i : nullptr, out + i);
        if (i + 4 <= count) {
            of_lanes<1>(k, first + i, second ? second + i : nullptr, out + i);
            i += 4;
        }
    }
    for (; i < count; ++i) {
        state s(k);
        s.block(first[i]);
        if (second) s.block(second[i]);
        out[i] = cut(s.finish());
    }
}

uint64_t siphash(const key &k, const unsigned char *p, size_t n, int c, int d) {
    state s(k);
    auto compress = [&](uint64_t m) {
        s.v3 ^= m;
        for (int i = 0; i < c; ++i) s.round();
        s.v0 ^= m;
    };
    size_t i = 0;
    for (; i + 8 <= n; i += 8) {
        uint64_t m = 0;
        for (int j = 0; j < 8; ++j) m |= uint64_t(p[i + j]) << (8 * j);
        compress(m);
    }
    uint64_t last = uint64_t(n & 0xff) << 56;
    for (int j = 0; i + j < n; ++j) last |= uint64_t(p[i + j]) << (8 * j);
    compress(last);
    s.v2 ^= 0xff;
    for (int j = 0; j < d; ++j) s.round();
    return s.v0 ^ s.v1 ^ s.v2 ^ s.v3;
}

}  // namespace fingerprint
