/*
 * Checks the keyed word fingerprints against a slow, plain computation of the same values. The
 * byte-wise siphash is first held to known hashes with 2 and 4 rounds; reference() then uses it
 * with 1 and 3 rounds, passed through cut, as the expected value for of_word and for the batched
 * summers. Blocks are compared with a state fed one block at a time, and the modular arithmetic
 * with the language's own % on wide integers. Random inputs come from fixed seeds, so a failure
 * repeats on the next run.
 */
#include "fingerprint.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <random>
#include <string>
#include <vector>

namespace {

using fingerprint::P;

// The bytes 00 to 0f in order, read as two little-endian words: the lowest byte of the first word
// is 00, its highest 07. The expected hashes below hold for this key alone.
fingerprint::key test_key() { return fingerprint::make_key(0x0706050403020100ull, 0x0f0e0d0c0b0a0908ull); }

// The reference itself, against its authors' published SipHash-2-4 values
// (key 00..0f, message 00..len-1).
TEST(Fingerprint, ReferenceSipHashGivesThePublishedValues) {
    unsigned char msg[64];
    for (int i = 0; i < 64; ++i) msg[i] = static_cast<unsigned char>(i);
    // The lengths cover an empty message, one exact eight-byte word, and tails of seven bytes (15
    // = 8 + 7, 63 = 7 * 8 + 7).
    struct Case {
        size_t len;
        uint64_t hash;
    } cases[] = {{0, 0x726fdb47dd0e0e31ull}, {1, 0x74f839c593dc67fdull}, {8, 0x93f5f5799a932462ull},
                 {15, 0xa129ca6149be45e5ull}, {63, 0x958a324ceb064572ull}};
    for (const Case &c : cases) EXPECT_EQ(fingerprint::siphash(test_key(), msg, c.len, 2, 4), c.hash) << c.len;
}

// A word as the reference hashes it: its bytes, lower-cased when asked.
uint64_t reference(const fingerprint::key &k, const std::string &word, bool lower) {
    std::string w = word;
    // Setting bit 0x20 turns 'A' (0x41) into 'a' (0x61) and leaves lower-case letters alone. It
    // would change other bytes too, such as '@' into '`', so words here must be letters only.
    if (lower)
        for (char &c : w) c = char(c | 0x20);
    return fingerprint::cut(
        fingerprint::siphash(k, reinterpret_cast<const unsigned char *>(w.data()), w.size(), 1, 3));
}

std::string random_word(std::mt19937_64 &rng, size_t n) {
    static const char letters[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ";
    std::string w;
    for (size_t i = 0; i < n; ++i) w += letters[rng() % 52];
    return w;
}

TEST(Fingerprint, WordAtATimeMatchesTheReferenceAtEveryLength) {
    std::mt19937_64 rng(7);
    const fingerprint::key k = test_key();
    // Lengths to 40 pass through every remainder modulo eight several times; the empty word is not
    // tried.
    for (size_t n = 1; n <= 40; ++n) {
        for (int rep = 0; rep < 20; ++rep) {
            std::string w = random_word(rng, n);
            // The word alone in its buffer: a checked build catches a read past it.
            std::vector<char> buf(w.begin(), w.end());
            const char *end = buf.data() + buf.size();
            for (bool lower : {true, false})
                EXPECT_EQ(fingerprint::of_word(k, buf.data(), n, lower, end), reference(k, w, lower)) << w;
        }
    }
}

TEST(Fingerprint, DependsOnTheKey) {
    const std::string w = "the";
    EXPECT_NE(fingerprint::of_word(test_key(), w.data(), 3, false, w.data() + 3),
              fingerprint::of_word(fingerprint::make_key(1, 2), w.data(), 3, false, w.data() + 3));
}

TEST(Fingerprint, ResiduesAddAsIntegersModuloThePrime) {
    const fingerprint::wide big = (fingerprint::wide(1) << 127) + 12345;
    // Values on both sides of P and 2P's own multiple, then the largest 128-bit value and one with
    // only its top bit and a few low bits set.
    const fingerprint::wide cases[] = {0, 1, P - 1, P, P + 1, 2 * fingerprint::wide(P), ~fingerprint::wide(0), big};
    for (fingerprint::wide x : cases) EXPECT_EQ(fingerprint::reduce(x), uint64_t(x % P));
    // (P - 1) + 5 is P + 4, which must wrap to 4.
    EXPECT_EQ(fingerprint::add(P - 1, 5), 4u);
    EXPECT_EQ(fingerprint::reduce(fingerprint::times(P - 1, ~0ull)),
              uint64_t((fingerprint::wide(P - 1) * ~0ull) % P));
}

// Blocks of any count, one-block and two-block messages, hash as one by
// one: eight at a time, four, and the rest.
TEST(Fingerprint, BlocksHashAsOneByOneWhateverTheirCount) {
    if (!fingerprint::vector_path()) std::printf("[ NOTE     ] no AVX2 here: only the plain path is checked\n");
    std::mt19937_64 rng(5);
    const fingerprint::key k = test_key();
    std::vector<uint64_t> first(40), second(40);
    for (size_t i = 0; i < first.size(); ++i) first[i] = rng(), second[i] = rng();
    for (bool two : {false, true}) {
        // Going through every count from 0 to 40 meets each possible leftover after groups of
        // eight and of four.
        for (size_t count = 0; count <= first.size(); ++count) {
            // One slot more than asked for, left at zero, shows a write past the end; with a count
            // of 0 it is the only slot.
            std::vector<uint64_t> out(count + 1, 0);
            fingerprint::of_blocks(k, first.data(), two ? second.data() : nullptr, out.data(), count);
            for (size_t i = 0; i < count; ++i) {
                fingerprint::state st(k);
                st.block(first[i]);
                if (two) st.block(second[i]);
                EXPECT_EQ(out[i], fingerprint::cut(st.finish())) << two << " " << count << " " << i;
            }
            EXPECT_EQ(out[count], 0u) << "written past the count: " << count;
        }
    }
}

// Batched sums, in vector registers and one by one, equal the sum of the
// words' fingerprints taken one at a time.
TEST(Fingerprint, BatchedSumsEqualWordByWordSumsOnEitherPath) {
    // The path is a process-wide setting, so it is saved here and put back at the end for the
    // tests that follow.
    const bool had = fingerprint::vector_path();
    if (!__builtin_cpu_supports("avx2")) std::printf("[ NOTE     ] no AVX2 here: only the plain path is checked\n");
    std::mt19937_64 rng(11);
    const fingerprint::key k = test_key();
    std::vector<std::string> ws;
    std::vector<uint64_t> counts;
    for (int i = 0; i < 500; ++i) {
        ws.push_back(random_word(rng, 1 + rng() % 20));
        // About a third of the counts lie within 1000 of the largest 64-bit value, to strain the
        // multiplication; the others are 0 to 999.
        counts.push_back(rng() % 3 == 0 ? ~0ull - rng() % 1000 : rng() % 1000);
    }
    fingerprint::wide once = 0, counted = 0;
    for (size_t i = 0; i < ws.size(); ++i) {
        uint64_t f = reference(k, ws[i], true);
        once += f;
        // The product of two 64-bit values fits in 128 bits, but many of them added up might not,
        // so each is reduced first. The plain sum above can wait: 500 fingerprints stay far below
        // 2^128.
        counted += fingerprint::wide(f) * counts[i] % P;
    }
    for (bool vectors : {false, true}) {
        // Chosen before the summers are built, so that each does all its work on one path.
        fingerprint::set_vector_path(vectors);
        fingerprint::summer<false> s1(k);
        fingerprint::summer<true> s2(k);
        for (size_t i = 0; i < ws.size(); ++i) {
            const char *p = ws[i].data();
            s1.add(p, ws[i].size(), true, p + ws[i].size());
            s2.add(p, ws[i].size(), true, p + ws[i].size(), counts[i]);
        }
        EXPECT_EQ(s1.residue(), uint64_t(once % P)) << vectors;
        EXPECT_EQ(s2.residue(), uint64_t(counted % P)) << vectors;
    }
    fingerprint::set_vector_path(had);
}

}  // namespace
