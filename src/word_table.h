// word_table: counts of words, for the worker's map and reduce and the
// distributor's final fold: the hashing and the flat table.
//
// A table holds, per distinct word, its count, its hash and the word
// itself when it has at most eight bytes, or else where its text is: no
// allocation per word. Entries stay in order of first occurrence. The
// entries live in pages that grow in place, the index is rebuilt from them
// when it grows, so a table never takes twice its size on the way: about 28
// bytes per distinct word at worst with 32-bit offsets, and the text of the
// longer ones.
#pragma once

#include <sys/mman.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <type_traits>

#include "text_buffer.h"
#include "words.h"

namespace words {

constexpr uint64_t HASH_K = 0x9E3779B97F4A7C15ull;
inline uint32_t finish(uint64_t h) {
    h ^= h >> 29;
    h *= 0xbf58476d1ce4e5b9ull;
    return uint32_t(h >> 32);
}
// The hash of a word of at most eight bytes, from its (folded) bytes alone.
inline uint32_t hash_short(uint64_t key) { return finish(key * HASH_K); }
// The hash of a longer word of len bytes at p (in lower case when fold).
inline uint32_t hash_long(const char *p, size_t len, bool fold, const char *end) {
    uint64_t h = len * HASH_K;
    if (len > 8 && len <= 16) {
        // The loop below in two steps, unrolled: most longer words.
        uint64_t first;
        std::memcpy(&first, p, 8);
        h = (h ^ folded(first, 8, fold)) * HASH_K;
        h ^= h >> 31;
        h = (h ^ folded(low_bytes(load8(p + 8, end), len - 8), len - 8, fold)) * HASH_K;
        h ^= h >> 31;
        return finish(h);
    }
    for (size_t i = 0; i < len; i += 8) {
        size_t n = len - i < 8 ? len - i : 8;
        h = (h ^ folded(low_bytes(load8(p + i, end), n), n, fold)) * HASH_K;
        h ^= h >> 31;
    }
    return finish(h);
}

// Whether the len bytes at a and at b are the same word (in any case when fold).
inline bool same_word(const char *a, const char *b, size_t len, bool fold, const char *a_end, const char *b_end) {
    if (len > 8 && len <= 16) {  // in two steps, as hash_long
        uint64_t x, y;
        std::memcpy(&x, a, 8);
        std::memcpy(&y, b, 8);
        size_t n = len - 8;
        return folded(x, 8, fold) == folded(y, 8, fold) &&
               folded(low_bytes(load8(a + 8, a_end), n), n, fold) == folded(low_bytes(load8(b + 8, b_end), n), n, fold);
    }
    for (size_t i = 0; i < len; i += 8) {
        size_t n = len - i < 8 ? len - i : 8;
        if (folded(low_bytes(load8(a + i, a_end), n), n, fold) != folded(low_bytes(load8(b + i, b_end), n), n, fold)) {
            return false;
        }
    }
    return true;
}

// An array of trivial records in a text_buffer: small ones in malloc's
// memory, large ones in pages of their own grown in place (mremap), so
// growing never needs the old and the new array at once.
template <typename T>
class paged_array {
    static_assert(std::is_trivially_copyable_v<T>);

public:
    size_t size() const { return bytes_.size() / sizeof(T); }
    T &operator[](size_t i) { return reinterpret_cast<T *>(bytes_.data())[i]; }
    const T &operator[](size_t i) const { return reinterpret_cast<const T *>(bytes_.data())[i]; }
    // False when memory ran out (the array unchanged).
    bool push_back(const T &v) { return bytes_.append({reinterpret_cast<const char *>(&v), sizeof v}); }
    // Empties the array; keep_pages keeps its memory for the next records.
    void clear(bool keep_pages) {
        if (keep_pages) {
            bytes_.truncate(0);
        } else {
            bytes_ = text_buffer();
        }
    }
    size_t capacity_bytes() const { return bytes_.capacity(); }

private:
    text_buffer bytes_;
};

// The table. N is the type of counts and offsets: uint32_t for a buffer
// under 2 GiB, uint64_t otherwise or for sums that may pass 2^31. With fold,
// words are compared and kept in lower case.
//
// A word of up to eight bytes is kept in its entry itself (zero bytes after
// it; a word has none), so counting it touches its index slot and its entry
// only. A longer word's entry says where its text is in the caller's buffer.
// The index is kept between 1/2 and 3/4 full, grown by half: about 28 bytes
// per distinct word at most, 32-bit.
//
// Once memory ran out for a new word (the index could not grow, or the
// entries or the text of the longer words), the table takes no new word
// until it is cleared: failed() says so, and each later add of a word not
// met is refused at once, where trying again would rebuild the whole index
// for every new word. A caller must take the table as incomplete then.
template <typename N, bool Fold>
class table {
    static constexpr N LONG = N(1) << (sizeof(N) * 8 - 1);  // in count: a longer word

public:
    table() = default;
    table(const table &) = delete;
    table &operator=(const table &) = delete;
    ~table() { std::free(slots_); }

    size_t size() const { return entries_.size(); }
    // Whether a word could not be added since the table was last cleared.
    bool failed() const { return failed_; }
    N count(size_t i) const { return entries_[i].count & ~LONG; }
    // The word of entry i: its length, and its bytes written to out (base
    // is the buffer the table was given last).
    size_t length(size_t i, const char *base) const {
        const entry &e = entries_[i];
        if (e.count & LONG) return size_t(stored_length(base + e.key));
        return e.key ? size_t(8 - __builtin_clzll(e.key) / 8) : 0;
    }
    // Writes the word of entry i at out like copy, and may write up to 8
    // bytes past it (out must have the room); returns its length.
    size_t put(size_t i, const char *base, char *out) const {
        const entry &e = entries_[i];
        if (e.count & LONG) {
            copy(i, base, out);
        } else {
            std::memcpy(out, &e.key, 8);
        }
        return length(i, base);
    }
    void copy(size_t i, const char *base, char *out) const {
        const entry &e = entries_[i];
        if (e.count & LONG) {
            const char *word = base + e.key + sizeof(N);
            size_t len = stored_length(base + e.key);
            for (size_t k = 0; k < len; ++k) out[k] = Fold ? to_lower_letter(word[k]) : word[k];
        } else {
            std::memcpy(out, &e.key, length(i, base));
        }
    }

    // The bytes the table holds, in use or kept.
    size_t memory() const { return entries_.capacity_bytes() + slot_count_ * sizeof(slot); }

    // Empties the table; keep keeps its memory for the next words (memory
    // touched once costs no page faults again), else it is given back.
    void clear(bool keep) {
        failed_ = false;
        entries_.clear(keep);
        if (keep) {
            if (slot_count_) std::memset(slots_, 0, slot_count_ * sizeof(slot));
        } else {
            std::free(slots_);
            slots_ = nullptr;
            slot_count_ = 0;
        }
    }

    // Sizes the index for about words distinct words, so that a large
    // request does not rebuild it many times on the way. False when memory
    // ran out (the table still works).
    bool expect(size_t words, const char *base) {
        size_t count = 64;
        while (count * 3 < words * 4) count += count / 2;
        return count <= slot_count_ || rebuild(count, base);
    }

    // A word about to be counted: what its look-up needs, worked out once.
    struct probe {
        const char *word;
        const char *end;  // where the word's buffer ends
        size_t len;
        uint64_t key;  // the word itself, up to eight bytes
        uint32_t tag;
    };
    // The probe of the word of len bytes at word; first8 is its first
    // eight bytes, cut to it, and end where its buffer ends (reads of eight
    // bytes at once may go that far).
    static probe prepare(const char *word, size_t len, uint64_t first8, const char *end) {
        uint32_t tag = len <= 8 ? hash_short(folded(first8, len, Fold)) : hash_long(word, len, Fold, end);
        return again(word, len, first8, end, tag);
    }
    // The same probe again, its tag kept from the first (so that a list
    // of words waiting for their look-ups need not hold whole probes).
    static probe again(const char *word, size_t len, uint64_t first8, const char *end, uint32_t tag) {
        return {word, end, len, len <= 8 ? folded(first8, len, Fold) : 0, tag};
    }
    // The common case, kept small enough to inline: adds n to the count of
    // a word of at most eight bytes, given as key (its bytes, folded when
    // Fold, zeros after them). base as for add. False when memory ran out.
    __attribute__((always_inline)) bool add_short(uint64_t key, N n, const char *base) {
        return add_short(key, hash_short(key), n, base);
    }
    // Asks for what the look-up of a word with hash tag reads first, its
    // home slot (ahead of it: a table larger than the cache costs a miss
    // or two a word otherwise); with entry too, the entry that slot holds,
    // which must have been asked for a while before.
    void prefetch(uint32_t tag, bool entry) const {
        if (!slot_count_) return;
        const slot *s = slots_ + home(tag);
        if (!entry) {
            ask_for(s);
        } else if (s->index != 0) {
            ask_for(&entries_[size_t(s->index - 1)]);
        }
    }

    // Adds n to the count of the word q is the probe of; base's buffer,
    // ending at end, holds the table's longer words, each as its length (an
    // N) and its bytes. A word not met before becomes an entry with count
    // n; a longer one is put into base's buffer first by place(pos, base),
    // which writes it so and gives its offset there and the buffer's new
    // start, or false when it could not. False when memory ran out (the
    // table unchanged).
    template <typename Place>
    bool add_from(const char *base, const char *end, const probe &q, N n, Place place) {
        if (q.len <= 8) return add_short(q.key, q.tag, n, base);
        for (size_t i = home(q.tag); slot_count_; i = next(i)) {
            const slot &s = slots_[i];
            if (s.index == 0) break;
            if (s.tag != q.tag) continue;
            entry &e = entries_[size_t(s.index - 1)];
            if (!(e.count & LONG)) continue;
            // The length and the word side by side: one place in memory.
            const char *stored = base + e.key;
            if (stored_length(stored) == q.len && same_word(stored + sizeof(N), q.word, q.len, Fold, end, q.end)) {
                e.count += n;
                return true;
            }
        }
        N pos;
        const char *moved = base;  // placing may move the buffer
        if (failed_ || !place(pos, moved)) return fail();
        return insert(q.tag, entry{uint64_t(pos), N(n | LONG)}, moved);
    }

private:
    // A prefetch GCC keeps: it drops __builtin_prefetch under a condition
    // inside a loop.
    static void ask_for(const void *p) { asm volatile("prefetcht0 %0" : : "m"(*static_cast<const char *>(p))); }

    __attribute__((always_inline)) bool add_short(uint64_t key, uint32_t tag, N n, const char *base) {
        if (slot_count_) {
            const slot *slots = slots_;
            size_t count = slot_count_;
            for (size_t i = home(tag);;) {
                slot s = slots[i];
                if (s.index == 0) break;
                if (s.tag == tag) {
                    entry &e = entries_[size_t(s.index - 1)];
                    if (e.key == key && !(e.count & LONG)) {
                        e.count += n;
                        return true;
                    }
                }
                if (++i == count) i = 0;
            }
        }
        return insert(tag, entry{key, n}, base);
    }

    struct entry {
        uint64_t key;  // the word's bytes, or for a longer word where it is stored
        N count;       // and LONG for a longer word
    } __attribute__((packed, aligned(4)));

    static N stored_length(const char *stored) {
        N len;
        std::memcpy(&len, stored, sizeof len);
        return len;
    }
    struct slot {
        uint32_t tag;  // the word's hash
        N index;       // 0: free; else the entry's index + 1
    };

    // Where a hash starts its probe: its share of the slots, as the count
    // is no power of two.
    size_t home(uint32_t tag) const { return size_t((uint64_t(tag) * slot_count_) >> 32); }
    size_t next(size_t i) const { return i + 1 == slot_count_ ? 0 : i + 1; }

    __attribute__((noinline)) bool insert(uint32_t tag, entry e, const char *base) {
        if (failed_) return false;
        if ((entries_.size() + 1) * 4 > slot_count_ * 3 && !rebuild(slot_count_ ? slot_count_ + slot_count_ / 2 : 64, base)) {
            return fail();
        }
        if (!entries_.push_back(e)) return fail();
        place_slot(tag, N(entries_.size()));
        return true;
    }

    bool fail() {
        failed_ = true;
        return false;
    }

    void place_slot(uint32_t tag, N index) {
        size_t i = home(tag);
        while (slots_[i].index != 0) i = next(i);
        slots_[i] = slot{tag, index};
    }

    uint32_t tag_of(const entry &e, const char *base) const {
        if (!(e.count & LONG)) return hash_short(e.key);
        const char *word = base + e.key + sizeof(N);
        size_t len = stored_length(base + e.key);
        return hash_long(word, len, Fold, word + len);
    }

    // A new index of count slots, made from the entries once the old one
    // is gone, so the two never take memory at once. When memory runs out
    // the old one is made again at its size; when even that fails, the
    // entries can no longer be found, and the table has failed.
    bool rebuild(size_t count, const char *base) {
        size_t old = slot_count_;
        std::free(slots_);
        slots_ = static_cast<slot *>(std::calloc(count, sizeof(slot)));
        bool grown = slots_ != nullptr;
        if (!grown) {
            slots_ = old ? static_cast<slot *>(std::calloc(old, sizeof(slot))) : nullptr;
            count = slots_ ? old : 0;
        }
        slot_count_ = count;
        if (!slots_) {
            if (entries_.size() != 0) failed_ = true;
            return false;
        }
        for (size_t k = 0; k < entries_.size(); ++k) place_slot(tag_of(entries_[k], base), N(k + 1));
        return grown;
    }

    paged_array<entry> entries_;
    slot *slots_ = nullptr;
    size_t slot_count_ = 0;
    bool failed_ = false;  // see failed()
};

// A table that keeps the text of its longer words itself, one after
// another in the order first met. A look-up then compares against text
// near the others' instead of the word's first place in a large buffer (a
// cache miss each), and the words added may lie anywhere.
template <typename N, bool Fold>
class owning_table {
public:
    size_t size() const { return table_.size(); }
    bool failed() const { return table_.failed(); }
    N count(size_t i) const { return table_.count(i); }
    size_t length(size_t i) const { return table_.length(i, text_.data()); }
    // As table's put and copy.
    size_t put(size_t i, char *out) const { return table_.put(i, text_.data(), out); }
    void copy(size_t i, char *out) const { table_.copy(i, text_.data(), out); }
    bool expect(size_t words) { return table_.expect(words, text_.data()); }
    // Empties the table, the text of the longer words with it. Its memory
    // is kept for the next words when it is at most keep_bytes.
    void clear(size_t keep_bytes) {
        bool keep = table_.memory() + text_.capacity() <= keep_bytes;
        table_.clear(keep);
        if (keep) {
            text_.truncate(0);
        } else {
            text_ = text_buffer();
        }
    }

    // Adds n to the count of the word of len bytes at word, in a buffer
    // that ends at end; first8 is its first eight bytes, cut to it. False
    // when memory ran out (the table unchanged).
    __attribute__((always_inline)) bool add(const char *word, size_t len, uint64_t first8, const char *end, N n) {
        if (len <= 8) return table_.add_short(folded(first8, len, Fold), n, text_.data());
        return add(prepare(word, len, first8, end), n);
    }
    // The same for words whose probes were made beforehand (table's
    // prepare), so that their slots can be asked for ahead (prefetch).
    using probe = typename table<N, Fold>::probe;
    static probe prepare(const char *word, size_t len, uint64_t first8, const char *end) {
        return table<N, Fold>::prepare(word, len, first8, end);
    }
    static probe again(const char *word, size_t len, uint64_t first8, const char *end, uint32_t tag) {
        return table<N, Fold>::again(word, len, first8, end, tag);
    }
    void prefetch(uint32_t tag, bool entry) const { table_.prefetch(tag, entry); }
    __attribute__((noinline)) bool add(const probe &q, N n) {
        return table_.add_from(text_.data(), text_.data() + text_.size(), q, n, [&](N &pos, const char *&base) {
            N stored = N(q.len);
            size_t at = text_.size();
            if (!text_.append({reinterpret_cast<const char *>(&stored), sizeof stored})) return false;
            if (!text_.append(std::string_view(q.word, q.len))) {
                text_.truncate(at);
                return false;
            }
            pos = N(at);
            base = text_.data();
            return true;
        });
    }

private:
    table<N, Fold> table_;
    text_buffer text_;
};

}  // namespace words
