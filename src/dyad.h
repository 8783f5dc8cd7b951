// dyad: the word/value pair list shared by tallyman and foreman.
//
// A list is a head and a tail handle kept by the caller. Records own their
// key and value text (malloc'd, zero-terminated). Entry text is each record's
// key immediately followed by its value, with no separators: tallies
// ('the11cat1') or decimal counts ('the2cat1').
//
// Failures come back as null or -1; nothing here throws or ends the process.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

struct dyad {
    char *key;
    char *value;
    dyad *next;
    char *(*toString)(dyad *);  // how the record writes itself; dyad_to_string
};

// Letters are the 52 ASCII letters, whatever the locale says.
inline bool is_letter(unsigned char c) { return static_cast<unsigned char>((c | 0x20) - 'a') < 26; }
inline char to_lower_letter(unsigned char c) { return static_cast<char>(c | 0x20); }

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
// amortised constant time. Records stay in order of first occurrence. The
// index only borrows the list; it must not outlive changes made behind it.
class dyad_index {
public:
    // Indexes the records already in the list. If memory runs out here,
    // every later call fails.
    dyad_index(dyad **head, dyad **tail);
    dyad_index(const dyad_index &) = delete;
    dyad_index &operator=(const dyad_index &) = delete;

    // add_dyad's merge: a known key gets value appended, a new key is
    // linked at the tail. 0, or -1 with the list unchanged.
    int append(std::string_view key, std::string_view value);
    // Count merge: a new key keeps value as it is; a known key's value
    // becomes the decimal sum of both leading counts. 0, or -1 with the
    // list unchanged.
    int add_count(std::string_view key, std::string_view value);

private:
    // Open addressing with linear probing over small slots, so that the
    // table of a large vocabulary stays in cache; a key's text is compared
    // only when the upper hash bits match.
    struct slot {
        uint32_t tag;    // upper half of the key's hash
        uint32_t entry;  // 1 + index into entries_; 0: the slot is free
    };
    struct entry {
        dyad *rec;
        uint64_t hash;
        size_t key_len;
        size_t len;  // strlen(rec->value)
        size_t cap;  // bytes allocated for rec->value
    };
    entry *find(std::string_view key, uint64_t hash);
    int link_new(std::string_view key, uint64_t hash, std::string_view value);
    void place(uint64_t hash, uint32_t entry_number);
    bool make_room();
    static int set_value(entry &e, size_t keep, std::string_view add);

    dyad **head_;
    dyad **tail_;
    std::vector<slot> slots_;  // a power of two, at most half used
    std::vector<entry> entries_;
    bool broken_ = false;
};
