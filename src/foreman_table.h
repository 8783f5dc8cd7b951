// foreman_table: the result of a run: reduce replies' counts folded in as
// they come, and the table "word,frequency" printed from them.
//
// print_words_list and qsort_sort_comparer are the table's named
// interface: print_words_list prints count text through a count_table,
// and other text (values that are no counts) through a dyad list sorted
// with qsort_sort_comparer. A run folds its replies into a count_table as
// they arrive and prints it the same way.
#pragma once

#include <cstdint>
#include <cstdio>
#include <mutex>
#include <string_view>

#include "word_table.h"

// The result: counts of words, folded in as reduce replies come. A word met
// again gets the sum of its counts, up to MOST_WORDS: the table keeps a
// count's top bit for itself, and no input holds that many words, so a
// shard whose words would pass it fails the fold. fold may be called from
// several threads at once: the words are spread over shards, each with its
// own lock, so that threads folding replies do not wait on each other.
class count_table {
public:
    static constexpr uint64_t MOST_WORDS = (uint64_t(1) << 63) - 1;
    // Adds the counts of count text ('the3cat1'), as checked replies hold
    // it; false (reported) when memory ran out or the counts pass MOST_WORDS.
    bool fold(std::string_view counts);
    uint64_t words() const;
    size_t distinct() const;
    // The table "word,frequency", most frequent first, then by byte order;
    // only its first top rows. writing, when given, is called just before
    // the table's first bytes go out.
    // shown, when given, writes a word as it is printed and ordered (into
    // out, with room for 3 * len bytes; its length): the words' spellings
    // decoded. False when memory ran short (said) or a write failed (not
    // said: the caller knows what out is).
    using shown_word = size_t (*)(const char *word, size_t len, char *out);
    bool print(FILE *out, size_t top = SIZE_MAX, void (*writing)() = nullptr, shown_word shown = nullptr) const;

private:
    static constexpr size_t SHARDS = 16;
    // An entry of a reply, waiting for its look-up.
    struct counted_word {
        const char *word;
        size_t len;
        uint64_t n;
        uint32_t tag;  // its look-up hash
    };
    struct shard {
        using table_type = words::owning_table<uint64_t, false>;
        std::mutex m;
        table_type table;
        uint64_t total = 0;
        // One word's count; end is where word's buffer ends (read up to there).
        bool add(const counted_word &c, const char *end);
    };
    static size_t shard_of(uint32_t tag);
    shard shards_[SHARDS];
};

// Orders record pointers by frequency, highest first, then by word.
int qsort_sort_comparer(const void *a, const void *b);
// Prints the count text as the table "word,frequency", most frequent
// first. False (reported) when it could not be built whole.
// Only the top most frequent rows are printed, in the same order.
bool print_words_list(std::string_view text, FILE *out, size_t top = SIZE_MAX);
