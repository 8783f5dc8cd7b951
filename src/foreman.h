// foreman's parts: input loading and cleaning, window cutting, reply
// checking, the request threads, the three phases and the result table.
// foreman_main.cpp holds the command line and the driver.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "address.h"
#include "text_buffer.h"
#include "transfer_defines.h"
#include "wire.h"
#include "word_table.h"

struct settings {
    size_t chunk_size = CHUNK_WINDOW;  // the window, in bytes
    int timeout_ms = 10000;            // one request's wait for its reply; -1: while the worker is there
    int retries = 3;                   // further attempts of a failed request
    size_t jobs = 0;                   // requests in flight at once; 0: the default
};

// The words of text, counted, and the sum of their fingerprints in lower
// case, as the worker counts them: what a map reply must account for. The
// fingerprints are keyed by a secret of this run (fingerprint.h), and sum
// is their residue modulo 2^61 - 1 (add with fingerprint::add).
struct word_sum {
    uint64_t words = 0;
    uint64_t sum = 0;
};

// What a request thread is handed for one request. The request holds the
// tag and the chunk, the chunk's one copy: the phase moves the chunk out of
// its text into it, so a large chunk never takes twice its size.
struct THREAD_ARGS {
    int port;                                    // the worker port of the first attempt
    std::shared_ptr<const text_buffer> request;  // the bytes sent: tag and payload
    std::string_view data;                       // the payload, inside request
    TYPE type;
    // The words the payload stands for, when summed already: a map
    // payload's, or those of the checked map replies a reduce payload is.
    const word_sum *words = nullptr;
};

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

// The text collected from replies, empty while nothing has been collected.
// Request threads append to it under words_mutex; the driver takes it
// between phases, when no request thread runs.
extern text_buffer words_list;
extern std::mutex words_mutex;

// Appends a reply under words_mutex; false (reported) when memory ran out.
bool append_words(std::string_view reply);
// Hands the collected text over to the caller and leaves words_list empty.
text_buffer take_words_list();

// Opens a file for reading: a regular file, or a FIFO (or pipe, as
// <(...) gives), which is waited for until something writes to it.
// Anything else is refused (a directory has no content, and opening some
// devices does something): the path is looked at before it is opened.
// Null with errno set.
FILE *open_input(const char *path);
// Whether path names a FIFO or pipe, which can only be read as it comes.
bool names_a_stream(const char *path);
// Reads count bytes at offset into p; the bytes read (fewer only at the end
// of the file), or -1.
ssize_t read_at(int fd, char *p, size_t count, off_t offset);
// The whole content of file, zero bytes included, or nullopt (reported).
// Always closes the file; a null file is reported as not opened.
std::optional<text_buffer> get_file_content(FILE *file);
// Lower-case words separated by single spaces: 'Hello, World!! 42' gives
// 'hello world'. clean_text cleans n bytes in place, as cleaned text is never
// longer, and returns the cleaned length.
size_t clean_text(char *text, size_t n);
std::string sanitize_input(std::string text);

// The length of the map chunk that starts at offset: at most window bytes
// ending before a space, or, where a word is longer than the window, up to
// the end of that word, so that no word is ever cut.
size_t map_window(std::string_view text, size_t offset, size_t window);
// The length of the reduce chunk that starts at offset: it ends between two
// entries (a digit, then a letter), growing past window only to finish an
// entry longer than that.
size_t reduce_window(std::string_view text, size_t offset, size_t window);
word_sum words_of(std::string_view text);
// Cleans raw into out as clean_text would (out has room for raw's size and
// 8 bytes more, and is not raw) and adds the words to sums in the same
// pass; returns the cleaned length.
size_t clean_into(std::string_view raw, char *out, word_sum &sums);
// Whether reply accounts for exactly the words summed in expected.
bool map_reply_ok(const word_sum &expected, std::string_view reply);
// The same for a reduce reply, to tallies that stand for the words summed
// in tallied (words: their marks).
bool reduce_reply_ok(const word_sum &tallied, std::string_view reply);
// Whether reply is a complete answer to a request: a map reply holds one "1"
// per word of the payload, a reduce reply counts every tally mark of its
// payload, a shutdown reply reads "rip".
bool reply_ok(TYPE type, std::string_view payload, std::string_view reply);

// The workers, in the order given, and how each has fared this run. A worker that
// fails an attempt is set aside for a back-off (BACKOFF, then twice that),
// after which one request probes it: an answer gives it work again, and a
// worker that fails DROP_AFTER attempts in a row is dropped for the run.
// Three in a row, over about three seconds and three timeouts, tells a
// worker that is gone from one that restarted or was briefly busy, and a
// dead port then costs three timeouts, not one per chunk. A worker given
// twice is one worker.
class port_ring {
public:
    static constexpr int DROP_AFTER = 3;
    static constexpr std::chrono::milliseconds BACKOFF{1000};

    explicit port_ring(std::vector<address::worker> workers, std::chrono::milliseconds backoff = BACKOFF);
    size_t size() const { return workers_.size(); }
    const address::worker &worker(size_t i) const { return workers_[i]; }
    int port(size_t i) const { return workers_[i].port; }
    // The position of the first worker from position pos on, in turn, that
    // may be given work now; pos is moved past it. Waits while every worker
    // left is set aside. -1 when every worker has been dropped.
    long next_live(size_t &pos);
    // What the attempt on the worker at position i, sent at sent, came to.
    // A failure of an attempt sent before the worker's last failure tells
    // nothing new and does not count again. untried: it never reached the
    // worker (a shortage of this process's own).
    void answered(size_t i);
    // failed() is true for the failure that dropped the worker.
    bool failed(size_t i, std::chrono::steady_clock::time_point sent);
    void untried(size_t i);
    // Drops the worker at position i for the run at once (its keys do not
    // match ours: no retry can mend that). True for the call that did.
    bool refuse(size_t i);
    // A reply from the worker at position i failed the checks. A good
    // worker never sends one, and answering a probe on a fresh connection
    // proves nothing about the next reply, so DROP_AFTER of them in the
    // run drop it whatever it answered in between. True for the call that
    // dropped it.
    bool bad_reply(size_t i);
    // Whether the worker at position i has been dropped for the run.
    bool dropped(size_t i) const;
    // Whether a refused connection ends the attempt on the worker at
    // position i now. Once a connection to it was made, never (an attempt
    // then waits as long as a connection may take: it may be restarting).
    // Before, at once if another worker that answered is in good health
    // (the chunk goes there), else from REFUSAL_GRACE_MS after its first
    // refusal on (a worker started with foreman, or started again by
    // systemd a second after the last run's shutdown request, may not
    // listen yet; after that, nothing listens there).
    static constexpr int REFUSAL_GRACE_MS = 3000;
    bool refusal_is_final(size_t i);
    // For the account of a run's trouble: an attempt on the worker at
    // position i failed with err (EPROTO: a reply that failed the checks),
    // after its connection was made or not. True for its first failure
    // this run, which --quiet still reports.
    bool note_failure(size_t i, int err, bool connected);
    // A chunk failed on the workers at the count positions given, and was
    // then answered at position answered_by (-1: by none). Each worker is
    // told once per chunk, and the one that answered not at all.
    void note_chunk(const size_t *failed_at, size_t count, long answered_by);
    // One line on out for each worker that had trouble this run: how many
    // attempts failed and the last cause, whether it was dropped, and what
    // became of its chunks.
    void print_trouble(FILE *out) const;
    // How many workers (not positions) are set aside after a failure, and
    // how many have been dropped.
    void health_counts(size_t &set_aside, size_t &dropped) const;
    size_t worker_count() const { return health_.size(); }
    // Whether the worker at position i has answered any attempt this run.
    bool ever_answered(size_t i) const { return answered_once_[health_of_[i]].load(std::memory_order_relaxed); }

private:
    using clock = std::chrono::steady_clock;
    struct health {
        int failures = 0;                // attempts failed in a row
        int bad_replies = 0;             // replies that failed the checks, this run
        clock::time_point last_failure;  // when the last of them was told
        clock::time_point resume;        // set aside until then
        bool probing = false;      // its one request after a back-off is out
        // The account of its trouble, for print_trouble.
        uint64_t attempts_failed = 0;
        bool connected_once = false;  // by a failed attempt (answered() tells the rest)
        clock::time_point first_try{};  // its first refusal, while it was never reached
        int last_error = 0;
        uint64_t moved = 0;  // its failed chunks that another worker answered
        uint64_t lost = 0;   // and those that no worker answered
    };

    std::vector<address::worker> workers_;
    std::vector<size_t> health_of_;  // for each position, its worker's health
    std::chrono::milliseconds backoff_;
    mutable std::mutex m_;
    std::vector<health> health_;
    // Whether any worker is not in good health, read without the lock so
    // that a run where every worker answers never takes it.
    std::atomic<bool> troubled_{false};
    // For each worker, whether it has answered once; kept apart from
    // health_ so that marking it never takes the lock.
    std::unique_ptr<std::atomic<bool>[]> answered_once_;
};

// Descriptors: every socket to a worker costs DESCRIPTORS_PER_SOCKET open
// files (its TCP connection, its own and its monitor's wake-up descriptors),
// and the process keeps DESCRIPTORS_RESERVED for everything else.
inline constexpr size_t DESCRIPTORS_PER_SOCKET = 4;
inline constexpr size_t DESCRIPTORS_RESERVED = 64;
// The most request threads that fit in limit open files, each holding one
// socket per port position; 0 when not even one fits.
size_t jobs_that_fit(size_t limit, size_t ports);

// Whether another thread's stack fits with the memory left to libzmq
// beyond it (see text_buffer::leave_spare); false with errno ENOMEM. Fewer
// requests in flight are better than a libzmq that runs out.
bool room_for_thread();

// One connection to a worker port: a request socket and the monitor that
// tells whether the worker is there.
struct peer {
    wire::socket sock;
    wire::monitor events;
    bool connected = false;  // the TCP connection has been made
    int handshake_failed = 0;     // the ZMQ_EVENT_HANDSHAKE_FAILED_* event, once one came
    uint32_t handshake_error = 0;  // its value (a ZMQ_PROTOCOL_ERROR_* code)
    int64_t max_reply = 0;   // the longest reply sock accepts
    peer() = default;
    peer(peer &&) = default;
    ~peer() { close(); }
    void close() {
        events.stop(sock);
        sock.close();
        connected = false;
        handshake_failed = 0;
        handshake_error = 0;
    }
};

// What a run did, for --stats: counted by the request threads as they go.
struct run_stats {
    explicit run_stats(size_t workers)
        : chunks(std::make_unique<std::atomic<uint64_t>[]>(workers)),
          bytes(std::make_unique<std::atomic<uint64_t>[]>(workers)) {}
    std::atomic<uint64_t> bytes_read{0};
    std::atomic<uint64_t> failed_attempts{0};
    // When the whole input had been read and cleaned (the phases only).
    std::chrono::steady_clock::time_point input_ready;
    // For the progress line: what the current step is, how many bytes it
    // has (0: not known), and how many are done.
    std::atomic<const char *> step{"starting"};
    std::atomic<uint64_t> step_total{0};
    std::atomic<uint64_t> step_done{0};
    std::atomic<int64_t> step_began{0};  // steady_clock's count when it began
    void begin(const char *name, uint64_t total) {
        step_done = 0;
        step_total = total;
        step_began = std::chrono::steady_clock::now().time_since_epoch().count();
        step = name;
    }
    // For each worker position: requests it answered, and their payload bytes.
    std::unique_ptr<std::atomic<uint64_t>[]> chunks;
    std::unique_ptr<std::atomic<uint64_t>[]> bytes;
};

// What a request thread works with: one connection per port position,
// made on first use, kept from phase to phase, and made afresh after a
// failed attempt. The sockets refuse replies longer than max_reply before
// any memory is taken for them (the attempt then fails like a lost
// connection): no good reply is longer than its request.
struct requester {
    requester(wire::context &ctx, port_ring &ports, const security::keypair *key)
        : ctx(ctx), ports(ports), key(key), peers(ports.size()) {}
    wire::context &ctx;
    port_ring &ports;
    const security::keypair *key;  // this client's own, when it talks encrypted
    int64_t max_reply = 0;  // set by each phase, and raised for a longer request
    std::vector<peer> peers;
    run_stats *stats = nullptr;  // where answered requests are counted
};

// What the requests of a run share: one messaging context and a requester
// for each of at most jobs request threads. The context's threads start
// at once, before any work, while memory is still to be had: libzmq
// cannot do without them. Made by start(), false (reported) on failure.
struct crew {
    wire::context ctx;
    std::optional<security::keypair> key;  // this client's own; none: unencrypted
    std::vector<requester> requesters;
    // The shutdown request, made by start(): however short of memory the
    // run ends, it can still be sent.
    std::shared_ptr<const text_buffer> shutdown;
    run_stats *stats = nullptr;  // given to every requester by start()
    bool start(size_t jobs, port_ring &ports);
    // Closes every connection and ends the context: nothing of libzmq's
    // runs any more (not even heartbeats, which take memory).
    void stop() {
        requesters.clear();
        ctx.term();
    }
};

// One request with its retries, the lazy pirate way: each attempt is one
// request and one reply; a failed attempt closes its socket and is sent
// again on the next live port in turn. A good map or reduce reply is
// appended to words_list. first is the position of args.port in the ring
// (a port may be given twice). A worker is blamed only for what it did: a
// socket this process could not make fails the attempt without marking the
// worker. False when no attempt got a good reply.
bool receiverFunc(const THREAD_ARGS &args, size_t first, const settings &opts, requester &r);
// The same, with each good reply handed to sink instead (false from sink:
// memory ran out, and the request counts as failed).
using reply_sink = std::function<bool(std::string_view)>;
bool send_request(const THREAD_ARGS &args, size_t first, const settings &opts, requester &r, const reply_sink &sink);

// The phases. map and reduce return how many chunks got no good reply;
// after one such chunk, no new chunk is sent (the run has failed anyway)
// and the unsent ones count as lost too. Each hands its text back to the
// system as the chunks are moved into their requests. map's replies go to
// words_list, reduce's to sink.
size_t map(const settings &opts, crew &c, port_ring &ports, const char *file_name);
size_t reduce(const settings &opts, crew &c, port_ring &ports, text_buffer text, const reply_sink &sink);
void rip(const settings &opts, crew &c, port_ring &ports);

// The result: counts of words, folded in as reduce replies come. A word met
// again gets the sum of its counts (64-bit). fold may be called from
// several threads at once: the words are spread over shards, each with its
// own lock, so that threads folding replies do not wait on each other.
class count_table {
public:
    // Adds the counts of count text ('the3cat1'), as checked replies hold
    // it; false (reported) when memory ran out.
    bool fold(std::string_view counts);
    uint64_t words() const;
    size_t distinct() const;
    // The table "word,frequency", most frequent first, then by byte order;
    // only its first top rows. writing, when given, is called just before
    // the table's first bytes go out.
    bool print(FILE *out, size_t top = SIZE_MAX, void (*writing)() = nullptr) const;

private:
    static constexpr size_t SHARDS = 16;
    static size_t shard_of(const char *word, size_t len, const char *end);
    struct shard {
        std::mutex m;
        words::kept_table<uint64_t, false> table;
        uint64_t total = 0;
        // One word's count; end is where word's buffer ends (read up to there).
        bool add(std::string_view word, uint64_t n, const char *end);
    };
    shard shards_[SHARDS];
};

// The input of a streaming run, read from a descriptor a block at a time.
// No word is ever cut. A regular file is read side by side: block k is its
// bytes from k * block on, with the words that start there (a word that
// runs in from before is the block before's, which reads on to its end);
// the file is read as long as it was when the feed was made (a file that
// shrinks meanwhile fails the read). Anything else
// (a pipe) is read in turn: each block ends on a non-letter, and the
// letters after its last one wait for the next block. A word longer than a
// block makes its block longer.
class block_feed {
public:
    block_feed(int fd, size_t block);
    // Fills request with the next block, raw, as a map request (tag and
    // text): 1, or 0 at the end of the input; -1 when memory ran out, -2
    // when reading failed (errno set). Safe from several threads.
    int next(text_buffer &request);
    // Whether several threads reading at once read faster (a regular file).
    bool side_by_side() const { return size_ >= 0; }
    // A regular file's size from where it is read; 0 for anything else.
    uint64_t size() const { return size_ > 0 ? uint64_t(size_) : 0; }
    uint64_t bytes_read() const { return read_.load(); }
    // Whether a regular file ended before the size it had when the feed
    // was made: a changed input, which next() failed as unreadable.
    bool shrank() const { return shrank_.load(); }

private:
    int next_at(uint64_t k, text_buffer &request);
    int next_in_turn(text_buffer &request);
    int shrunk();  // notes a file that shrank; -2, errno ENODATA
    int fd_;
    size_t block_;
    off_t base_ = 0;                    // where a regular file is read from
    int64_t size_ = -1;                 // its size from there; -1: read in turn
    std::atomic<uint64_t> claimed_{0};  // blocks of a regular file handed out
    std::mutex m_;                      // for reading in turn
    std::string carry_;  // the start of a word that the last block cut
    bool eof_ = false;
    std::atomic<uint64_t> read_{0};
    std::atomic<bool> shrank_{false};
};

// The streaming run: blocks of input become map requests, each cleaned by
// the thread that sends it; the map replies a thread gets go out as its
// reduce request once they fill a window; reduce replies are folded into
// result.
// Returns how many requests got no good reply (after the first, nothing
// new is sent); read_failed tells whether the input could not be read.
size_t stream(const settings &opts, crew &c, port_ring &ports, block_feed &feed, count_table &result,
              bool &read_failed);

// Orders record pointers by frequency, highest first, then by word.
int qsort_sort_comparer(const void *a, const void *b);
// Prints the count text as the table "word,frequency", most frequent
// first. False (reported) when it could not be built whole.
// Only the top most frequent rows are printed, in the same order.
bool print_words_list(std::string_view text, FILE *out, size_t top = SIZE_MAX);
