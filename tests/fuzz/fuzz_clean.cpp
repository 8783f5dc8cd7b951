// Cleaning: only a-z and single inner spaces come out, and the words are
// those of a plain split of the input.
#include <cstdint>
#include <string>

#include "foreman_check.h"
#include "foreman_cut.h"
#include "foreman_input.h"
#include "reference.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    std::string_view input(reinterpret_cast<const char *>(data), size);
    std::string cleaned = sanitize_input(std::string(input));
    for (size_t i = 0; i < cleaned.size(); ++i) {
        char c = cleaned[i];
        bool inner_space = c == ' ' && i > 0 && i + 1 < cleaned.size() && cleaned[i - 1] != ' ';
        ref::check((c >= 'a' && c <= 'z') || inner_space, "cleaned text holds only a-z and single inner spaces", input);
    }
    std::string expected;
    for (const std::string &w : ref::words(input)) expected += (expected.empty() ? "" : " ") + w;
    ref::check(cleaned == expected, "cleaned text has the words of a plain split", input);
    return 0;
}
