#include "tallyman.h"

#include <cstdio>
#include <cstdlib>
#include <new>
#include <string>

TYPE get_request_type(std::string_view request) {
    std::string_view tag = request.substr(0, TAG_LENGTH);
    if (tag == MAP_TAG) return MAP;
    if (tag == RED_TAG) return RED;
    if (tag == RIP_TAG) return RIP;
    return UNSUPPORTED;
}

std::string_view get_word(std::string_view text) {
    size_t n = 0;
    while (n < text.size() && is_letter(text[n])) ++n;
    return text.substr(0, n);
}

int add_word(std::string_view word, dyad_index &tallies) {
    // Words are short: lower-case them on the stack, not in an allocation.
    char small[64];
    std::string large;
    char *lower = small;
    if (word.size() > sizeof small) {
        try {
            large.resize(word.size());
        } catch (const std::bad_alloc &) {
            std::fprintf(stderr, "Failed to allocate memory for key: %.*s\n", int(word.size()), word.data());
            return -1;
        }
        lower = large.data();
    }
    for (size_t i = 0; i < word.size(); ++i) lower[i] = to_lower_letter(word[i]);
    if (tallies.add_tally(std::string_view(lower, word.size())) != 0) {
        std::fprintf(stderr, "Failed to add key value: %.*s\n", int(word.size()), word.data());
        return -1;
    }
    return 0;
}

namespace {

char *empty_text() { return static_cast<char *>(std::calloc(1, 1)); }

}  // namespace

char *map(std::string_view payload, dyad **head, dyad **tail) {
    int failed = 0;
    {
        dyad_index tallies(head, tail);  // writes its tallies out when it goes
        // One byte after each word is skipped; it can only be a non-letter.
        for (size_t pos = 0; pos < payload.size() && !failed;) {
            std::string_view word = get_word(payload.substr(pos));
            if (!word.empty()) failed = add_word(word, tallies);
            pos += word.size() + 1;
        }
    }
    char *reply = nullptr;
    if (!failed) reply = *head ? dyad_list_to_string(head) : empty_text();
    free_dyads(head, tail);
    return reply;
}

char *reduce(std::string_view payload) {
    dyad *head = nullptr;
    dyad *tail = nullptr;
    char *reply = nullptr;
    if (extract_dyads(payload, &head, &tail, true) == 0) reply = dyad_list_to_string(&head);
    free_dyads(&head, &tail);
    return reply;
}

char *answer(TYPE type, std::string_view payload) {
    if (type != MAP) return reduce(payload);
    dyad *head = nullptr;
    dyad *tail = nullptr;
    return map(payload, &head, &tail);
}
