#include "dyad.h"

#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <new>

namespace {

char *copy_text(std::string_view s) {
    char *p = static_cast<char *>(std::malloc(s.size() + 1));
    if (p) {
        if (!s.empty()) std::memcpy(p, s.data(), s.size());
        p[s.size()] = '\0';
    }
    return p;
}

dyad *make_dyad(std::string_view key, std::string_view value) {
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
    d->value = copy_text(value);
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
    for (dyad *d = *head; d != nullptr; d = d->next) {
        char *piece = d->toString(d);
        if (piece == nullptr) continue;
        size_t n = std::strlen(piece);
        if (!reserve(&ret, &cap, len + n + 1)) {
            std::free(ret);
            std::perror("Failed to reallocate memory for ret");
            std::free(piece);
            return nullptr;
        }
        std::memcpy(ret + len, piece, n + 1);
        len += n;
        std::free(piece);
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

int extract_dyads(std::string_view text, dyad **head, dyad **tail, bool doReduce) {
    int result = 0;
    dyad_index index(head, tail);
    size_t pos = 0;
    // The end of the text closes one last entry, so even empty text yields
    // a record.
    do {
        size_t key_end = pos;
        while (key_end < text.size() && is_letter(text[key_end])) ++key_end;
        size_t value_end = key_end;
        while (value_end < text.size() && !is_letter(text[value_end])) ++value_end;
        std::string_view key = text.substr(pos, key_end - pos);
        std::string_view value = text.substr(key_end, value_end - key_end);
        char digits[24];
        if (doReduce) {
            auto conv = std::to_chars(digits, digits + sizeof digits, value.size());
            value = std::string_view(digits, static_cast<size_t>(conv.ptr - digits));
        }
        if (index.add_count(key, value) != 0) result = -1;
        pos = value_end;
    } while (pos < text.size());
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
        slots_.resize(64);
        for (dyad *d = *head; d != nullptr; d = d->next) {
            std::string_view key(d->key);
            uint64_t h = hash_key(key);
            if (find(key, h)) continue;  // add_dyad never leaves a key twice
            if (!make_room()) throw std::bad_alloc();
            size_t len = std::strlen(d->value);
            entries_.push_back(entry{d, h, key.size(), len, len + 1});
            place(h, uint32_t(entries_.size()));
        }
    } catch (const std::bad_alloc &) {
        broken_ = true;
    }
}

dyad_index::entry *dyad_index::find(std::string_view key, uint64_t hash) {
    size_t mask = slots_.size() - 1;
    uint32_t tag = uint32_t(hash >> 32);
    for (size_t i = hash & mask;; i = (i + 1) & mask) {
        slot &s = slots_[i];
        if (s.entry == 0) return nullptr;
        if (s.tag != tag) continue;
        entry &e = entries_[s.entry - 1];
        if (e.key_len == key.size() && std::memcmp(e.rec->key, key.data(), key.size()) == 0) return &e;
    }
}

void dyad_index::place(uint64_t hash, uint32_t entry_number) {
    size_t mask = slots_.size() - 1;
    size_t i = hash & mask;
    while (slots_[i].entry != 0) i = (i + 1) & mask;
    slots_[i] = slot{uint32_t(hash >> 32), entry_number};
}

// Doubles the table before one more entry would fill it past half.
bool dyad_index::make_room() {
    if ((entries_.size() + 1) * 2 <= slots_.size()) return true;
    try {
        std::vector<slot>(slots_.size() * 2, slot{0, 0}).swap(slots_);
    } catch (const std::bad_alloc &) {
        return false;
    }
    for (size_t n = 0; n < entries_.size(); ++n) place(entries_[n].hash, uint32_t(n + 1));
    return true;
}

int dyad_index::link_new(std::string_view key, uint64_t hash, std::string_view value) {
    if (entries_.size() >= UINT32_MAX - 1 || !make_room()) return -1;
    dyad *d = make_dyad(key, value);
    if (!d) return -1;
    try {
        entries_.push_back(entry{d, hash, key.size(), value.size(), value.size() + 1});
    } catch (const std::bad_alloc &) {
        free_dyad(&d);
        return -1;
    }
    place(hash, uint32_t(entries_.size()));
    link_at_tail(d, head_, tail_);
    return 0;
}

// Keeps the first keep bytes of the value and appends add.
int dyad_index::set_value(entry &e, size_t keep, std::string_view add) {
    if (!reserve(&e.rec->value, &e.cap, keep + add.size() + 1)) return -1;
    std::memcpy(e.rec->value + keep, add.data(), add.size());
    e.len = keep + add.size();
    e.rec->value[e.len] = '\0';
    return 0;
}

int dyad_index::append(std::string_view key, std::string_view value) {
    if (broken_) return -1;
    uint64_t h = hash_key(key);
    entry *e = find(key, h);
    if (!e) return link_new(key, h, value);
    return set_value(*e, e->len, value);
}

int dyad_index::add_count(std::string_view key, std::string_view value) {
    if (broken_) return -1;
    uint64_t h = hash_key(key);
    entry *e = find(key, h);
    if (!e) return link_new(key, h, value);
    int64_t a = leading_count(std::string_view(e->rec->value, e->len));
    int64_t b = leading_count(value);
    int64_t sum;
    if (__builtin_add_overflow(a, b, &sum)) {
        sum = b > 0 ? std::numeric_limits<int64_t>::max() : std::numeric_limits<int64_t>::min();
    }
    char digits[24];
    auto conv = std::to_chars(digits, digits + sizeof digits, sum);
    return set_value(*e, 0, std::string_view(digits, static_cast<size_t>(conv.ptr - digits)));
}
