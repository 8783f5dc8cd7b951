// foreman_check: what a reply must account for and whether it does: the
// words a text stands for, summed as keyed fingerprints (fingerprint.h),
// and the checks of map, reduce and shutdown replies. Pure functions.
#pragma once

#include <cstdint>
#include <string_view>

#include "transfer_defines.h"

// The words of text, counted, and the sum of their fingerprints in lower
// case, as the worker counts them: what a map reply must account for. The
// fingerprints are keyed by a secret of this run (fingerprint.h), and sum
// is their residue modulo 2^61 - 1 (add with fingerprint::add).
struct word_sum {
    uint64_t words = 0;
    uint64_t sum = 0;
};

word_sum words_of(std::string_view text);
// What the payload of a request of type stands for: a map payload's
// words, or a reduce payload's tallies (words: their marks). Nothing for
// a shutdown request.
word_sum expected_words(TYPE type, std::string_view payload);
// Whether reply accounts for exactly the words summed in expected.
bool map_reply_ok(const word_sum &expected, std::string_view reply);
// The same for a reduce reply, to tallies that stand for the words summed
// in tallied (words: their marks).
bool reduce_reply_ok(const word_sum &tallied, std::string_view reply);
// Whether reply is a complete answer to a request of type whose payload
// stands for expected: map_reply_ok, reduce_reply_ok, or for a shutdown
// request "rip".
bool reply_fits(TYPE type, const word_sum &expected, std::string_view reply);
// The same from the payload itself: a map reply holds one "1" per word of
// the payload, a reduce reply counts every tally mark of its payload, a
// shutdown reply reads "rip".
bool reply_ok(TYPE type, std::string_view payload, std::string_view reply);
// Whether text is count text as checked reduce replies make it: entries
// of letters, each followed by decimal digits. Empty text is not.
bool is_count_text(std::string_view text);
