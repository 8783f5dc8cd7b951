// foreman_input: an input opened and read, and text cleaned: the whole file
// at once for the phases; foreman_feed reads blocks of it for a stream.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "foreman_check.h"
#include "text_buffer.h"

// Opens a file for reading: a regular file, or a FIFO (or pipe, as
// <(...) gives), which is waited for until something writes to it.
// Anything else is refused (a directory has no content, and opening some
// devices does something): the path is looked at before it is opened.
// Null with errno set. Without follow_link, a symbolic link is refused
// (ELOOP) rather than followed.
FILE *open_input(const char *path, bool follow_link = true);
// Whether path names a FIFO or pipe, which can only be read as it comes.
bool names_a_stream(const char *path);
// Says that the one input, named name, could not be opened or read, and
// why (errno, or what open_input found), whichever way the run reads.
void report_unreadable(const char *name);
// The same for one of several inputs: its name and why, on one line.
void tell_unreadable(const char *name);
// Reads count bytes at offset into p; the bytes read (fewer only at the end
// of the file), or -1.
ssize_t read_at(int fd, char *p, size_t count, off_t offset);
// The whole content of file, zero bytes included, or nullopt (reported).
// Always closes the file; a null file is reported as not opened.
std::optional<text_buffer> get_file_content(FILE *file);
// The whole content of the file named name, or nullopt (reported, with
// report_unreadable).
std::optional<text_buffer> load_input(const char *name);

// Lower-case words separated by single spaces: 'Hello, World!! 42' gives
// 'hello world'. clean_text cleans n bytes in place, as cleaned text is never
// longer, and returns the cleaned length.
size_t clean_text(char *text, size_t n);
std::string sanitize_input(std::string text);
// A stretch of a buffer, by offset and length.
struct text_piece {
    size_t offset;
    size_t length;
};
// Cleans n bytes in place as clean_text does, large texts in slices side
// by side, but leaves each slice's words where it cleaned them: the
// cleaned text is the pieces put in pieces, in order, read as joined by
// single spaces (none empty; none at all when the text has no word).
// Joining them would move the whole text once more, on one thread.
void clean_in_pieces(char *text, size_t n, std::vector<text_piece> &pieces);
// The bytes of the pieces, together.
size_t total_length(const std::vector<text_piece> &pieces);
// Moves the count pieces of cleaned text down to the start of text, one
// space between each two; returns the joined length.
size_t join_pieces(char *text, const text_piece *pieces, size_t count);
// Cleans raw into out as clean_text would (out has room for raw's size and
// 8 bytes more, and is not raw) and adds the words to sums in the same
// pass; returns the cleaned length.
size_t clean_into(std::string_view raw, char *out, word_sum &sums);
