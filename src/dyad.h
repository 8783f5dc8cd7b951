// dyad: the word/value pair list shared by tallyman and foreman.
//
// A list is a head and a tail handle kept by the caller. Records own their
// key and value text (malloc'd, zero-terminated). Entry text is each record's
// key immediately followed by its value, with no separators: tallies
// ('the11cat1') or decimal counts ('the2cat1').
//
// Failures come back as null or -1; nothing here throws or ends the process.
//
// This is the pair list's whole interface, and the reference the tests hold
// the fast paths to. A real run counts in flat tables instead (word_table.h:
// tallyman's map and reduce, foreman's count_table); the list is left to
// print_words_list, tests and tools.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "words.h"  // what a letter is

struct dyad {
    char *key;
    char *value;
    dyad *next;
    char *(*toString)(dyad *);  // how the record writes itself; dyad_to_string
};

// A new record holding copies of key and value, or null (reported).
dyad *init_dyad(const char *key, const char *value);
// Releases *d and sets it to null; null is accepted.
void free_dyad(dyad **d);
// Releases every record and leaves both handles null.
void free_dyads(dyad **head, dyad **tail);
// Links d at the tail, or appends its value to the record with an equal key
// and releases d. 0: the list owns d. -1: nothing changed, the caller owns d.
int add_dyad(dyad *d, dyad **head, dyad **tail);
// Unlinks d without releasing it; a record not in the list is ignored.
void remove_dyad(dyad *d, dyad **head, dyad **tail);
// Key followed by value, newly allocated, or null.
char *dyad_to_string(dyad *d);
// Entry text of the whole list (through each record's toString), or null for
// an empty list or a failure.
char *dyad_list_to_string(dyad **head);
// Reads entry text and adds one record per entry. With doReduce, a value
// becomes the decimal number of its bytes (a tally becomes its count);
// without it, the value text is kept as it is. A word met again gets the sum
// of its counts. Returns 0, or -1 when an entry could not be added (the list
// then holds what was added before).
int extract_dyads(const char *text, dyad **head, dyad **tail, bool doReduce);
// The same over the bytes of text, which may hold zero bytes (non-letters).
int extract_dyads(std::string_view text, dyad **head, dyad **tail, bool doReduce);

// The leading decimal integer of text, as strtoll reads it (white space, a
// sign, digits; 0 when there is none), saturated to the int64 range.
int64_t leading_count(std::string_view text);

// An index by key kept beside a list while it is built, so that merging a
// record costs a hash look-up instead of a walk, and a value grows in
// amortised constant time. Records stay in order of first occurrence (the
// list keeps the order; the index only finds records). It borrows the list
// and must not outlive changes made behind it.
class dyad_index {
public:
    // Indexes the records already in the list. If memory runs out here,
    // every later call fails.
    dyad_index(dyad **head, dyad **tail);
    dyad_index(const dyad_index &) = delete;
    dyad_index &operator=(const dyad_index &) = delete;
    ~dyad_index() { flush(); }

    // One more occurrence of key, as add_dyad merges a record with the
    // value "1": a known key's value grows by a "1", a new key is linked at
    // the tail with "1". The "1"s are counted here and written by flush().
    // 0, or -1 with the list unchanged.
    int add_tally(std::string_view key);
    // Count merge: a new key keeps value as it is; a known key's value
    // becomes the decimal sum of both leading counts. 0, or -1 with the
    // list unchanged. Sums are kept here and written into the records by
    // flush(), which the destructor calls.
    int add_count(std::string_view key, std::string_view value);
    // The same, for a caller that knows value's leading count already.
    int add_count(std::string_view key, std::string_view value, int64_t count);
    void flush();

    // Starts loading the table line of key, for a caller that knows its
    // next key while it still works on the current one: on a vocabulary
    // larger than the cache, a look-up is a memory miss.
    void prefetch(std::string_view key) const;

private:
    // One cache line per key: open addressing with linear probing, at most
    // half full. Short keys are compared without leaving the line.
    static constexpr size_t INLINE_KEY = 19;
    struct alignas(64) entry {
        dyad *rec;           // null: the entry is free
        uint64_t hash;
        size_t len;          // strlen(rec->value), unless summing
        size_t cap;          // bytes allocated for rec->value
        int64_t pending;     // the sum, when summing; else "1"s still to write
        uint32_t key_len;
        bool summing;        // rec->value holds the sum's first count
        char key[INLINE_KEY];  // the key's first bytes
    };
    entry *find(std::string_view key, uint64_t hash);
    void occupy(entry &e, dyad *d, uint64_t hash, std::string_view key, size_t len, size_t cap);
    bool make_room();
    int link_new(entry &where, std::string_view key, uint64_t hash, std::string_view value);
    static void write_pending(entry &e);

    dyad **head_;
    dyad **tail_;
    std::vector<entry> table_;  // a power of two
    size_t used_ = 0;
    bool broken_ = false;
};
