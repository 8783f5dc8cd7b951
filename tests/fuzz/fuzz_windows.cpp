// Window cutting: the chunks put together give the text back, no word or
// entry is cut in two, and a chunk is longer than the window only when it
// holds a single word or entry.
#include <cstdint>
#include <string>

#include "foreman_check.h"
#include "foreman_cut.h"
#include "foreman_input.h"
#include "reference.h"

namespace {

using cutter = size_t (*)(std::string_view, size_t, size_t);

// Whether a chunk boundary may fall between bytes a and b.
bool map_boundary(char a, char b) { return !(ref::letter(a) && ref::letter(b)); }
bool reduce_boundary(char a, char b) { return ref::digit(a) && ref::letter(b); }

size_t pieces(std::string_view chunk, bool (*boundary)(char, char)) {
    size_t n = 1;
    for (size_t i = 1; i < chunk.size(); ++i) n += boundary(chunk[i - 1], chunk[i]);
    return n;
}

void cut_and_check(std::string_view text, size_t window, cutter cut, bool (*boundary)(char, char), bool map_text,
                   std::string_view input) {
    std::string joined;
    for (size_t off = 0; off < text.size();) {
        size_t len = cut(text, off, window);
        ref::check(len > 0 && len <= text.size() - off, "a chunk is not empty and stays inside the text", input);
        std::string_view chunk = text.substr(off, len);
        size_t end = off + len;
        if (end < text.size()) ref::check(boundary(text[end - 1], text[end]), "no word or entry is cut", input);
        if (len > window) {
            // A map chunk starts at a space or the text's start, so one
            // holding a single word is at most a space and that word.
            bool single = map_text ? ref::words(chunk).size() <= 1 : pieces(chunk, boundary) == 1;
            ref::check(single, "only a single word or entry makes a chunk longer than the window", input);
        }
        joined += chunk;
        off = end;
    }
    ref::check(joined == text, "the chunks give the text back", input);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 1) return 0;
    std::string_view input(reinterpret_cast<const char *>(data), size);
    size_t window = 1 + data[0] % 64;
    std::string_view rest = input.substr(1);
    cut_and_check(sanitize_input(std::string(rest)), window, map_window, map_boundary, true, input);
    // Reduce windows cut whatever entry text they are given.
    cut_and_check(rest, window, reduce_window, reduce_boundary, false, input);
    return 0;
}
