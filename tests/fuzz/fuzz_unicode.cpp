// The Unicode cleaner against a plain reading of the same rule: the words
// are found code point by code point with utf8proc_iterate and folded
// whole with utf8proc_map (NFD, then folded and NFC). Each spelled word
// reads back as its reference word, in order; the spellings are lower-case
// ASCII letters separated by single spaces, summed as words_of sums them;
// a word has one spelling wherever it stands (however it was written, and
// whichever way it was spelled, densely or not); and a cut where safe_cut
// says splits no word.
#include <utf8proc.h>

#include <cstdint>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "foreman_check.h"
#include "foreman_unicode.h"
#include "reference.h"

namespace {

std::vector<std::string> reference_words(std::string_view text) {
    std::vector<std::string> out;
    const auto *p = reinterpret_cast<const utf8proc_uint8_t *>(text.data());
    const auto *end = p + text.size();
    const utf8proc_uint8_t *word = nullptr;
    auto finish = [&](const utf8proc_uint8_t *at) {
        if (!word) return;
        // NFC of the case folding of NFD, as canonical caseless matching has it.
        utf8proc_uint8_t *nfd = nullptr, *folded = nullptr;
        utf8proc_ssize_t d = utf8proc_map(word, at - word, &nfd, utf8proc_option_t(UTF8PROC_STABLE | UTF8PROC_DECOMPOSE));
        ref::check(d >= 0, "a word's bytes are valid UTF-8", text);
        utf8proc_ssize_t n = utf8proc_map(nfd, d, &folded,
                                          utf8proc_option_t(UTF8PROC_STABLE | UTF8PROC_COMPOSE | UTF8PROC_CASEFOLD));
        ref::check(n >= 0, "a word's bytes are valid UTF-8", text);
        out.emplace_back(reinterpret_cast<char *>(folded), size_t(n));
        std::free(nfd);
        std::free(folded);
        word = nullptr;
    };
    while (p < end) {
        utf8proc_int32_t cp;
        utf8proc_ssize_t k = utf8proc_iterate(p, end - p, &cp);
        int cat = k > 0 ? utf8proc_category(cp) : UTF8PROC_CATEGORY_CN;
        bool letter = cat >= UTF8PROC_CATEGORY_LU && cat <= UTF8PROC_CATEGORY_LO;
        bool mark = cat >= UTF8PROC_CATEGORY_MN && cat <= UTF8PROC_CATEGORY_ME;
        if (letter || (word && mark)) {
            if (!word) word = p;
        } else {
            finish(p);
        }
        p += k > 0 ? k : 1;
    }
    finish(p);
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    std::string_view text(reinterpret_cast<const char *>(data), size);
    std::string buf;
    size_t length = 0;
    word_sum sums;
    ref::check(unicode::clean(text, buf, length, sums), "the cleaner has the memory it needs", text);
    std::string_view spelled(buf.data(), length);
    std::vector<std::string> got;
    for (size_t at = 0; at < spelled.size();) {
        size_t stop = std::min(spelled.find(' ', at), spelled.size());
        ref::check(stop > at, "words are separated by single spaces", text);
        std::string_view w = spelled.substr(at, stop - at);
        for (char c : w) ref::check(c >= 'a' && c <= 'z', "a spelling is lower-case ASCII letters", text);
        std::string back(3 * w.size(), '\0');
        back.resize(unicode::unspell(w.data(), w.size(), back.data()));
        got.push_back(back);
        at = stop + 1;
    }
    std::vector<std::string> want = reference_words(text);
    ref::check(got == want, "the spelled words read back as the reference's words, in order", text);
    word_sum again = words_of(spelled);
    ref::check(sums.words == want.size() && again.words == sums.words && again.sum == sums.sum,
               "the words are summed as words_of sums them", text);
    // The workers count spellings: one word spelled two ways would be
    // two rows of the table.
    std::map<std::string, std::string_view> spelling_of;
    for (size_t at = 0, i = 0; at < spelled.size(); ++i) {
        size_t stop = std::min(spelled.find(' ', at), spelled.size());
        auto [it, fresh] = spelling_of.emplace(want[i], spelled.substr(at, stop - at));
        ref::check(fresh || it->second == spelled.substr(at, stop - at), "a word has one spelling", text);
        at = stop + 1;
    }
    // A cut where safe_cut says splits no word: both sides' words, in
    // turn, are the whole text's; and so for every prefix's cut.
    for (size_t end : {text.size(), text.size() / 2, text.size() / 3}) {
        size_t cut = unicode::safe_cut(text.data(), end);
        ref::check(cut <= end, "the cut lies within the text", text);
        std::vector<std::string> parts = reference_words(text.substr(0, cut));
        for (std::string &w : reference_words(text.substr(cut))) parts.push_back(std::move(w));
        ref::check(parts == want, "a safe cut splits no word and no code point", text);
    }
    // The same past 4 KiB, where the cut is looked for in the last 4 KiB first.
    if (!text.empty()) {
        std::string big;
        while (big.size() < 9000) big += text;
        size_t end = big.size() - size % 7;
        size_t cut = unicode::safe_cut(big.data(), end);
        std::vector<std::string> parts = reference_words(std::string_view(big).substr(0, cut));
        for (std::string &w : reference_words(std::string_view(big).substr(cut, end - cut))) parts.push_back(std::move(w));
        std::vector<std::string> whole = reference_words(std::string_view(big).substr(0, end));
        ref::check(cut <= end, "the cut lies within the text", text);
        ref::check(cut == 0 || parts == whole, "a safe cut of a long text splits no word", text);
    }
    return 0;
}
