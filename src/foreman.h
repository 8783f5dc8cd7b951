// foreman's parts: input loading and cleaning, window cutting, reply
// checking, the request threads, the three phases and the result table.
// foreman_main.cpp holds the command line and the driver.
#pragma once

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "transfer_defines.h"
#include "wire.h"

struct settings {
    size_t chunk_size = CHUNK_WINDOW;  // the window, in bytes
    int timeout_ms = 10000;            // one request's wait for its reply; -1: for ever
    int retries = 3;                   // further attempts of a failed request
    size_t jobs = 0;                   // requests in flight at once; 0: the default
};

// What a request thread is handed for one request.
// The payload is a view into the phase's text, which outlives every request:
// a copy per request in flight would cost as much memory as the chunk again.
struct THREAD_ARGS {
    int port;               // the worker port of the first attempt
    std::string_view data;  // the payload: a chunk of cleaned or tally text, or "rip"
    TYPE type;
};

// The text collected from replies, or null while nothing has been collected.
// Request threads append to it under words_mutex; the driver takes it
// between phases, when no request thread runs.
extern char *words_list;
extern std::mutex words_mutex;

// Appends a reply under words_mutex; false (reported) when memory ran out.
bool append_words(std::string_view reply);
// Hands the collected text over to the caller and leaves words_list null.
char *take_words_list();

// Opens a file for reading, refusing anything but a regular file (a pipe
// would block, a directory has no content); null with errno set.
FILE *open_input(const char *path);
// The whole content of file, zero bytes included, or nullopt (reported).
// Always closes the file; a null file is reported as not opened.
std::optional<std::string> get_file_content(FILE *file);
// Lower-case words separated by single spaces: 'Hello, World!! 42' gives
// 'hello world'. Cleans the text in place, as cleaned text is never longer.
std::string sanitize_input(std::string text);

// The length of the map chunk that starts at offset: at most window bytes
// ending before a space, or, where a word is longer than the window, up to
// the end of that word, so that no word is ever cut.
size_t map_window(std::string_view text, size_t offset, size_t window);
// The length of the reduce chunk that starts at offset: it ends between two
// entries (a digit, then a letter), growing past window only to finish an
// entry longer than that.
size_t reduce_window(std::string_view text, size_t offset, size_t window);
// Whether reply is a complete answer to a request: a map reply holds one "1"
// per word of the payload, a reduce reply counts every tally mark of its
// payload, a shutdown reply reads "rip".
bool reply_ok(TYPE type, std::string_view payload, std::string_view reply);

// The worker ports, and which of them have failed a request this run.
class port_ring {
public:
    explicit port_ring(std::vector<int> ports);
    size_t size() const { return ports_.size(); }
    int port(size_t i) const { return ports_[i]; }
    // The position of the first live port from position pos on, in turn;
    // pos is moved past it. -1 when every port has failed.
    long next_live(size_t &pos) const;
    void mark_failed(int port);

private:
    std::vector<int> ports_;
    std::unique_ptr<std::atomic<bool>[]> failed_;
};

// What a request thread keeps for its life: one messaging context, and one
// connected socket per port position, made on first use and made afresh
// after a failed attempt. The sockets refuse replies longer than max_reply
// before any memory is taken for them (the attempt then fails like a
// timeout): no good reply is longer than its request.
struct requester {
    requester(port_ring &ports, const settings &opts, int64_t max_reply)
        : ports(ports), opts(opts), max_reply(max_reply), sockets(ports.size()) {}
    wire::context ctx;
    port_ring &ports;
    const settings &opts;
    int64_t max_reply;
    std::vector<wire::socket> sockets;
};

// One request with its retries, the lazy pirate way: each attempt is one
// request and one reply; a failed attempt closes its socket and is sent
// again on the next live port in turn. A good map or reduce reply is
// appended to words_list. first is the position of args.port in the ring
// (a port may be given twice). False when no attempt got a good reply.
bool receiverFunc(const THREAD_ARGS &args, size_t first, requester &r);

// The phases. map and reduce return how many chunks got no good reply;
// after one such chunk, no new chunk is sent (the run has failed anyway)
// and the unsent ones count as lost too.
size_t map(const settings &opts, port_ring &ports, const char *file_name);
size_t reduce(const settings &opts, port_ring &ports, const char *text);
void rip(const settings &opts, port_ring &ports);

// Orders record pointers by frequency, highest first, then by word.
int qsort_sort_comparer(const void *a, const void *b);
// Prints the count text as the table "word,frequency", most frequent
// first. False (reported) when it could not be built whole.
bool print_words_list(std::string_view text, FILE *out);
