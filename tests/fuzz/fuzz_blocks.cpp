// Reading input in blocks: from a regular file and from a pipe, the words
// of all blocks together, in order, are the words of the text, each block
// is a map request with text in it, every byte is counted once, and a
// pipe's blocks end on a non-letter (but the last); a regular file's
// blocks taken in pieces hold the same words, each piece but a block's last
// ending on a non-letter. The first byte picks the block size (its low six
// bits), how many bytes the pipe's writer puts in at a time and how long
// the pieces are (its top two); the rest is the text. The same for Unicode
// words, whose blocks may be empty where a regular file's hold no
// separator, and whose pieces end just past one.
#include <unistd.h>

#include <cstdint>
#include <string>
#include <vector>

#include "../block_reading.h"
#include "reference.h"

namespace {

// The Unicode words of text, spelled.
std::vector<std::string> wide_words(std::string_view text, std::string_view input) {
    auto words = blocks::wide_words(text);
    ref::check(words.has_value(), "the cleaner has the memory it needs", input);
    return *words;
}

void read_and_check(int fd, size_t block, std::string_view text, bool regular, std::string_view input,
                    size_t piece = 0, bool wide = false) {
    ref::check(fd >= 0, "the input is made", input);
    block_feed feed(fd, block, false, wide);
    if (piece) feed.set_piece(piece);
    blocks::read_result r = blocks::read_blocks(feed, blocks::block_limit(text), piece != 0);
    ref::check(r.end == 0, "the blocks are read to the end", input);
    ref::check(r.tags_ok, "each block is a map request", input);
    ref::check(r.payloads_ok || (wide && regular), "no block is empty of text", input);
    ref::check(r.pieces_ok, "each piece but a block's last ends on a non-letter", input);
    ref::check(feed.bytes_read() == text.size(), "every byte is counted once", input);
    std::vector<std::string> words;
    for (const std::string &b : r.payloads) {
        for (std::string &w : wide ? wide_words(b, input) : ref::words(b)) words.push_back(std::move(w));
    }
    ref::check(words == (wide ? wide_words(text, input) : ref::words(text)),
               "the blocks hold the words of the text, in order", input);
    if (!regular) {
        for (size_t i = 0; i + 1 < r.payloads.size(); ++i) {
            ref::check(!ref::letter(r.payloads[i].back()), "a block read in turn ends on a non-letter", input);
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 1) return 0;
    std::string_view input(reinterpret_cast<const char *>(data), size);
    size_t block = 1 + data[0] % 64;
    size_t piece = 1 + (data[0] >> 6) * 21;
    std::string_view text = input.substr(1);

    int fd = blocks::regular_file(text);
    read_and_check(fd, block, text, true, input);
    close(fd);
    fd = blocks::regular_file(text);
    read_and_check(fd, block, text, true, input, 1 + (data[0] >> 6) * 3);
    close(fd);

    blocks::pipe_source pipe{std::string(text), piece, false};
    read_and_check(pipe.fd(), block, text, false, input);

    for (size_t pieces : {size_t(0), 1 + size_t(data[0] >> 6) * 3}) {
        fd = blocks::regular_file(text);
        read_and_check(fd, block, text, true, input, pieces, true);
        close(fd);
    }
    blocks::pipe_source wide_pipe{std::string(text), piece, false};
    read_and_check(wide_pipe.fd(), block, text, false, input, 0, true);
    return 0;
}
