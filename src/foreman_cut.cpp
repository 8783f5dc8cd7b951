// foreman_cut: windows, the chunk feed and requests; see foreman_cut.h.
#include "foreman_cut.h"

#include <algorithm>
#include <cerrno>
#include <new>

#include "words.h"

namespace {

// The length of the chunk at offset: at most window bytes, ending where
// cuts_before(i) allows a cut before byte i; where none is allowed inside
// the window, up to the first place that is (a word or an entry longer
// than the window is never cut).
template <typename CutsBefore>
size_t window_at(std::string_view text, size_t offset, size_t window, CutsBefore cuts_before) {
    size_t left = text.size() - offset;
    size_t len = std::min(window, left);
    if (len == left) return len;
    size_t n = len;
    while (n > 0 && !cuts_before(offset + n)) --n;
    if (n > 0) return n;
    while (offset + len < text.size() && !cuts_before(offset + len)) ++len;
    return len;
}

}  // namespace

size_t map_window(std::string_view text, size_t offset, size_t window) {
    return window_at(text, offset, window, [&](size_t i) { return !is_letter(text[i]); });
}

size_t reduce_window(std::string_view text, size_t offset, size_t window) {
    // Between two entries: a digit, then a letter.
    return window_at(text, offset, window, [&](size_t i) { return is_digit(text[i - 1]) && is_letter(text[i]); });
}

size_t longest_chunk(std::string_view text, size_t window, cutter cut) {
    size_t longest = 0;
    for (size_t off = 0; off < text.size();) {
        size_t len = cut(text, off, window);
        longest = std::max(longest, len);
        off += len;
    }
    return longest;
}

size_t longest_chunk(std::string_view text, const std::vector<text_piece> &pieces, size_t window, cutter cut) {
    size_t longest = 0;
    for (const text_piece &p : pieces) longest = std::max(longest, longest_chunk(text.substr(p.offset, p.length), window, cut));
    return longest;
}


bool fill_request(text_buffer &request, TYPE type, text_buffer &source, size_t offset, size_t length,
                  bool hand_back) {
    // Moved over in pieces, each handed back by the source once it is in
    // the request, so that source and request together hold little more
    // than the source alone, in memory and in address space.
    constexpr size_t PIECE = 1 << 20;
    const char *tag = type == MAP ? MAP_TAG : type == RED ? RED_TAG : RIP_TAG;
    request.truncate(0);
    if (!request.reserve(TAG_LENGTH + std::min(length, PIECE)) || !request.append({tag, TAG_LENGTH})) return false;
    for (size_t done = 0; done < length;) {
        size_t n = std::min(PIECE, length - done);
        if (!request.reserve(request.size() + n) || !request.append(source.view().substr(offset + done, n))) {
            return false;
        }
        done += n;
        if (hand_back) source.release_before(offset + done);
    }
    return true;
}

std::shared_ptr<const text_buffer> make_request(TYPE type, text_buffer &source, size_t offset, size_t length,
                                                bool hand_back) {
    try {
        auto request = std::make_shared<text_buffer>();
        return fill_request(*request, type, source, offset, length, hand_back) ? request : nullptr;
    } catch (const std::bad_alloc &) {
        errno = ENOMEM;
        return nullptr;
    }
}

chunk_feed::chunk_feed(TYPE type, text_buffer &text, size_t window, cutter cut, size_t takers,
                       std::vector<text_piece> pieces)
    : type_(type), text_(text), window_(window), cut_(cut), pool_(buffer_pool::make(2 * takers)),
      pieces_(std::move(pieces)) {}

bool chunk_feed::next_chunk(size_t &offset, size_t &len) {
    for (; piece_ < pieces_.size(); ++piece_) {
        const text_piece &p = pieces_[piece_];
        offset_ = std::max(offset_, p.offset);
        if (offset_ < p.offset + p.length) {
            offset = offset_;
            len = cut_(text_.view().substr(p.offset, p.length), offset_ - p.offset, window_);
            offset_ += len;
            return true;
        }
    }
    return false;
}

bool chunk_feed::next(size_t &number, std::shared_ptr<const text_buffer> &request) {
    size_t from, offset, len;
    {
        std::unique_lock<std::mutex> lock(m_);
        from = offset_;
        if (stopped_ || !next_chunk(offset, len)) return false;
        number = handed_out_++;
        if (len > ALONE_FROM) {
            // Copied once every chunk before it is, handing the text
            // back as it goes, so that it never takes twice its size.
            copied_.wait(lock, [&] { return released_to_ == from; });
            request = make_request(type_, text_, offset, len, true);
            copied_in_turn(offset + len);
            return true;
        }
    }
    std::shared_ptr<text_buffer> pooled = pool_ ? pool_->get() : nullptr;
    if (pooled && fill_request(*pooled, type_, text_, offset, len, false)) {
        request = std::move(pooled);
    } else {
        request.reset();
    }
    std::unique_lock<std::mutex> lock(m_);
    if (from != released_to_) {
        try {
            copied_out_of_turn_.emplace(from, offset + len);
            return true;
        } catch (const std::bad_alloc &) {
            // No room to note it: its turn is waited for instead.
            copied_.wait(lock, [&] { return released_to_ == from; });
        }
    }
    copied_in_turn(offset + len);
    return true;
}

void chunk_feed::copied_in_turn(size_t end) {
    // The chunks copied out of turn that now follow on go too.
    released_to_ = end;
    for (auto it = copied_out_of_turn_.begin(); it != copied_out_of_turn_.end() && it->first == released_to_;) {
        released_to_ = it->second;
        it = copied_out_of_turn_.erase(it);
    }
    text_.release_before(released_to_);
    copied_.notify_all();
}

size_t chunk_feed::stop() {
    std::lock_guard<std::mutex> lock(m_);
    stopped_ = true;
    size_t left = 0;
    for (size_t offset, len; next_chunk(offset, len);) ++left;
    return left;
}
