// foreman_unicode: Unicode words and their ASCII spelling; see
// foreman_unicode.h.
#include "foreman_unicode.h"

#include <utf8proc.h>

#include <algorithm>
#include <cstring>
#include <new>
#include <optional>
#include <string_view>
#include <vector>

#include "fingerprint.h"
#include "words.h"

namespace unicode {

namespace {

constexpr char32_t FIRST = 'z';  // the first code point spelled after 'z'
// Where each length's values begin (v = cp - FIRST).
constexpr uint32_t THREE = 0, FOUR = 16 * 26, FIVE = FOUR + 7 * 26 * 26, SEVEN = FIVE + 2 * 26 * 26 * 26;

// Words of one alphabet (Greek, Cyrillic, ...) are spelled densely: "zz",
// a letter from 'd' on for the alphabet's page, then one letter for each of
// the page's first 25 code points and two ('z' and one) for the next 26.
// Spelled code point by code point such a word takes four letters a
// letter; densely, a little over one. No code point spelled as 'z' and
// the length letter 'z' begins with 'd' or beyond, so the two never meet.
constexpr char32_t PAGES[] = {
    0x03ac,  // Greek: the accented vowels, then alpha to omega and the rest
    0x0430,  // Cyrillic: a to ya, then the letters of other languages
    0x0560,  // Armenian
    0x05d0,  // Hebrew
    0x0620,  // Arabic: the letters (the vowel marks begin at U+064B)
    0x10d0,  // Georgian (and the first Hangul jamo, which go to utf8proc)
};
constexpr size_t PAGE_COUNT = sizeof PAGES / sizeof PAGES[0];
constexpr char32_t PAGE_WIDTH = 25 + 26;
constexpr char FIRST_PAGE = 'd';
constexpr uint8_t NO_PAGE = 0xff;
static_assert((0x10ffff - FIRST - SEVEN) / (26 * 26 * 26 * 26) < uint32_t(FIRST_PAGE - 'a'),
              "a seven-letter spelling never begins as a dense word does");

// The page of a code point, or NO_PAGE.
uint8_t page_of(char32_t cp) {
    for (size_t i = 0; i < PAGE_COUNT; ++i) {
        if (cp >= PAGES[i] && cp < PAGES[i] + PAGE_WIDTH) return uint8_t(i);
    }
    return NO_PAGE;
}

// The letters for cp in its page at o; past them.
char *spell_in_page(char32_t cp, uint8_t page, char *o) {
    uint32_t code = uint32_t(cp - PAGES[page]);
    if (code < 25) {
        *o = char('a' + code);
        return o + 1;
    }
    o[0] = 'z';
    o[1] = char('a' + code - 25);
    return o + 2;
}

char *dense_prefix(uint8_t page, char *o) {
    o[0] = 'z';
    o[1] = 'z';
    o[2] = char(FIRST_PAGE + page);
    return o + 3;
}

char *digits(uint32_t v, int n, char *o) {
    for (int i = n - 1; i >= 0; --i, v /= 26) o[i] = char('a' + v % 26);
    return o + n;
}

// The spelling of cp ('a' or beyond) at o, at most seven bytes; past it.
__attribute__((always_inline)) inline char *spell_at(char32_t cp, char *o) {
    if (cp < FIRST) {
        *o = char(cp);
        return o + (cp >= 'a');
    }
    uint32_t v = uint32_t(cp - FIRST);
    *o++ = 'z';
    if (v < FOUR) {
        *o++ = char('a' + v / 26);
        return digits(v % 26, 1, o);
    }
    if (v < FIVE) {
        *o++ = char('q' + (v - FOUR) / 676);
        return digits((v - FOUR) % 676, 2, o);
    }
    if (v < SEVEN) {
        *o++ = char('x' + (v - FIVE) / 17576);
        return digits((v - FIVE) % 17576, 3, o);
    }
    *o++ = 'z';
    return digits(v - SEVEN, 5, o);
}

// The UTF-8 bytes of cp at o; how many.
size_t utf8(char32_t cp, char *o) {
    return size_t(utf8proc_encode_char(utf8proc_int32_t(cp), reinterpret_cast<utf8proc_uint8_t *>(o)));
}

constexpr utf8proc_option_t COMPOSE = utf8proc_option_t(UTF8PROC_STABLE | UTF8PROC_COMPOSE);

bool is_letter_category(utf8proc_category_t c) { return c >= UTF8PROC_CATEGORY_LU && c <= UTF8PROC_CATEGORY_LO; }
bool is_mark_category(utf8proc_category_t c) { return c >= UTF8PROC_CATEGORY_MN && c <= UTF8PROC_CATEGORY_ME; }

// What a code point of the Basic Multilingual Plane is inside a word, for
// the fast path: a separator, a mark, a letter the fast path leaves to
// utf8proc (its folding is several code points, or is not the same again
// under NFC, or it composes with a letter after it: Hangul jamo), or else
// the one code point it folds to, which NFC leaves as it is, whatever
// letters are next to it. A word of such letters alone is its letters
// folded one by one.
enum : uint32_t { SEPARATOR = 0, MARK = 1, SLOW = 2 };

// The canonical order: the marks between two starters sorted by their
// combining class, the equal ones kept as they came. utf8proc swaps them
// pairwise, in time that grows with the square of their number: a word
// with 100,000 marks of two classes took a minute and a half.
void put_in_canonical_order(utf8proc_int32_t *cps, size_t n) {
    auto ccc = [](utf8proc_int32_t cp) { return utf8proc_get_property(cp)->combining_class; };
    for (size_t i = 0; i < n;) {
        if (ccc(cps[i]) == 0) {
            ++i;
            continue;
        }
        size_t j = i + 1;
        while (j < n && ccc(cps[j]) != 0) ++j;
        if (j - i > 1) {
            std::stable_sort(cps + i, cps + j,
                             [&](utf8proc_int32_t a, utf8proc_int32_t b) { return ccc(a) < ccc(b); });
        }
        i = j;
    }
}

// in, each code point decomposed by utf8proc with options (a canonical
// decomposition, case folded too with UTF8PROC_CASEFOLD), into out, then
// in the canonical order.
void decompose(const std::vector<utf8proc_int32_t> &in, utf8proc_option_t options,
               std::vector<utf8proc_int32_t> &out) {
    out.resize(std::max<size_t>(out.size(), in.size() + 16));
    size_t n = 0;
    int bound = 0;  // asked for by utf8proc, used only to find grapheme bounds
    for (utf8proc_int32_t cp : in) {
        for (;;) {
            utf8proc_ssize_t k = utf8proc_decompose_char(cp, out.data() + n, utf8proc_ssize_t(out.size() - n),
                                                         options, &bound);
            if (k < 0) break;  // never for a valid code point: it stays out
            if (size_t(k) <= out.size() - n) {
                n += size_t(k);
                break;
            }
            out.resize(2 * out.size() + size_t(k));
        }
    }
    out.resize(n);
    put_in_canonical_order(out.data(), n);
}

// The word folded as canonical caseless matching has it: NFC of the full
// case folding of its canonical decomposition (NFD). Folding a composed
// letter first is not the same: U+1FB3 (alpha with ypogegrammeni) folds to
// alpha and iota, and a combining acute after it would then go on the iota,
// where its decomposition puts the acute before the ypogegrammeni. Into
// cps; its length.
utf8proc_ssize_t folded(const utf8proc_uint8_t *w, size_t len, std::vector<utf8proc_int32_t> &cps) {
    thread_local std::vector<utf8proc_int32_t> decoded, nfd;
    decoded.clear();
    for (utf8proc_ssize_t at = 0; at < utf8proc_ssize_t(len);) {
        utf8proc_int32_t cp;
        utf8proc_ssize_t k = utf8proc_iterate(w + at, utf8proc_ssize_t(len) - at, &cp);
        if (k <= 0) return UTF8PROC_ERROR_INVALIDUTF8;  // never for a word's valid UTF-8
        decoded.push_back(cp);
        at += k;
    }
    decompose(decoded, utf8proc_option_t(UTF8PROC_STABLE | UTF8PROC_DECOMPOSE), nfd);
    decompose(nfd, utf8proc_option_t(UTF8PROC_STABLE | UTF8PROC_DECOMPOSE | UTF8PROC_CASEFOLD), cps);
    return utf8proc_normalize_utf32(cps.data(), utf8proc_ssize_t(cps.size()), COMPOSE);
}

const std::vector<uint32_t> &letters_table() {
    static const std::vector<uint32_t> table = [] {
        std::vector<uint32_t> t(0x10000, SEPARATOR);
        std::vector<utf8proc_int32_t> cps(16);
        auto fold_one = [&](utf8proc_int32_t cp, utf8proc_int32_t &to) {
            utf8proc_uint8_t b[4];
            utf8proc_ssize_t k = utf8proc_encode_char(cp, b);
            utf8proc_ssize_t n = folded(b, size_t(k), cps);
            to = n == 1 ? cps[0] : -1;
            return n == 1;
        };
        for (utf8proc_int32_t cp = 0x80; cp < 0x10000; ++cp) {
            utf8proc_category_t cat = utf8proc_category(cp);
            if (is_mark_category(cat)) {
                t[size_t(cp)] = MARK;
            } else if (is_letter_category(cat)) {
                bool jamo = (cp >= 0x1100 && cp <= 0x11ff) || (cp >= 0xa960 && cp <= 0xa97f) || (cp >= 0xd7b0 && cp <= 0xd7ff);
                utf8proc_int32_t to, again;
                bool simple = !jamo && utf8proc_get_property(cp)->combining_class == 0 && fold_one(cp, to) &&
                              is_letter_category(utf8proc_category(to)) &&
                              utf8proc_get_property(to)->combining_class == 0 && fold_one(to, again) && again == to;
                t[size_t(cp)] = simple ? uint32_t(to) : SLOW;
            }
        }
        return t;
    }();
    return table;
}

// The code point of the valid UTF-8 sequence of two bytes or more at p,
// and its length; 0 when p holds none (a byte that begins none, a
// sequence cut short, an overlong form, a surrogate, beyond U+10FFFF).
__attribute__((always_inline)) inline size_t decode(const unsigned char *p, const unsigned char *stop, char32_t &cp) {
    auto cont = [&](size_t i, unsigned lo = 0x80, unsigned hi = 0xbf) {
        return p + i < stop && p[i] >= lo && p[i] <= hi;
    };
    unsigned c = p[0];
    if (c >= 0xc2 && c <= 0xdf) {
        if (!cont(1)) return 0;
        cp = char32_t(((c & 0x1f) << 6) | (p[1] & 0x3f));
        return 2;
    }
    if (c >= 0xe0 && c <= 0xef) {
        if (!cont(1, c == 0xe0 ? 0xa0 : 0x80, c == 0xed ? 0x9f : 0xbf) || !cont(2)) return 0;
        cp = char32_t(((c & 0x0f) << 12) | ((p[1] & 0x3f) << 6) | (p[2] & 0x3f));
        return 3;
    }
    if (c >= 0xf0 && c <= 0xf4) {
        if (!cont(1, c == 0xf0 ? 0x90 : 0x80, c == 0xf4 ? 0x8f : 0xbf) || !cont(2) || !cont(3)) return 0;
        cp = char32_t(((c & 0x07) << 18) | ((p[1] & 0x3f) << 12) | ((p[2] & 0x3f) << 6) | (p[3] & 0x3f));
        return 4;
    }
    return 0;
}

// What the code point is inside a word (as the table says, for any plane).
uint32_t kind_of(char32_t cp, const std::vector<uint32_t> &table) {
    if (cp < 0x10000) return table[cp];
    utf8proc_category_t cat = utf8proc_category(utf8proc_int32_t(cp));
    return is_mark_category(cat) ? MARK : is_letter_category(cat) ? SLOW : SEPARATOR;
}

// Spelled words written into a buffer that grows as they need, and summed
// as they are written (a second pass over them took a tenth of the run).
class spelled_text {
public:
    explicit spelled_text(std::string &buf, size_t expect) : buf_(buf), sum_(fingerprint::run_key()) {
        if (buf_.size() < expect) buf_.resize(expect);
    }
    size_t size() const { return at_; }
    word_sum sums() {
        return {words_, sum_.residue()};
    }
    // The word of n bytes at o, just written (eight bytes past it may be read).
    __attribute__((always_inline)) void count(const char *o, size_t n) {
        sum_.add(o, n, false, o + n + 8);
        ++words_;
    }
    // Room for n more bytes and eight after them, where the next goes.
    __attribute__((always_inline)) char *room(size_t n) {
        if (at_ + n + 8 > buf_.size()) [[unlikely]] grow(n);
        return buf_.data() + at_;
    }
    // The n bytes written at room() are the text's.
    __attribute__((always_inline)) void grew(size_t n) { at_ += n; }
    // The space before a word: none before the first.
    char *space(char *o) const {
        *o = ' ';
        return o + (at_ != 0);
    }
    // An ASCII word of n letters, lower-cased, a 'z' spelled as three.
    // first8: its first eight bytes (load8).
    __attribute__((always_inline)) void ascii(const char *w, size_t n, const char *end, uint64_t first8) {
        char *start = room(3 * n + 1);
        char *o = space(start);
        bool z;
        if (n < 8) {
            uint64_t x = first8 | words::CASE_BITS;
            std::memcpy(o, &x, 8);
            // A zero byte where x holds a 'z', within the word.
            uint64_t y = words::low_bytes(x ^ 0x7a7a7a7a7a7a7a7aull, n) | ~words::low_bytes(~0ull, n);
            z = ((y - 0x0101010101010101ull) & ~y & 0x8080808080808080ull) != 0;
            if (!z) {
                // Most words: summed from the register, not read back.
                sum_.add_short(words::low_bytes(x, n), n);
                ++words_;
                grew(size_t(o + n - start));
                return;
            }
        } else {
            words::lower_word(w, n, o, end);  // room() left eight bytes past the word
            z = std::memchr(o, 'z', n) != nullptr;
        }
        char *word = o;
        if (z) {
            for (size_t i = 0; i < n; ++i) o = spell_at(char32_t(to_lower_letter(w[i])), o);
        } else {
            o += n;
        }
        count(word, size_t(o - word));
        grew(size_t(o - start));
    }
    // A word spelled already.
    void spelled(std::string_view s) {
        char *start = room(s.size() + 1);
        char *o = space(start);
        std::memcpy(o, s.data(), s.size());
        count(o, s.size());
        grew(size_t(o + s.size() - start));
    }

private:
    __attribute__((noinline)) void grow(size_t n) { buf_.resize(std::max(buf_.size() * 2, at_ + n + 8)); }
    std::string &buf_;
    size_t at_ = 0;
    uint64_t words_ = 0;
    fingerprint::summer<false> sum_;
};

// Whether the n > 0 bytes at w, whose first eight are first8 (as load8
// reads them), hold one from 0x80 up: words of up to 16 bytes without a
// branch on each byte, which mispredicted often.
__attribute__((always_inline)) inline bool has_wide(const char *w, size_t n, uint64_t first8) {
    constexpr uint64_t HIGH = 0x8080808080808080ull;
    if (n <= 8) return (words::low_bytes(first8, n) & HIGH) != 0;
    uint64_t x, last;
    std::memcpy(&last, w + n - 8, 8);
    for (size_t i = 0; i + 8 < n; i += 8) {
        std::memcpy(&x, w + i, 8);
        last |= x;
    }
    return (last & HIGH) != 0;
}

// The spelling of a word, folded and composed by utf8proc, appended to
// out. False when memory ran out.
bool spell_slowly(const char *w, size_t len, std::string &out) {
    thread_local std::vector<utf8proc_int32_t> cps(64);
    utf8proc_ssize_t n = folded(reinterpret_cast<const utf8proc_uint8_t *>(w), len, cps);
    if (n == UTF8PROC_ERROR_NOMEM) return false;
    // Densely when every code point lies in the first's page (the rule the
    // fast path keeps too).
    uint8_t page = n > 0 ? page_of(char32_t(cps[0])) : NO_PAGE;
    for (utf8proc_ssize_t i = 1; i < n && page != NO_PAGE; ++i) {
        if (page_of(char32_t(cps[size_t(i)])) != page) page = NO_PAGE;
    }
    char b[8];
    if (page != NO_PAGE) out.append(b, size_t(dense_prefix(page, b) - b));
    for (utf8proc_ssize_t i = 0; i < n; ++i) {
        char32_t cp = char32_t(cps[size_t(i)]);
        out.append(b, size_t((page != NO_PAGE ? spell_in_page(cp, page, b) : spell_at(cp, b)) - b));
    }
    return true;  // n < 0 never for the valid UTF-8 a word is made of
}

// A code point's spelling inside a word, for the fast path: that of the
// one code point it folds to, in b, and its length; or what the table says
// of it instead (a separator, a mark, a letter left to utf8proc). Eight
// bytes, written whole at once.
struct spelling {
    char b[7];
    uint8_t n;
};
static_assert(sizeof(spelling) == 8);
constexpr uint8_t SPELLS_NOTHING = 0, SPELLS_MARK = 0xfe, SPELLS_SLOWLY = 0xff;

// The spellings of the BMP's code points, ASCII letters in either case
// among them.
const spelling *spellings() {
    static const std::vector<spelling> table = [] {
        const std::vector<uint32_t> &kinds = letters_table();
        std::vector<spelling> t(0x10000, spelling{{}, SPELLS_NOTHING});
        auto spell = [](char32_t cp) {
            spelling s{};
            s.n = uint8_t(spell_at(cp, s.b) - s.b);
            return s;
        };
        for (char32_t c = 'a'; c <= 'z'; ++c) t[c] = t[c - 0x20] = spell(c);
        for (size_t cp = 0x80; cp < t.size(); ++cp) {
            uint32_t k = kinds[cp];
            t[cp] = k == SEPARATOR ? spelling{{}, SPELLS_NOTHING}
                    : k == MARK    ? spelling{{}, SPELLS_MARK}
                    : k == SLOW    ? spelling{{}, SPELLS_SLOWLY}
                                   : spell(char32_t(k));
        }
        return t;
    }();
    return table.data();
}

// A code point's letters in its page, for the fast path: those of the one
// code point it folds to (as spelling says), when that lies in a page.
struct dense_spelling {
    char b[2];
    uint8_t n;
    uint8_t page;  // NO_PAGE: none, or not for the fast path
};
static_assert(sizeof(dense_spelling) == 4);

const dense_spelling *dense_spellings() {
    static const std::vector<dense_spelling> table = [] {
        const std::vector<uint32_t> &kinds = letters_table();
        std::vector<dense_spelling> t(0x10000, dense_spelling{{}, 0, NO_PAGE});
        for (size_t cp = 0x80; cp < t.size(); ++cp) {
            uint32_t k = kinds[cp];
            uint8_t page = k > SLOW ? page_of(char32_t(k)) : NO_PAGE;
            if (page == NO_PAGE) continue;
            dense_spelling &d = t[cp];
            d.n = uint8_t(spell_in_page(char32_t(k), page, d.b) - d.b);
            d.page = page;
        }
        return t;
    }();
    return table.data();
}

// The same, looked up by the two bytes of a sequence as they lie (the
// first in the low byte), for the dense loop's most common step: a letter
// of two bytes costs a load and a compare, not a decoding. Any two bytes
// that are no valid sequence of a letter in a page have NO_PAGE.
const dense_spelling *dense_pairs() {
    static const std::vector<dense_spelling> table = [] {
        const dense_spelling *dense = dense_spellings();
        std::vector<dense_spelling> t(0x10000, dense_spelling{{}, 0, NO_PAGE});
        for (unsigned lead = 0xc2; lead <= 0xdf; ++lead) {
            for (unsigned next = 0x80; next <= 0xbf; ++next) {
                t[lead | next << 8] = dense[((lead & 0x1f) << 6) | (next & 0x3f)];
            }
        }
        return t;
    }();
    return table.data();
}

// What a code point beyond the BMP spells as: it is always left to utf8proc.
uint8_t spells_beyond(char32_t cp) {
    switch (kind_of(cp, letters_table())) {
    case SEPARATOR: return SPELLS_NOTHING;
    case MARK: return SPELLS_MARK;
    default: return SPELLS_SLOWLY;
    }
}

// The words of a run of ASCII letters and bytes from 0x80 up, spelled into
// out: each letter folded and spelled through the table as it comes, a
// word with a mark or a letter the table leaves to utf8proc spelled again
// whole by it.
bool spell_run(const unsigned char *p, const unsigned char *stop, spelled_text &out, const spelling *table,
               const dense_spelling *dense, const dense_spelling *pairs) {
    thread_local std::string slow;
    bool ok = true;
    // What the code point at p spells as (cp and k: it and its length).
    auto look = [&](char32_t &cp, size_t &k) __attribute__((always_inline)) {
        k = decode(p, stop, cp);
        return k == 0 ? SPELLS_NOTHING : cp < 0x10000 ? table[cp].n : spells_beyond(cp);
    };
    while (p < stop) {
        // Up to the next word's first letter: most often one of two bytes
        // in a page, which begins a dense word.
        char32_t cp = *p;
        size_t k = 1;
        uint8_t page = NO_PAGE;
        if (cp >= 0x80) {
            if (stop - p >= 2) {
                uint16_t two;
                std::memcpy(&two, p, 2);
                page = pairs[two].page;
            }
            if (page == NO_PAGE) {
                uint8_t n = look(cp, k);
                if (n == SPELLS_NOTHING || n == SPELLS_MARK) {
                    p += k ? k : 1;  // an invalid byte is one separator
                    continue;
                }
                if (cp < 0x10000) page = dense[cp].page;
            }
        }  // else an ASCII letter: nothing else is in a run
        const unsigned char *w = p;
        // Each byte spells as three at most ('z'; two bytes as four, three as
        // seven), and each spelling is written as eight bytes.
        char *start = out.room(3 * size_t(stop - p) + 1);
        char *o = out.space(start);
        char *word = start + (out.size() != 0);  // past the space
        if (page != NO_PAGE) {
            // Densely while the letters stay in the first's page (a code
            // point of two bytes or more spells as two letters at most).
            // Anything else but the word's end: spelled again below.
            o = dense_prefix(page, o);
            bool whole = true;
            while (p < stop) {
                // Letters of two bytes, while the next two bytes are one.
                for (const unsigned char *last = stop - 1; p < last;) {
                    uint16_t two;
                    std::memcpy(&two, p, 2);
                    const dense_spelling &d = pairs[two];
                    if (d.page != page) break;
                    std::memcpy(o, d.b, 2);
                    o += d.n;
                    p += 2;
                }
                if (p == stop) break;
                if (*p < 0x80) {
                    whole = false;  // an ASCII letter
                    break;
                }
                k = decode(p, stop, cp);
                const dense_spelling &d = dense[k != 0 && cp < 0x10000 ? cp : 0];
                if (d.page != page) {
                    // The word's end, or a letter or mark of another kind.
                    whole = k == 0 || (cp < 0x10000 ? table[cp].n : spells_beyond(cp)) == SPELLS_NOTHING;
                    break;
                }
                std::memcpy(o, &d, 2);
                o += d.n;
                p += k;
            }
            if (whole) {
                out.count(word, size_t(o - word));
                out.grew(size_t(o - start));
                continue;
            }
            p = w;
            o = word;
        }
        bool slowly = false;
        while (p < stop) {
            if (*p < 0x80) {  // a letter: nothing else is in a run
                const spelling &s = table[*p++];
                std::memcpy(o, &s, sizeof s);
                o += s.n;
                continue;
            }
            uint8_t n = look(cp, k);
            if (n == SPELLS_NOTHING) break;
            if (n >= SPELLS_MARK) {
                slowly = true;
            } else {
                std::memcpy(o, &table[cp], sizeof(spelling));
                o += n;
            }
            p += k;
        }
        if (slowly) {
            slow.clear();
            ok &= spell_slowly(reinterpret_cast<const char *>(w), size_t(p - w), slow);
            out.spelled(slow);
        } else {
            out.count(word, size_t(o - word));
            out.grew(size_t(o - start));
        }
    }
    return ok;
}

}  // namespace

namespace {

// Whether the bytes from at to stop begin a valid sequence that stop cuts
// short (what follows may make it whole).
bool cut_short(const unsigned char *at, const unsigned char *stop) {
    size_t want = *at >= 0xf0 ? 4 : *at >= 0xe0 ? 3 : 2;
    bool cut = *at >= 0xc2 && *at <= 0xf4 && size_t(stop - at) < want;
    for (size_t i = 1; cut && i < size_t(stop - at); ++i) cut = (at[i] & 0xc0) == 0x80;
    return cut;
}

// safe_cut over [from, n): from is where a code point or an invalid byte
// begins (forward decoding reaches every byte that is no continuation).
size_t safe_cut_from(const char *text, size_t from, size_t n) {
    const std::vector<uint32_t> &table = letters_table();
    const auto *p = reinterpret_cast<const unsigned char *>(text);
    const auto *stop = p + n;
    size_t cut = 0;
    for (const unsigned char *at = p + from; at < stop;) {
        if (*at < 0x80) {
            ++at;
            if (!joins(at[-1])) cut = size_t(at - p);
            continue;
        }
        char32_t cp;
        size_t k = decode(at, stop, cp);
        if (k == 0) {
            // A sequence that the end cuts may be whole with what follows.
            if (cut_short(at, stop)) break;
            ++at;  // a byte of no valid UTF-8: a separator of its own
            cut = size_t(at - p);
            continue;
        }
        at += k;
        if (kind_of(cp, table) == SEPARATOR) cut = size_t(at - p);
    }
    return cut;
}

}  // namespace

size_t safe_cut(const char *text, size_t n, size_t known) {
    // An ASCII byte is a code point of its own, wherever it stands: past
    // the last one that is no letter, the text is decoded only to its end
    // (most often a word), for a separator beyond ASCII after it.
    for (size_t i = n; i > 0 && n - i < 256; --i) {
        auto c = static_cast<unsigned char>(text[i - 1]);
        if (c < 0x80 && !joins(c)) return std::max(i, safe_cut_from(text, i, n));
    }
    // From a byte that is no continuation: the last 4 KiB first, then from
    // a little before the known bytes' end (a code point that they cut may
    // be whole now).
    auto start_at = [&](size_t from) {
        while (from < n && (static_cast<unsigned char>(text[from]) & 0xc0) == 0x80) ++from;
        return from;
    };
    size_t start = known > 3 ? known - 3 : 0;
    constexpr size_t TAIL = 4096;
    if (n - start > TAIL) {
        if (size_t cut = safe_cut_from(text, start_at(n - TAIL), n)) return cut;
    }
    return safe_cut_from(text, start_at(start), n);
}

namespace {

// The UTF-8 text of a dense word's letters after its prefix into out; its
// length, or none when they are no page's letters.
std::optional<size_t> unspell_dense(const char *letters, size_t len, uint8_t page, char *out) {
    char *o = out;
    for (size_t i = 0; i < len; ++i) {
        uint32_t code;
        if (letters[i] >= 'a' && letters[i] < 'z') {
            code = uint32_t(letters[i] - 'a');
        } else if (letters[i] == 'z' && i + 1 < len && letters[i + 1] >= 'a' && letters[i + 1] <= 'z') {
            code = 25 + uint32_t(letters[++i] - 'a');
        } else {
            return std::nullopt;
        }
        o += utf8(PAGES[page] + code, o);
    }
    return size_t(o - out);
}

}  // namespace

long first_break(const char *text, size_t n, size_t limit, bool whole, bool &skipping, size_t &resume) {
    const std::vector<uint32_t> &table = letters_table();
    const auto *p = reinterpret_cast<const unsigned char *>(text);
    const auto *stop = p + n;
    const unsigned char *at = p;
    if (skipping) {
        while (at < stop && (*at & 0xc0) == 0x80) ++at;
        skipping = at == stop;
    }
    for (; at < stop && size_t(at - p) < limit;) {
        if (*at < 0x80) {
            if (!joins(*at++)) return long(at - p);
            continue;
        }
        char32_t cp;
        size_t k = decode(at, stop, cp);
        if (k == 0) {
            if (!whole && cut_short(at, stop)) break;
            return long(at + 1 - p);  // a byte of no valid UTF-8
        }
        at += k;
        if (kind_of(cp, table) == SEPARATOR) return long(at - p);
    }
    resume = size_t(at - p);
    return size_t(at - p) >= limit || (whole && at == stop) ? NO_BREAK : MORE;
}

size_t unspell(const char *word, size_t len, char *out) {
    if (len > 3 && word[0] == 'z' && word[1] == 'z' && word[2] >= FIRST_PAGE &&
        size_t(word[2] - FIRST_PAGE) < PAGE_COUNT) {
        if (auto n = unspell_dense(word + 3, len - 3, uint8_t(word[2] - FIRST_PAGE), out)) return *n;
    }
    char *o = out;
    auto value = [&](size_t at, int n, uint32_t &v) {
        v = 0;
        for (int i = 0; i < n; ++i) {
            char c = word[at + size_t(i)];
            if (c < 'a' || c > 'z') return false;
            v = v * 26 + uint32_t(c - 'a');
        }
        return true;
    };
    for (size_t i = 0; i < len;) {
        char c = word[i];
        if (c != 'z' || i + 1 >= len) {
            *o++ = c;
            ++i;
            continue;
        }
        char k = word[i + 1];
        int n = k <= 'p' ? 1 : k <= 'w' ? 2 : k <= 'y' ? 3 : 5;
        uint32_t base = k <= 'p' ? THREE + uint32_t(k - 'a') * 26
                        : k <= 'w' ? FOUR + uint32_t(k - 'q') * 676
                        : k <= 'y' ? FIVE + uint32_t(k - 'x') * 17576
                                   : SEVEN;
        uint32_t v;
        if (k < 'a' || i + 2 + size_t(n) > len || !value(i + 2, n, v) || base + v > 0x10FFFF - FIRST) {
            *o++ = c;  // not a spelling: as it is
            ++i;
            continue;
        }
        o += utf8(char32_t(base + v + FIRST), o);
        i += 2 + size_t(n);
    }
    return size_t(o - out);
}

bool clean(std::string_view raw, std::string &buf, size_t &length, word_sum &sums) try {
    spelled_text out(buf, raw.size() + raw.size() / 4 + 64);
    const char *end = raw.data() + raw.size();
    bool ok = true;
    const spelling *table = spellings();
    const dense_spelling *dense = dense_spellings();
    const dense_spelling *pairs = dense_pairs();
    // Runs of ASCII letters and bytes from 0x80 up hold every word whole;
    // most are ASCII words, spelled at once.
    words::for_each_word<true>(raw.data(), end, [&](const char *run, size_t n) __attribute__((always_inline)) {
        uint64_t first8 = words::load8(run, end);
        if (has_wide(run, n, first8)) {
            const auto *p = reinterpret_cast<const unsigned char *>(run);
            ok &= spell_run(p, p + n, out, table, dense, pairs);
        } else {
            out.ascii(run, n, end, first8);
        }
    });
    length = out.size();
    sums = out.sums();
    return ok;
} catch (const std::bad_alloc &) {
    return false;
}

}  // namespace unicode
