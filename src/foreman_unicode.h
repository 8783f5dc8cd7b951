// foreman_unicode: words beyond ASCII (--letters unicode): runs of Unicode
// letters and the marks inside them, folded and normalised, and spelled in
// lower-case ASCII letters, so that any worker counts them as its words.
//
// A word is a maximal run of code points of the categories L (letters) and
// M (marks), that begins with a letter; anything else, invalid UTF-8 bytes
// among it, separates words. A word is compared by its full Unicode case
// folding, normalised to NFC (utf8proc): 'Straße', 'STRASSE' and 'strasse'
// are one word, as are a composed and a decomposed 'é'.
//
// A word is spelled code point by code point: 'a' to 'y' stand for
// themselves, and 'z' begins every other code point (those past 'y' in
// order), then one letter for the length and digits in base 26:
//   'z' and U+0080..U+0219 (Latin-1, Latin Extended-A and part of B): 3 letters
//   up to U+1495 (Greek, Cyrillic, Armenian, Hebrew, Arabic, Indic, ...): 4
//   up to U+9D65 (most of CJK): 5; beyond: 7.
// A word whose letters all lie in one alphabet's page (Greek, Cyrillic,
// Armenian, Hebrew, Arabic, Georgian; the first letter's page) is spelled
// densely instead: "zz", a letter for the page, then one or two letters a
// code point. Spellings do not keep the words' order: the table is ordered
// by the words themselves (unspell) as it is printed.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "foreman_check.h"

namespace unicode {

// Whether a byte may lie inside a word: an ASCII letter, or any byte of a
// multi-byte UTF-8 sequence.
constexpr bool joins(unsigned char c) { return c >= 0x80 || static_cast<unsigned char>((c | 0x20) - 'a') < 26; }

// Where text of n bytes that begins a word or a code point no earlier than
// its start may be cut so that no word and no code point is cut, whatever
// follows: just after its last whole separator (a code point that is no
// letter nor mark, or a byte of no valid UTF-8); 0 when it has none. The
// first known bytes hold no whole separator (what an earlier cut left over,
// before more text came): they are not read again, so that text that grows
// a piece at a time with no separator is read once.
size_t safe_cut(const char *text, size_t n, size_t known = 0);

// Where the text of a block that may start anywhere (inside a code point
// too) begins its own words: just past the first whole separator that
// begins before limit, decoding from the first byte that is no
// continuation byte (skipping: those are still being skipped; cleared once
// one is passed). Every byte that is no continuation byte begins a code
// point, or an invalid byte, as decoding from the input's start finds it,
// so the break is a true one; and it depends on the block's bytes alone,
// so the block that reads on up to it finds it too. n bytes are at hand (n
// may pass limit, for a separator that begins before it); whole: they run
// to the input's end. Returns the break's offset; NO_BREAK when no
// separator begins before limit; MORE when the bytes at hand do not tell,
// and resume is where to decode from again with more of the text.
constexpr long NO_BREAK = -1, MORE = -2;
long first_break(const char *text, size_t n, size_t limit, bool whole, bool &skipping, size_t &resume);

// The UTF-8 text of a spelled word into out (which has room for 3 * len
// bytes: a letter spells three bytes at most); its length. Bytes that
// spell nothing are copied as they are.
size_t unspell(const char *word, size_t len, char *out);

// Cleans raw into buf as the ASCII cleaner does, for Unicode words: their
// spellings separated by single spaces, the first length bytes of buf
// (which grows as it needs; what lies past them is of no use); sums is set
// to what they stand for. False when memory ran out.
bool clean(std::string_view raw, std::string &buf, size_t &length, word_sum &sums);

}  // namespace unicode
