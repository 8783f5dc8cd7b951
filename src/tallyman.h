// tallyman's request handling, apart from its sockets and threads.
//
// get_request_type, get_word, add_word, map and reduce are the worker's
// named interface. A request goes through get_request_type and answer(),
// which calls map or reduce; those count in a flat table (word_table.h),
// not in the dyad list map's signature still carries. get_word and
// add_word, the list's way to count a word, are left for tests and tools.
#pragma once

#include <string_view>

#include "dyad.h"
#include "transfer_defines.h"

// The type of a request from its first three bytes, compared exactly.
TYPE get_request_type(std::string_view request);

// The longest run of letters at the start of text (empty at a non-letter).
std::string_view get_word(std::string_view text);

// Adds one occurrence of word, lower-cased, to the tallies. 0 or -1.
int add_word(std::string_view word, dyad_index &tallies);

namespace tallyman {

// Tallies of the words of a chunk, in order of first occurrence: 'the cat the'
// gives 'the11cat1'. Empty text for a payload without letters; null when
// memory ran out, since a shortened tally must never be sent. head and tail
// are the caller's empty list, released again before returning.
char *map(std::string_view payload, dyad **head, dyad **tail);

// Tally text turned into count text: 'the11cat1' gives 'the2cat1', and an
// empty payload gives '0'. Null when memory ran out.
char *reduce(std::string_view payload);

// The reply to a map or reduce request's payload, as map and reduce give it.
char *answer(TYPE type, std::string_view payload);

}  // namespace tallyman
