// Straightforward reference versions of the text formats, written for
// clarity rather than speed, that the fuzz targets hold the real code to.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace ref {

inline bool letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
inline bool digit(char c) { return c >= '0' && c <= '9'; }

// Stops the run with a message; libFuzzer saves the input that did it.
[[noreturn]] inline void fail(const char *what, std::string_view input) {
    std::fprintf(stderr, "property failed: %s\ninput (%zu bytes): %.*s\n", what, input.size(), int(input.size()),
                 input.data());
    std::abort();
}
inline void check(bool ok, const char *what, std::string_view input) {
    if (!ok) fail(what, input);
}

// The runs of letters, lower-cased.
inline std::vector<std::string> words(std::string_view text) {
    std::vector<std::string> out;
    std::string word;
    for (char c : text) {
        if (letter(c)) {
            word += char(c | 0x20);
        } else if (!word.empty()) {
            out.push_back(word);
            word.clear();
        }
    }
    if (!word.empty()) out.push_back(word);
    return out;
}

// Entry text split into (letters, non-letters) pairs. The end of the text
// closes one last entry, so the empty text is one empty entry.
inline std::vector<std::pair<std::string, std::string>> entries(std::string_view text) {
    std::vector<std::pair<std::string, std::string>> out;
    size_t i = 0;
    do {
        size_t k = i;
        while (k < text.size() && letter(text[k])) ++k;
        size_t v = k;
        while (v < text.size() && !letter(text[v])) ++v;
        out.emplace_back(std::string(text.substr(i, k - i)), std::string(text.substr(k, v - k)));
        i = v;
    } while (i < text.size());
    return out;
}

// Keys in order of first occurrence, each with what the combine step made
// of all its values.
template <typename Value, typename Combine>
std::vector<std::pair<std::string, Value>> merged(const std::vector<std::pair<std::string, Value>> &items,
                                                  Combine combine) {
    std::vector<std::pair<std::string, Value>> out;
    std::map<std::string, size_t> at;
    for (const auto &[key, value] : items) {
        auto [it, fresh] = at.emplace(key, out.size());
        if (fresh) {
            out.emplace_back(key, value);
        } else {
            out[it->second].second = combine(out[it->second].second, value);
        }
    }
    return out;
}

// The expected tally text of a map request: each word followed by one "1"
// per occurrence.
inline std::string tallies(std::string_view payload) {
    std::vector<std::pair<std::string, uint64_t>> counted;
    for (std::string &w : words(payload)) counted.emplace_back(std::move(w), 1);
    std::string out;
    for (const auto &[key, n] : merged(counted, [](uint64_t a, uint64_t b) { return a + b; })) {
        out += key + std::string(n, '1');
    }
    return out;
}

// The expected count text of a reduce request: each key with the number of
// value bytes of all its entries.
inline std::string counts(std::string_view payload) {
    std::vector<std::pair<std::string, uint64_t>> sized;
    for (const auto &[key, value] : entries(payload)) sized.emplace_back(key, value.size());
    std::string out;
    for (const auto &[key, n] : merged(sized, [](uint64_t a, uint64_t b) { return a + b; })) {
        out += key + std::to_string(n);
    }
    return out;
}

// strtoll's reading of a value's leading integer, saturated.
inline int64_t leading(const std::string &value) { return std::strtoll(value.c_str(), nullptr, 10); }

}  // namespace ref
