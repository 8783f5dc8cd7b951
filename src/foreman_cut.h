// foreman_cut: the phases' text cut into chunks (map windows end between
// words, reduce windows between entries), handed out in order by the chunk
// feed, and a chunk made into its request.
#pragma once

#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <string_view>
#include <vector>

#include "buffer_pool.h"
#include "foreman_input.h"
#include "text_buffer.h"
#include "transfer_defines.h"

// The length of the map chunk that starts at offset: at most window bytes
// ending before a space, or, where a word is longer than the window, up to
// the end of that word, so that no word is ever cut.
size_t map_window(std::string_view text, size_t offset, size_t window);
// The length of the reduce chunk that starts at offset: it ends between two
// entries (a digit, then a letter), growing past window only to finish an
// entry longer than that.
size_t reduce_window(std::string_view text, size_t offset, size_t window);
using cutter = size_t (*)(std::string_view, size_t, size_t);
// The longest chunk that cut makes of text with window: a bound on every
// request of a phase, and so on every good reply.
size_t longest_chunk(std::string_view text, size_t window, cutter cut);

// The request of type for payload, or null (errno ENOMEM) when memory ran
// out. With hand_back, each piece of source text is handed back as soon as
// it is in the request: payload must lie in source, and nothing before its
// end may be read from source again.
std::shared_ptr<const text_buffer> make_request(TYPE type, text_buffer &source, size_t offset, size_t length,
                                                bool hand_back = true);
// The same into request, which it empties first; false (errno ENOMEM) when
// memory ran out.
bool fill_request(text_buffer &request, TYPE type, text_buffer &source, size_t offset, size_t length,
                  bool hand_back = true);

// The longest chunk of the pieces of text.
size_t longest_chunk(std::string_view text, const std::vector<text_piece> &pieces, size_t window, cutter cut);

// Hands out the chunks of a text in order, to whichever request thread
// asks, each copied into its request by the thread that asked, side by
// side: copying under the lock made every thread wait on one. The text is
// handed back to the system in order, as far as every chunk before has
// been copied. The text is given as its pieces (one for a whole text;
// cleaned text left where it was cleaned), cut piece by piece: no chunk
// spans two.
class chunk_feed {
public:
    // takers: how many threads ask, for the requests kept to be filled again.
    chunk_feed(TYPE type, text_buffer &text, size_t window, cutter cut, size_t takers,
               std::vector<text_piece> pieces);

    // The next chunk's request and its number; false at the end or once
    // stopped. A request that could not be made (memory) comes back null.
    bool next(size_t &number, std::shared_ptr<const text_buffer> &request);
    // Hands out nothing more; returns how many chunks were never handed out.
    size_t stop();

private:
    // Under m_: the next chunk's start and length, past offset_; false at
    // the end.
    bool next_chunk(size_t &offset, size_t &len);
    // Under m_: the chunk whose turn it was is copied, up to end.
    void copied_in_turn(size_t end);
    // Chunks larger than this are copied one at a time.
    static constexpr size_t ALONE_FROM = 16 << 20;

    TYPE type_;
    text_buffer &text_;
    size_t window_;
    cutter cut_;
    std::shared_ptr<buffer_pool> pool_;  // null when memory ran out: no request can be made
    std::mutex m_;
    std::condition_variable copied_;
    // Where the next chunk is looked for, and the piece it lies in. Each
    // chunk accounts for the text from the last one's end, the gap before
    // its piece included, so that the text is handed back past gaps too.
    size_t offset_ = 0;
    size_t piece_ = 0;
    std::vector<text_piece> pieces_;
    size_t handed_out_ = 0;
    bool stopped_ = false;
    size_t released_to_ = 0;  // every chunk before this is copied
    std::map<size_t, size_t> copied_out_of_turn_;  // start and end of chunks copied past it
};
