// foreman_phases: a count in three phases, each over the whole of its text:
// the cleaned input mapped, the collected tallies reduced, the workers shut
// down. The driver calls them in turn and takes words_list between them.
#pragma once

#include "foreman_requests.h"
#include "foreman_table.h"
#include "text_buffer.h"

namespace foreman {

// The map phase: loads and cleans the file named file_name, then sends its
// chunks as map requests; the replies are collected in words_list.
// read_failed tells whether the file could not be read (reported; nothing
// was sent). map and reduce return how many chunks got no good reply;
// after one such chunk, no new chunk is sent (the run has failed anyway)
// and the unsent ones count as lost too. Each hands its text back to the
// system as the chunks are moved into their requests.
size_t map(const settings &opts, messaging &m, const char *file_name, bool &read_failed);
// The reduce phase: text (the collected map replies) sent in chunks as
// reduce requests; the replies are folded into result as they come, and,
// unless quiet, collected in words_list too, to be shown.
size_t reduce(const settings &opts, messaging &m, text_buffer text, count_table &result);
// One shutdown request to each worker position, repeated ones included.
void rip(const settings &opts, messaging &m);

}  // namespace foreman
