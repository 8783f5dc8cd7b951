#include "dyad.h"

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <new>

namespace {

// A copy of s in at least room bytes.
char *copy_text(std::string_view s, size_t room = 0) {
    char *p = static_cast<char *>(std::malloc(std::max(s.size() + 1, room)));
    if (p) {
        if (!s.empty()) std::memcpy(p, s.data(), s.size());
        p[s.size()] = '\0';
    }
    return p;
}

dyad *make_dyad(std::string_view key, std::string_view value, size_t value_room = 0) {
    dyad *d = static_cast<dyad *>(std::malloc(sizeof(dyad)));
    if (!d) {
        std::perror("Failed to allocate memory for dyad");
        return nullptr;
    }
    d->key = copy_text(key);
    if (!d->key) {
        std::perror("Failed to allocate memory for dyad->key");
        std::free(d);
        return nullptr;
    }
    d->value = copy_text(value, value_room);
    if (!d->value) {
        std::perror("Failed to allocate memory for dyad->value");
        std::free(d->key);
        std::free(d);
        return nullptr;
    }
    d->next = nullptr;
    d->toString = dyad_to_string;
    return d;
}

void link_at_tail(dyad *d, dyad **head, dyad **tail) {
    if (*head == nullptr) {
        *head = d;
    } else {
        (*tail)->next = d;
    }
    *tail = d;
}

// Grows a malloc'd buffer of *cap bytes to hold at least need bytes,
// doubling so that repeated appends cost amortised constant time.
bool reserve(char **buf, size_t *cap, size_t need) {
    if (need <= *cap) return true;
    size_t grown = *cap * 2;
    if (grown < need) grown = need;
    char *p = static_cast<char *>(std::realloc(*buf, grown));
    if (!p) return false;
    *buf = p;
    *cap = grown;
    return true;
}

}  // namespace

dyad *init_dyad(const char *key, const char *value) {
    return make_dyad(key ? key : "", value ? value : "");
}

void free_dyad(dyad **d) {
    if (d == nullptr || *d == nullptr) return;
    std::free((*d)->key);
    std::free((*d)->value);
    std::free(*d);
    *d = nullptr;
}

void free_dyads(dyad **head, dyad **tail) {
    while (*head != nullptr) {
        dyad *d = *head;
        *head = d->next;
        free_dyad(&d);
    }
    *tail = nullptr;
}

int add_dyad(dyad *d, dyad **head, dyad **tail) {
    if (d == nullptr) return -1;
    for (dyad *it = *head; it != nullptr; it = it->next) {
        if (std::strcmp(it->key, d->key) != 0) continue;
        size_t old_len = std::strlen(it->value);
        size_t add_len = std::strlen(d->value);
        char *grown = static_cast<char *>(std::realloc(it->value, old_len + add_len + 1));
        if (!grown) return -1;
        std::memcpy(grown + old_len, d->value, add_len + 1);
        it->value = grown;
        free_dyad(&d);
        return 0;
    }
    d->next = nullptr;
    link_at_tail(d, head, tail);
    return 0;
}

void remove_dyad(dyad *d, dyad **head, dyad **tail) {
    if (d == nullptr || *head == nullptr) return;
    if (*head == d) {
        *head = d->next;
        if (*tail == d) *tail = nullptr;
        return;
    }
    for (dyad *prev = *head; prev->next != nullptr; prev = prev->next) {
        if (prev->next != d) continue;
        prev->next = d->next;
        if (*tail == d) *tail = prev;
        return;
    }
}

char *dyad_to_string(dyad *d) {
    if (d == nullptr) return nullptr;
    size_t k = std::strlen(d->key);
    size_t v = std::strlen(d->value);
    char *s = static_cast<char *>(std::malloc(k + v + 1));
    if (!s) return nullptr;
    std::memcpy(s, d->key, k);
    std::memcpy(s + k, d->value, v + 1);
    return s;
}

char *dyad_list_to_string(dyad **head) {
    char *ret = nullptr;
    size_t len = 0;
    size_t cap = 0;
    // Appends a record's text, given as its two halves.
    auto put = [&](const char *a, size_t na, const char *b, size_t nb) {
        if (!reserve(&ret, &cap, len + na + nb + 1)) return false;
        std::memcpy(ret + len, a, na);
        std::memcpy(ret + len + na, b, nb);
        len += na + nb;
        ret[len] = '\0';
        return true;
    };
    for (dyad *d = *head; d != nullptr; d = d->next) {
        bool ok;
        if (d->toString == dyad_to_string) {
            // What the default writer would return, copied straight in: an
            // allocation per record would cost more than the copy.
            ok = put(d->key, std::strlen(d->key), d->value, std::strlen(d->value));
        } else {
            char *piece = d->toString(d);
            if (piece == nullptr) continue;
            ok = put(piece, std::strlen(piece), "", 0);
            std::free(piece);
        }
        if (!ok) {
            std::free(ret);
            std::perror("Failed to reallocate memory for ret");
            return nullptr;
        }
    }
    return ret;
}

int64_t leading_count(std::string_view text) {
    size_t i = 0;
    while (i < text.size() && (text[i] == ' ' || (text[i] >= '\t' && text[i] <= '\r'))) ++i;
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
    int64_t n = 0;
    constexpr int64_t max = std::numeric_limits<int64_t>::max();
    for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
        int digit = text[i] - '0';
        if (n > (max - digit) / 10) return negative ? std::numeric_limits<int64_t>::min() : max;
        n = n * 10 + digit;
    }
    return negative ? -n : n;
}

int extract_dyads(const char *text, dyad **head, dyad **tail, bool doReduce) {
    return extract_dyads(std::string_view(text ? text : ""), head, tail, doReduce);
}

namespace {

struct entry_text {
    std::string_view key;    // the letters at the start
    std::string_view value;  // the non-letters after them
    size_t end;              // where the next entry starts
};

entry_text entry_at(std::string_view text, size_t pos) {
    size_t key_end = pos;
    while (key_end < text.size() && is_letter(text[key_end])) ++key_end;
    size_t value_end = key_end;
    while (value_end < text.size() && !is_letter(text[value_end])) ++value_end;
    return {text.substr(pos, key_end - pos), text.substr(key_end, value_end - key_end), value_end};
}

}  // namespace

int extract_dyads(std::string_view text, dyad **head, dyad **tail, bool doReduce) {
    int result = 0;
    dyad_index index(head, tail);
    // The end of the text closes one last entry, so even empty text yields
    // a record.
    entry_text current = entry_at(text, 0);
    for (;;) {
        bool more = current.end < text.size();
        entry_text next{};
        if (more) {
            next = entry_at(text, current.end);
            index.prefetch(next.key);
        }
        int added;
        if (doReduce) {
            char digits[24];
            auto conv = std::to_chars(digits, digits + sizeof digits, current.value.size());
            std::string_view count(digits, static_cast<size_t>(conv.ptr - digits));
            added = index.add_count(current.key, count, int64_t(current.value.size()));
        } else {
            added = index.add_count(current.key, current.value);
        }
        if (added != 0) result = -1;
        if (!more) break;
        current = next;
    }
    return result;
}

namespace {

// A fast mix of the key's bytes, eight at a time; words are short.
uint64_t hash_key(std::string_view s) {
    uint64_t h = 0x9E3779B97F4A7C15ull ^ s.size();
    size_t i = 0;
    for (; i + 8 <= s.size(); i += 8) {
        uint64_t w;
        std::memcpy(&w, s.data() + i, 8);
        h = (h ^ w) * 0xbf58476d1ce4e5b9ull;
        h ^= h >> 31;
    }
    if (i < s.size()) {
        uint64_t w = 0;
        for (size_t j = 0; i + j < s.size(); ++j) w |= uint64_t(static_cast<unsigned char>(s[i + j])) << (8 * j);
        h = (h ^ w) * 0x94d049bb133111ebull;
        h ^= h >> 29;
    }
    h *= 0xd6e8feb86659fd93ull;
    return h ^ (h >> 32);
}

}  // namespace

dyad_index::dyad_index(dyad **head, dyad **tail) : head_(head), tail_(tail) {
    try {
        table_.resize(64);
    } catch (const std::bad_alloc &) {
        broken_ = true;
        return;
    }
    for (dyad *d = *head; d != nullptr && !broken_; d = d->next) {
        std::string_view key(d->key);
        uint64_t h = hash_key(key);
        entry *e = find(key, h);
        if (e->rec) continue;  // add_dyad never leaves a key twice
        size_t len = std::strlen(d->value);
        occupy(*e, d, h, key, len, len + 1);
    }
}

// Puts record d, whose value is len bytes in cap, into the free entry e.
void dyad_index::occupy(entry &e, dyad *d, uint64_t hash, std::string_view key, size_t len, size_t cap) {
    e = entry{d, hash, len, cap, 0, uint32_t(key.size()), false, {}};
    std::memcpy(e.key, key.data(), std::min(key.size(), INLINE_KEY));
    ++used_;
    broken_ = !make_room();
}

// The entry holding key, or the free entry where it belongs.
dyad_index::entry *dyad_index::find(std::string_view key, uint64_t hash) {
    size_t mask = table_.size() - 1;
    for (size_t i = hash & mask;; i = (i + 1) & mask) {
        entry &e = table_[i];
        if (!e.rec) return &e;
        if (e.hash != hash || e.key_len != key.size()) continue;
        const char *text = key.size() <= INLINE_KEY ? e.key : e.rec->key;
        if (std::memcmp(text, key.data(), key.size()) == 0) return &e;
    }
}

void dyad_index::prefetch(std::string_view key) const {
    if (!table_.empty()) __builtin_prefetch(&table_[hash_key(key) & (table_.size() - 1)]);
}

// Doubles the table once it is half full.
bool dyad_index::make_room() {
    if (used_ * 2 <= table_.size()) return true;
    std::vector<entry> old;
    try {
        old.resize(table_.size() * 2);
    } catch (const std::bad_alloc &) {
        // Still usable: a table more than half full keeps free entries.
        return used_ < table_.size() - 1;
    }
    old.swap(table_);
    size_t mask = table_.size() - 1;
    for (const entry &e : old) {
        if (!e.rec) continue;
        size_t i = e.hash & mask;
        while (table_[i].rec) i = (i + 1) & mask;
        table_[i] = e;
    }
    return true;
}

// Room that malloc gives a short value anyway: enough for any sum and for a
// tally of a few dozen, so most values never move.
constexpr size_t VALUE_ROOM = 24;

int dyad_index::link_new(entry &where, std::string_view key, uint64_t hash, std::string_view value) {
    if (key.size() >= UINT32_MAX) return -1;
    dyad *d = make_dyad(key, value, VALUE_ROOM);
    if (!d) return -1;
    link_at_tail(d, head_, tail_);
    occupy(where, d, hash, key, value.size(), std::max(value.size() + 1, VALUE_ROOM));
    return 0;
}

int dyad_index::add_tally(std::string_view key) {
    if (broken_) return -1;
    uint64_t h = hash_key(key);
    entry *e = find(key, h);
    if (!e->rec) return link_new(*e, key, h, "1");
    if (e->summing) write_pending(*e);  // a sum in progress becomes text first
    // The room is made now, so that writing the "1"s cannot fail.
    size_t need = e->len + size_t(e->pending) + 2;
    if (!reserve(&e->rec->value, &e->cap, need)) return -1;
    ++e->pending;
    return 0;
}

// Room for any int64 in decimal, so that writing a sum cannot fail.
constexpr size_t SUM_DIGITS = 21;

int dyad_index::add_count(std::string_view key, std::string_view value) {
    return add_count(key, value, leading_count(value));
}

int dyad_index::add_count(std::string_view key, std::string_view value, int64_t count) {
    if (broken_) return -1;
    uint64_t h = hash_key(key);
    entry *e = find(key, h);
    if (!e->rec) return link_new(*e, key, h, value);
    if (!e->summing) {
        write_pending(*e);  // tallies in progress become text first
        if (!reserve(&e->rec->value, &e->cap, SUM_DIGITS)) return -1;
        e->pending = leading_count(std::string_view(e->rec->value, e->len));
        e->summing = true;
    }
    if (__builtin_add_overflow(e->pending, count, &e->pending)) {
        e->pending = count > 0 ? std::numeric_limits<int64_t>::max() : std::numeric_limits<int64_t>::min();
    }
    return 0;
}

// Room for what is pending was made when it was counted, so this cannot fail.
void dyad_index::write_pending(entry &e) {
    if (e.summing) {
        auto conv = std::to_chars(e.rec->value, e.rec->value + SUM_DIGITS - 1, e.pending);
        *conv.ptr = '\0';
        e.len = static_cast<size_t>(conv.ptr - e.rec->value);
        e.summing = false;
    } else if (e.pending > 0) {
        std::memset(e.rec->value + e.len, '1', size_t(e.pending));
        e.len += size_t(e.pending);
        e.rec->value[e.len] = '\0';
    }
    e.pending = 0;
}

void dyad_index::flush() {
    for (entry &e : table_) {
        if (e.rec) write_pending(e);
    }
}
