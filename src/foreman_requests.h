// foreman_requests: the requests to the workers: the request record and
// the phases' collected replies, the client sockets and their descriptors,
// one request with its retries (and the shutdown request), and the request
// threads' loop that both ways of counting run.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <thread>
#include <vector>

#include "diag.h"
#include "foreman_check.h"
#include "foreman_ring.h"
#include "foreman_status.h"
#include "security.h"
#include "text_buffer.h"
#include "threads.h"
#include "transfer_defines.h"
#include "wire.h"

struct settings {
    size_t chunk_size = CHUNK_WINDOW;  // the window, in bytes
    int timeout_ms = 10000;            // one request's wait for its reply; -1: while the worker is there
    int retries = 3;                   // further attempts of a failed request
    size_t jobs = 0;                   // requests in flight at once; 0: the default
    bool unicode = false;              // words of Unicode letters (foreman_unicode.h), not ASCII's
    bool backups = true;               // a late request goes to an idle worker too (--no-backups: not)
};

// One request as a request thread sends it. The request holds the tag and
// the chunk, the chunk's one copy: a phase moves the chunk out of its text
// into it, so a large chunk never takes twice its size.
struct THREAD_ARGS {
    size_t worker = 0;                           // the position of the first attempt's worker
    std::shared_ptr<const text_buffer> request;  // the bytes sent: tag and payload
    std::string_view data;                       // the payload, inside request
    TYPE type = UNSUPPORTED;
    word_sum words;  // what the payload stands for (expected_words), which a good reply accounts for
};

// The text collected from the map replies of the phases, empty while
// nothing has been collected. Request threads append to it under
// words_mutex; the driver takes it between phases, when no request
// thread runs.
extern text_buffer words_list;
extern std::mutex words_mutex;
// Appends a reply under words_mutex; false (reported) when memory ran out.
bool append_words(std::string_view reply);
// Hands the collected text over to the caller and leaves words_list empty.
text_buffer take_words_list();

// Descriptors: every socket to a worker costs DESCRIPTORS_PER_SOCKET open
// files (its TCP connection, its own and its monitor's wake-up descriptors),
// and the process keeps DESCRIPTORS_RESERVED for everything else.
inline constexpr size_t DESCRIPTORS_PER_SOCKET = 4;
inline constexpr size_t DESCRIPTORS_RESERVED = 64;
// The most request threads that fit in limit open files, each holding one
// socket per port position; 0 when not even one fits.
size_t jobs_that_fit(size_t limit, size_t ports);
// The open files one request thread needs with that many ports.
size_t files_for_one_job(size_t ports);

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
    bool shook_hands = false;  // and its handshake is done
    std::chrono::steady_clock::time_point ready_at{};  // when that was seen
    // Where the time of an attempt sent at sent counts from: its handshake's
    // end on a connection made for it (connecting and an encrypted
    // handshake are no measure of the worker's speed).
    std::chrono::steady_clock::time_point timed_from(std::chrono::steady_clock::time_point sent) const {
        return std::max(sent, ready_at);
    }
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
        shook_hands = false;
        ready_at = {};
        handshake_failed = 0;
        handshake_error = 0;
    }
};


// Makes p's connection to the worker w, encrypted when key (this client's
// own) is given, for replies of up to max_reply bytes; false (reported)
// when this process could not make its sockets, which is no fault of the
// worker's, or, with leave_spare, when memory is so short that libzmq
// might run out.
bool connect(wire::context &ctx, const address::worker &w, const security::keypair *key, int64_t max_reply,
             peer &p, bool leave_spare = true);
// Waits for the reply to the request just sent on p, the connection to the
// worker at position i of ring. False, with errno saying why, once
// timeout_ms have passed (-1: no limit; ETIMEDOUT), when the worker
// dropped the connection or stopped answering heartbeats (ECONNRESET),
// when the connection was refused (ECONNREFUSED), or when no connection
// was made within 5 s (ENOTCONN). A refusal (libzmq tries again every
// 100 ms) ends the wait when ring says it is final for that worker. A
// reply that came before the connection was lost is taken.
bool await_reply(peer &p, int timeout_ms, worker_ring &ring, size_t i, wire::message &reply);

// What a request thread works with: one connection per worker position,
// made on first use, kept from phase to phase, and made afresh after a
// failed attempt. The sockets refuse replies longer than max_reply before
// any memory is taken for them (the attempt then fails like a lost
// connection): no good reply is longer than its request.
struct client {
    client(wire::context &ctx, worker_ring &ring, const security::keypair *key)
        : ctx(ctx), ring(ring), key(key), peers(ring.size()) {}
    wire::context &ctx;
    worker_ring &ring;
    const security::keypair *key;  // this client's own, when it talks encrypted
    int64_t max_reply = 0;  // raised by each phase and by a longer request, never lowered
    std::vector<peer> peers;
    run_stats *stats = nullptr;  // where answered requests are counted
    bool keeps_to_connected = false;  // see serve_requests
};

// foreman's side of the messaging: one context and a client for each of at
// most jobs request threads. The context's threads start
// at once, before any work, while memory is still to be had: libzmq
// cannot do without them. Made by start(), false (reported) on failure.
struct messaging {
    wire::context ctx;
    std::optional<security::keypair> key;  // this client's own; none: unencrypted
    std::vector<client> clients;
    // The shutdown request, made by start(): however short of memory the
    // run ends, it can still be sent.
    std::shared_ptr<const text_buffer> shutdown;
    run_stats *stats = nullptr;  // given to every client by start()
    worker_ring *ring = nullptr;  // the workers, as start() was given them
    bool start(size_t jobs, worker_ring &workers);
    // Closes every connection and ends the context: nothing of libzmq's
    // runs any more (not even heartbeats, which take memory).
    void stop() {
        clients.clear();
        ctx.term();
    }
};

// The most a reply to a request of payload bytes may hold: a good reply
// is at most the payload and a byte.
int64_t reply_limit(size_t payload);
// Makes r's reply bound room for a request of payload bytes: one too low is
// raised to twice what it needs. Each raise makes the thread's connections
// again as they are used, so requests that grow a little at a time (blocks
// and the ends of their last words, reduce windows filled past their size,
// a phase's chunks a few bytes longer than the last phase's) do not make
// them again and again; a reply is still bounded by twice the longest
// request.
void make_room_for_reply(client &r, size_t payload);

// Where a good reply goes; false from it: memory ran out, and the request
// counts as failed.
using reply_sink = std::function<bool(std::string_view)>;
// One request with its retries, the lazy pirate way: each attempt is one
// request and one reply; a failed attempt closes its socket and is sent
// again on the next live worker in turn. The first attempt goes to
// args.worker unless that worker is set aside. A good reply (one that
// accounts for args.words) goes to sink. A worker is blamed only for what
// it did: a socket this process could not make fails the attempt without
// marking the worker. False when no attempt got a good reply.
bool send_request(const THREAD_ARGS &args, const settings &opts, client &r, const reply_sink &sink);
// The same, with a good reply appended to words_list.
bool receiverFunc(const THREAD_ARGS &args, const settings &opts, client &r);
// The shutdown request to every worker position, side by side, each on
// the first client's connection to it, waiting at most wait_ms for the
// reply, and with no retry elsewhere: it is meant for that worker. Sent
// whatever memory is left, as a worker must not be left running. A port
// found gone is told unless it is taken to have ended with another port
// of its host that was shut down (see the definition).
void send_shutdowns(messaging &m, int wait_ms);

// A request thread's loop, the same for both ways of running a count:
// work.next(args, number, sink) gives it its next request (all of args
// but the worker) and where the good reply goes, false when there is no
// more work; the first attempt goes where the ring's choice how puts
// request number, given the workers this client has connections to when
// it keeps_to_connected; work.done(ok) is told how it went, once the
// request is let go.
template <typename Work>
void serve_requests(Work &work, worker_ring::choice how, const settings &opts, client &r) {
    THREAD_ARGS args;
    size_t number = 0;
    const reply_sink *sink = nullptr;
    while (work.next(args, number, sink)) {
        args.worker =
            r.ring.first_for(number, how, [&r](size_t i) { return r.keeps_to_connected && bool(r.peers[i].sock); });
        bool ok = send_request(args, opts, r, *sink);
        r.ring.release(args.worker, how);
        // Back to its pool before anyone hears the request is done.
        args.request.reset();
        args.data = {};
        work.done(ok);
    }
}

// Runs serve(k) for k = 0 .. jobs - 1 side by side, 0 on the caller and
// the others on request threads of their own; the first thread that cannot
// be started, for want of memory or of a thread, is said with failure and
// ends the starting: fewer requests are then in flight. The threads wait
// until all are started (start_gate): of 28 that began at once, the last
// began its work 30 ms after the first.
template <typename Serve>
void run_request_threads(size_t jobs, const char *failure, Serve serve) {
    std::vector<std::thread> threads;
    start_gate gate;
    for (size_t k = 1; k < jobs; ++k) {
        if (!room_for_thread()) {
            report(failure);
            break;
        }
        try {
            threads.emplace_back([&gate, &serve, k] {
                gate.wait();
                serve(k);
            });
        } catch (const std::exception &e) {  // no thread, or no memory for one
            note_no_thread(e);
            report(failure);
            break;
        }
    }
    gate.open();
    if (jobs > 0) serve(size_t(0));
    for (std::thread &t : threads) t.join();
}
