// foreman_stream: a count streamed: blocks of input become map requests,
// each cleaned by the thread that sends it; the map replies a thread gets go
// out as its reduce request once they fill a window; reduce replies are
// folded into the result as they come. No stage waits for the whole of the
// one before it, and no copy of the whole input exists.
#pragma once

#include "foreman_feed.h"
#include "foreman_requests.h"
#include "foreman_table.h"

namespace foreman {

// Returns how many requests got no good reply (after the first, nothing
// new is sent); read_failed tells whether the input could not be read.
size_t stream(const settings &opts, messaging &m, block_source &feed, count_table &result, bool &read_failed);

}  // namespace foreman
