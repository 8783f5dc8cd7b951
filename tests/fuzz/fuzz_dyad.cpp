// The pair list: reading entry text in both modes gives what a plain
// reference reading gives (counts of a repeated word sum), and list -> text
// -> list gives the same text again.
#include <cstdint>
#include <limits>
#include <string>

#include "dyad.h"
#include "reference.h"

namespace {

std::string read_and_write(std::string_view text, bool reduce, std::string_view input) {
    dyad *head = nullptr;
    dyad *tail = nullptr;
    ref::check(extract_dyads(text, &head, &tail, reduce) == 0, "entry text is read", input);
    char *written = dyad_list_to_string(&head);
    ref::check(written != nullptr, "a list that was read is written", input);
    std::string out = written;
    std::free(written);
    free_dyads(&head, &tail);
    ref::check(head == nullptr && tail == nullptr, "a freed list is empty", input);
    return out;
}

int64_t saturated_sum(int64_t a, int64_t b) {
    int64_t s;
    if (!__builtin_add_overflow(a, b, &s)) return s;
    return b > 0 ? std::numeric_limits<int64_t>::max() : std::numeric_limits<int64_t>::min();
}

// Values kept as written for a word met once; the sum of the leading
// integers for a word met again.
std::string kept_or_summed(std::string_view text) {
    struct value {
        std::string text;
        int64_t sum;
        bool repeated;
    };
    std::vector<std::pair<std::string, value>> items;
    for (auto &[key, v] : ref::entries(text)) items.push_back({key, {v, ref::leading(v), false}});
    auto combine = [](const value &a, const value &b) { return value{"", saturated_sum(a.sum, b.sum), true}; };
    std::string out;
    for (const auto &[key, v] : ref::merged(items, combine)) out += key + (v.repeated ? std::to_string(v.sum) : v.text);
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    std::string_view input(reinterpret_cast<const char *>(data), size);

    // Counting mode reads any bytes: a value's length is its count.
    std::string counted = read_and_write(input, true, input);
    ref::check(counted == ref::counts(input), "counting mode counts value bytes and sums repeats", input);
    ref::check(read_and_write(counted, false, input) == counted, "count text reads back as itself", input);

    // Records hold zero-terminated text, so values are compared without
    // zero bytes.
    std::string text(input);
    for (char &c : text) c = c ? c : ' ';
    std::string kept = read_and_write(text, false, input);
    ref::check(kept == kept_or_summed(text), "values are kept, or summed for a repeated word", input);
    ref::check(read_and_write(kept, false, input) == kept, "list -> text -> list gives the same text", input);
    return 0;
}
