// foreman_unicode: Unicode words and their ASCII spelling; see
// foreman_unicode.h.
#include "foreman_unicode.h"

#include <utf8proc.h>

#include <new>
#include <vector>

namespace unicode {

namespace {

constexpr char32_t FIRST = 'z';  // the first code point spelled after 'z'
// Where each length's values begin (v = cp - FIRST).
constexpr uint32_t THREE = 0, FOUR = 16 * 26, FIVE = FOUR + 7 * 26 * 26, SEVEN = FIVE + 2 * 26 * 26 * 26;

void digits(uint32_t v, int n, std::string &out) {
    char d[5];
    for (int i = n - 1; i >= 0; --i, v /= 26) d[i] = char('a' + v % 26);
    out.append(d, size_t(n));
}

// The UTF-8 bytes of cp at o; how many.
size_t utf8(char32_t cp, char *o) {
    return size_t(utf8proc_encode_char(utf8proc_int32_t(cp), reinterpret_cast<utf8proc_uint8_t *>(o)));
}

constexpr utf8proc_option_t FOLD = utf8proc_option_t(UTF8PROC_STABLE | UTF8PROC_COMPOSE | UTF8PROC_CASEFOLD);

bool is_letter_category(utf8proc_category_t c) { return c >= UTF8PROC_CATEGORY_LU && c <= UTF8PROC_CATEGORY_LO; }
bool is_mark_category(utf8proc_category_t c) { return c >= UTF8PROC_CATEGORY_MN && c <= UTF8PROC_CATEGORY_ME; }

// One word's spelling: ASCII letters as they are, lower-cased; anything
// else folded and composed by utf8proc first.
bool spell_word(const char *w, size_t len, bool ascii, std::string &out) {
    if (ascii) {
        for (size_t i = 0; i < len; ++i) {
            char c = char(w[i] | 0x20);
            if (c == 'z') {
                out.append("zaa", 3);
            } else {
                out.push_back(c);
            }
        }
        return true;
    }
    thread_local std::vector<utf8proc_int32_t> cps(64);
    const auto *s = reinterpret_cast<const utf8proc_uint8_t *>(w);
    utf8proc_ssize_t n = utf8proc_decompose(s, utf8proc_ssize_t(len), cps.data(), utf8proc_ssize_t(cps.size()), FOLD);
    if (n > utf8proc_ssize_t(cps.size())) {
        cps.resize(size_t(n));
        n = utf8proc_decompose(s, utf8proc_ssize_t(len), cps.data(), utf8proc_ssize_t(cps.size()), FOLD);
    }
    if (n == UTF8PROC_ERROR_NOMEM) return false;
    if (n < 0) return true;  // never for the valid UTF-8 a word is made of
    n = utf8proc_normalize_utf32(cps.data(), n, FOLD);
    for (utf8proc_ssize_t i = 0; i < n; ++i) spell(char32_t(cps[size_t(i)]), out);
    return true;
}

}  // namespace

void spell(char32_t cp, std::string &out) {
    if (cp < 'a') return;
    if (cp < FIRST) {
        out.push_back(char(cp));
        return;
    }
    uint32_t v = uint32_t(cp - FIRST);
    out.push_back('z');
    if (v < FOUR) {
        out.push_back(char('a' + v / 26));
        digits(v % 26, 1, out);
    } else if (v < FIVE) {
        out.push_back(char('q' + (v - FOUR) / 676));
        digits((v - FOUR) % 676, 2, out);
    } else if (v < SEVEN) {
        out.push_back(char('x' + (v - FIVE) / 17576));
        digits((v - FIVE) % 17576, 3, out);
    } else {
        out.push_back('z');
        digits(v - SEVEN, 5, out);
    }
}

size_t unspell(const char *word, size_t len, char *out) {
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

bool clean(std::string_view raw, std::string &out, word_sum &sums) try {
    out.clear();
    out.reserve(raw.size() + raw.size() / 2 + 16);
    const auto *p = reinterpret_cast<const utf8proc_uint8_t *>(raw.data());
    const auto *end = p + raw.size();
    const utf8proc_uint8_t *word = nullptr;  // where the word being read began
    bool ascii = true;
    auto finish = [&](const utf8proc_uint8_t *at) {
        if (!word) return true;
        if (!out.empty()) out.push_back(' ');
        bool ok = spell_word(reinterpret_cast<const char *>(word), size_t(at - word), ascii, out);
        word = nullptr;
        ascii = true;
        return ok;
    };
    while (p < end) {
        unsigned char c = *p;
        if (c < 0x80) {
            if (static_cast<unsigned char>((c | 0x20) - 'a') < 26) {
                if (!word) word = p;
            } else if (!finish(p)) {
                return false;
            }
            ++p;
            continue;
        }
        utf8proc_int32_t cp;
        utf8proc_ssize_t n = utf8proc_iterate(p, end - p, &cp);
        utf8proc_category_t cat = n > 0 ? utf8proc_category(cp) : UTF8PROC_CATEGORY_CN;
        if (is_letter_category(cat) || (word && is_mark_category(cat))) {
            if (!word) word = p;
            ascii = false;
        } else if (!finish(p)) {
            return false;
        }
        p += n > 0 ? n : 1;  // an invalid byte is one separator
    }
    if (!finish(p)) return false;
    sums = words_of(out);
    return true;
} catch (const std::bad_alloc &) {
    return false;
}

}  // namespace unicode
