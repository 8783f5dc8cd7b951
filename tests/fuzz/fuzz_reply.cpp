// The distributor's reply check on arbitrary bytes: it accepts what a
// correct worker answers, and nothing it accepts disagrees with an exact
// reading of the payload.
#include <cstdint>
#include <cstdlib>
#include <map>
#include <string>

#include "foreman_check.h"
#include "foreman_cut.h"
#include "foreman_input.h"
#include "reference.h"
#include "tallyman.h"

namespace {

// Whether reply is key/value entries with a letter first and values made of
// value bytes only.
bool shaped(std::string_view reply, bool (*value)(char)) {
    if (reply.empty()) return true;
    if (!ref::letter(reply.front()) || !value(reply.back())) return false;
    for (char c : reply) {
        if (!ref::letter(c) && !value(c)) return false;
    }
    return true;
}

bool one(char c) { return c == '1'; }

// The sum of the counts of a count reply, without wrapping: however long
// the digits, a sum past 2^64 stays far from any payload's marks.
long double exact_sum(std::string_view reply) {
    long double sum = 0;
    for (const auto &[key, value] : ref::entries(reply)) {
        long double n = 0;
        for (char c : value) n = n * 10 + (c - '0');
        sum += n;
    }
    return sum;
}

std::string worker_answer(TYPE type, std::string_view payload) {
    char *r = tallyman::answer(type, payload);
    std::string s = r ? r : "";
    std::free(r);
    return s;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 2) return 0;
    std::string_view input(reinterpret_cast<const char *>(data), size);
    TYPE type = data[0] % 2 ? RED : MAP;
    // The rest is payload and reply, split where the second byte says.
    std::string_view rest = input.substr(2);
    size_t split = rest.empty() ? 0 : data[1] % (rest.size() + 1);
    std::string_view payload = rest.substr(0, split);
    std::string_view reply = rest.substr(split);

    bool accepted = reply_ok(type, payload, reply);
    if (type == MAP && accepted) {
        size_t marks = 0;
        for (char c : reply) marks += c == '1';
        ref::check(shaped(reply, one) && marks == ref::words(payload).size(),
                   "an accepted map reply holds one mark per word", input);
        std::map<std::string, long double> expected, got;
        for (const std::string &w : ref::words(payload)) expected[w] += 1;
        for (const auto &[key, value] : ref::entries(reply)) {
            if (!value.empty()) got[key] += value.size();  // the empty reply is one empty entry
        }
        ref::check(got == expected, "an accepted map reply counts the payload's own words", input);
    }
    if (type == RED && accepted) {
        size_t marks = 0;
        for (char c : payload) marks += !ref::letter(c);
        ref::check(!reply.empty() && shaped(reply, ref::digit) && exact_sum(reply) == (long double)marks,
                   "an accepted reduce reply's counts add up to the payload's marks", input);
        std::map<std::string, long double> expected, got;
        for (const auto &[key, value] : ref::entries(payload)) {
            if (!value.empty()) expected[key] += value.size();
        }
        for (const auto &[key, value] : ref::entries(reply)) {
            ref::check(value[0] != '0', "an accepted count has no leading zero", input);
            long double n = 0;
            for (char c : value) n = n * 10 + (c - '0');
            got[key] += n;
        }
        ref::check(got == expected, "an accepted reduce reply gives each word its own marks", input);
    }

    // Map payloads are cleaned text, reduce payloads are map answers; a
    // correct worker's answer to either is accepted.
    std::string cleaned = sanitize_input(std::string(payload));
    std::string tallies = worker_answer(MAP, cleaned);
    ref::check(reply_ok(MAP, cleaned, tallies), "a correct map answer is accepted", input);
    if (!tallies.empty()) {
        ref::check(reply_ok(RED, tallies, worker_answer(RED, tallies)), "a correct reduce answer is accepted", input);
    }
    ref::check(reply_ok(RIP, "rip", std::string_view("rip", 4)), "the shutdown answer is accepted", input);
    return 0;
}
