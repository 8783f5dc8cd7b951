// foreman_requests: the client sockets, one request and its retries, and
// the request threads' loop; see foreman_requests.h.
#include "foreman_requests.h"

#include <sys/resource.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <cstring>
#include <new>
#include <thread>

#include "diag.h"
#include "foreman_cut.h"
#include "threads.h"

text_buffer words_list;
std::mutex words_mutex;

bool append_words(std::string_view reply) {
    std::lock_guard<std::mutex> lock(words_mutex);
    if (words_list.append(reply)) return true;
    report(words_list.empty() ? "[THREAD] Failed to allocate memory for words_list"
                              : "[THREAD] Failed to realloc memory for words_list");
    return false;
}

text_buffer take_words_list() {
    std::lock_guard<std::mutex> lock(words_mutex);
    return std::move(words_list);
}

namespace {

// libzmq's I/O threads for a phase: many small requests in flight keep
// one busy (with 64 requests of 20 bytes in flight, 1 I/O thread took 2.4
// times as long as 8), large ones do not. Each costs two descriptors.
constexpr size_t MOST_IO_THREADS = 8;
int io_threads(size_t jobs) {
    size_t cores = std::max(1u, std::thread::hardware_concurrency());
    return int(std::clamp<size_t>(jobs / 8, 1, std::min(cores, MOST_IO_THREADS)));
}
// The memory foreman's own buffers and connections leave to libzmq, which
// ends the process when it cannot allocate: a connection takes some tens of
// KiB, and malloc maps at least 1 MiB at a time when its heaps must grow.
constexpr size_t LIBZMQ_SPARE = 16 << 20;
// Messaging sockets per connection to a worker: the request socket and the
// two pair sockets of its monitor.
constexpr size_t SOCKETS_PER_PEER = 3;
constexpr size_t SOCKETS_SPARE = 16;
// The most sockets libzmq lets one context have (its ZMQ_SOCKET_LIMIT).
constexpr size_t CONTEXT_SOCKET_LIMIT = 65535;

}  // namespace

bool room_for_thread() {
    // glibc gives a thread the stack size limit (8 MiB when unlimited).
    rlimit stack{};
    size_t bytes = 8 << 20;
    if (getrlimit(RLIMIT_STACK, &stack) == 0 && stack.rlim_cur != RLIM_INFINITY) bytes = size_t(stack.rlim_cur);
    if (text_buffer::room_for(bytes)) return true;
    errno = ENOMEM;
    return false;
}

namespace {
// Two per background thread of libzmq's (I/O threads and the reaper).
constexpr size_t RESERVED_FOR_LIBZMQ = DESCRIPTORS_RESERVED + 2 * (MOST_IO_THREADS + 1);
}  // namespace

size_t files_for_one_job(size_t ports) { return RESERVED_FOR_LIBZMQ + DESCRIPTORS_PER_SOCKET * ports; }

size_t jobs_that_fit(size_t limit, size_t ports) {
    size_t reserved = RESERVED_FOR_LIBZMQ;
    if (ports == 0 || limit <= reserved) return 0;
    size_t by_descriptors = (limit - reserved) / (DESCRIPTORS_PER_SOCKET * ports);
    // libzmq's own ceiling on sockets per context, with room for two sets
    // of peers being replaced.
    size_t by_sockets = (CONTEXT_SOCKET_LIMIT - SOCKETS_SPARE) / (SOCKETS_PER_PEER * ports);
    by_sockets = by_sockets > 2 ? by_sockets - 2 : 0;
    return std::min(by_descriptors, by_sockets);
}

namespace {

// Whether n threads can run at once. libzmq ends the process when it cannot
// start one of its own, so its threads are tried first: a machine short of
// memory then gets a clear refusal. The stacks of threads that ended are
// kept for the next ones, which libzmq's then find.
bool can_start_threads(size_t n) {
    std::mutex m;
    std::condition_variable cv;
    bool go = false;
    std::vector<std::thread> threads;
    bool ok = true;
    try {
        threads.reserve(n);
        for (size_t i = 0; i < n; ++i) {
            threads.emplace_back([&] {
                std::unique_lock<std::mutex> lock(m);
                cv.wait(lock, [&] { return go; });
            });
        }
    } catch (const std::system_error &e) {
        errno = e.code().value();
        ok = false;
    } catch (const std::bad_alloc &) {
        errno = ENOMEM;
        ok = false;
    }
    {
        std::lock_guard<std::mutex> lock(m);
        go = true;
    }
    cv.notify_all();
    int err = errno;
    for (std::thread &t : threads) t.join();
    errno = err;
    return ok;
}

}  // namespace

bool messaging::start(size_t jobs, worker_ring &workers) {
    ring = &workers;
    // libzmq ends the process when an allocation of its own fails: foreman's
    // large buffers and new connections leave it room, failing first.
    text_buffer::leave_spare(LIBZMQ_SPARE);
    // Sockets are replaced while libzmq still closes them (it frees their
    // places later, on a thread of its own): those that failed, and every
    // thread's at once when a phase's replies may be longer.
    size_t sockets = SOCKETS_PER_PEER * (2 * jobs + 2) * workers.size() + SOCKETS_SPARE;
    int io = io_threads(jobs);
    // libzmq's I/O threads and the one that closes sockets.
    bool ok = can_start_threads(size_t(io) + 1) && ctx && ctx.set(ZMQ_IO_THREADS, io) &&
              ctx.set(ZMQ_MAX_SOCKETS, int(std::min<size_t>(sockets, CONTEXT_SOCKET_LIMIT)));
    // The first socket starts libzmq's threads.
    if (ok) ok = bool(wire::socket(ctx, ZMQ_REQ));
    if (!ok) {
        report("foreman: could not start messaging");
        return false;
    }
    try {
        clients.reserve(jobs);
        for (size_t i = 0; i < jobs; ++i) {
            clients.emplace_back(ctx, workers, key ? &*key : nullptr);
            clients.back().stats = stats;
        }
    } catch (const std::bad_alloc &) {
        errno = ENOMEM;
        report("foreman: could not start messaging");
        return false;
    }
    text_buffer none;
    shutdown = make_request(RIP, none, 0, 0);
    if (!shutdown) {
        report("foreman: could not start messaging");
        return false;
    }
    return true;
}

namespace {

// How often a connected worker is pinged, and how long it may take to show
// any sign of life, before its connection counts as lost: a worker that
// died, froze or vanished then fails the attempt even with no --timeout.
constexpr int HEARTBEAT_IVL_MS = 1000;
constexpr int HEARTBEAT_TIMEOUT_MS = 3000;
// How long an attempt waits for the TCP connection to a port to be made,
// and a new connection for its handshake: a port where nothing listens, or
// a worker that froze before the handshake, never answers.
constexpr int CONNECT_WAIT_MS = 5000;
// A socket this process could not make (descriptors, memory) is tried
// again after a pause, as what ran short may be given back meanwhile.
constexpr auto LOCAL_RETRY_PAUSE = std::chrono::milliseconds(50);
constexpr int LOCAL_RETRIES = 5;


// The connection events an attempt watches for: whether the worker is
// there, and whether the handshake failed (keys that do not match).
// A connection attempt that failed (CONNECT_RETRIED before CONNECTED) is
// a port where nothing listens: known at once, where waiting for a
// connection would take CONNECT_WAIT_MS.
constexpr int PEER_EVENTS = ZMQ_EVENT_CONNECTED | ZMQ_EVENT_CONNECT_RETRIED | ZMQ_EVENT_DISCONNECTED |
                            ZMQ_EVENT_HANDSHAKE_FAILED_NO_DETAIL | ZMQ_EVENT_HANDSHAKE_FAILED_PROTOCOL |
                            ZMQ_EVENT_HANDSHAKE_FAILED_AUTH | ZMQ_EVENT_HANDSHAKE_SUCCEEDED;

// What p's monitor told since last asked: 0 while the attempt may go on,
// else why it cannot (errno values as await_reply gives them). refused
// notes a connection attempt that failed with none made since.
int peer_trouble(peer &p, worker_ring &ring, size_t i, bool &refused) {
    uint32_t value = 0;
    for (int event; (event = p.events.next_event(&value)) != 0;) {
        if (event == ZMQ_EVENT_CONNECTED) p.connected = true;
        if (event == ZMQ_EVENT_HANDSHAKE_SUCCEEDED && !p.shook_hands) {
            p.shook_hands = true;
            p.ready_at = std::chrono::steady_clock::now();
        }
        if (event == ZMQ_EVENT_CONNECT_RETRIED && !p.connected) {
            refused = true;
            if (ring.refusal_is_final(i)) return ECONNREFUSED;
        }
        if (event & (ZMQ_EVENT_HANDSHAKE_FAILED_PROTOCOL | ZMQ_EVENT_HANDSHAKE_FAILED_AUTH)) {
            // Told apart by the caller; no reply can come on this socket.
            p.handshake_failed = event;
            p.handshake_error = value;
            return EACCES;
        }
        // Lost within the handshake: a worker that went, or keys that
        // do not match; the caller tells them apart over attempts.
        if (event == ZMQ_EVENT_HANDSHAKE_FAILED_NO_DETAIL) p.handshake_failed = event;
        if (event == ZMQ_EVENT_DISCONNECTED || event == ZMQ_EVENT_HANDSHAKE_FAILED_NO_DETAIL) return ECONNRESET;
    }
    return 0;
}

// Why an attempt on p that got no reply for waited ms ended, once it had
// to: the errno await_reply gives.
int wait_ended(const peer &p, bool refused, long waited) {
    return p.connected ? ETIMEDOUT : refused ? ECONNREFUSED : waited >= CONNECT_WAIT_MS ? ENOTCONN : ETIMEDOUT;
}

// Waits up to ms for the reply to the request just sent on p: true when it
// came; false with errno EAGAIN when the time ran out, else with the errno
// of what ended the attempt (peer_trouble). refused is kept across calls.
bool await_step(peer &p, long ms, worker_ring &ring, size_t i, wire::message &reply, bool &refused) {
    using clock = std::chrono::steady_clock;
    auto started = clock::now();
    for (;;) {
        if (int err = peer_trouble(p, ring, i, refused)) {
            // A reply that came before the connection was lost is the
            // worker's answer: one that replies and ends (a shutdown
            // request) sends both at once, and they are seen in either order.
            if (p.sock.recv(reply, ZMQ_DONTWAIT)) return true;
            errno = err;
            return false;
        }
        long waited = long(std::chrono::duration_cast<std::chrono::milliseconds>(clock::now() - started).count());
        if (waited >= ms) {
            errno = EAGAIN;
            return false;
        }
        zmq_pollitem_t items[] = {{p.sock.get(), 0, ZMQ_POLLIN, 0}, {p.events.get(), 0, ZMQ_POLLIN, 0}};
        if (zmq_poll(items, 2, ms - waited) < 0 && errno != EINTR) return false;
        if (items[0].revents & ZMQ_POLLIN) {
            if (p.sock.recv(reply, ZMQ_DONTWAIT)) return true;
            if (errno != EAGAIN && errno != EINTR) return false;
        }
    }
}

}  // namespace

bool connect(wire::context &ctx, const address::worker &w, const security::keypair *key, int64_t max_reply,
             peer &p, bool leave_spare) {
    // A connection is libzmq's to allocate, in this thread and in its own.
    if (leave_spare && !text_buffer::room_for(0)) {
        errno = ENOMEM;
        report("[THREAD] Failed to create socket");
        return false;
    }
    p.sock = wire::socket(ctx, ZMQ_REQ);
    p.max_reply = max_reply;
    // A closed socket drops what it still holds (linger 0), so a late
    // reply can never be taken for another request's.
    bool made = p.sock && p.sock.set_max_message(max_reply) && p.sock.set_linger(0) &&
                p.sock.set_timeout(CONNECT_WAIT_MS) && p.sock.set_handshake_timeout(CONNECT_WAIT_MS) &&
                p.sock.set_heartbeat(HEARTBEAT_IVL_MS, HEARTBEAT_TIMEOUT_MS) &&
                (!w.ipv6 || p.sock.set_ipv6()) && (!key || security::connect_encrypted(p.sock, *key, w.server_key)) &&
                p.events.watch(ctx, p.sock, PEER_EVENTS);
    if (!made) {
        report("[THREAD] Failed to create socket");
        p.close();
        return false;
    }
    if (zmq_connect(p.sock.get(), w.endpoint.c_str()) != 0) {
        report("Failed to connect");
        report_named("foreman", w.endpoint.c_str());
        p.close();
        return false;
    }
    progress("[THREAD] Connected to worker: %s\n", w.endpoint.c_str());
    return true;
}

bool await_reply(peer &p, int timeout_ms, worker_ring &ring, size_t i, wire::message &reply) {
    using clock = std::chrono::steady_clock;
    auto started = clock::now();
    bool refused = false;  // a connection attempt failed, and none was made since
    for (;;) {
        long waited = long(std::chrono::duration_cast<std::chrono::milliseconds>(clock::now() - started).count());
        long until = timeout_ms < 0 ? LONG_MAX : timeout_ms;
        if (!p.connected) until = std::min<long>(until, CONNECT_WAIT_MS);
        if (waited >= until) {
            errno = wait_ended(p, refused, waited);
            return false;
        }
        if (await_step(p, until == LONG_MAX ? 1000 : until - waited, ring, i, reply, refused)) return true;
        if (errno != EAGAIN) return false;
    }
}

namespace {

// Whether to report a failed attempt on the worker at position i, which is
// noted for the account of the run: always, but with --quiet only its
// first (the rest are told in the account). request: the attempt's length,
// which counts for a lost connection only once the handshake was done: a
// request can reach a worker only then.
bool tell_failure(worker_ring &ring, size_t i, int err, const peer &p, size_t request = 0) {
    bool tell = ring.note_failure(i, err, p.connected, p.shook_hands ? request : 0) || !quiet_mode();
    errno = err;  // for the report that follows
    return tell;
}

// Sends the request on p, the connection to the worker at position i;
// false (told as tell_failure says) when it could not be.
bool send_on(peer &p, const THREAD_ARGS &args, worker_ring &ring, size_t i) {
    std::string_view request = args.request->view();
    progress_bytes("[THREAD] Send request: ", request, "\n");
    if (!p.sock.send_shared(args.request, request)) {
        if (tell_failure(ring, i, errno, p, request.size())) report("[THREAD] Failed to send request");
        return false;
    }
    progress("[THREAD]: Waiting for response\n");
    return true;
}

// The attempt on p, of request bytes, got no reply (errno says why): told
// as tell_failure says; false.
bool no_reply(peer &p, worker_ring &ring, size_t i, size_t request = 0) {
    if (tell_failure(ring, i, errno, p, request)) report("[THREAD] Failed to receive reply");
    return false;
}

// One request and one reply on p, the connection to the worker at position
// i; refused connections end it as the ring says. False, with errno set,
// when the request could not be sent or got no reply (reported as
// tell_failure says).
bool exchange(peer &p, const THREAD_ARGS &args, int timeout_ms, worker_ring &ring, size_t i, wire::message &reply) {
    if (!send_on(p, args, ring, i)) return false;
    return await_reply(p, timeout_ms, ring, i, reply) || no_reply(p, ring, i, args.request->size());
}


// Backups: a late request (worker_ring::late_after), while another worker
// is idle, goes to that worker too, and the first good reply is used. The
// wait is taken in steps of BACKUP_STEP_MS, at each of which an idle worker
// is looked for.
constexpr long BACKUP_STEP_MS = 50;

// exchange(), with a backup when the reply is late (see above). replier
// is the position whose reply it is. A backup's reply is used only once it
// passes the checks; the socket of the attempt that lost is closed, which
// drops its reply, so that no reply is ever counted twice. The original
// attempt keeps its bounds and its verdict: if it fails or times out, the
// backup is given up and the attempt fails as it would have without one.
bool exchange_backed(client &r, peer &p, const THREAD_ARGS &args, const settings &opts, size_t at,
                     wire::message &reply, size_t &replier) {
    replier = at;
    if (!opts.backups || r.ring.size() < 2) return exchange(p, args, opts.timeout_ms, r.ring, at, reply);
    if (!send_on(p, args, r.ring, at)) return false;
    auto failed = [&] { return no_reply(p, r.ring, at, args.request->size()); };
    // Waited for in steps of BACKUP_STEP_MS: when the reply is late (the
    // usual time is known once a few replies have come, perhaps only while
    // this one is out), an idle worker is looked for at each step, as the
    // others may all be busy now and free soon.
    using clock = std::chrono::steady_clock;
    auto began = clock::now();
    auto waited_ms = [&] {
        return long(std::chrono::duration_cast<std::chrono::milliseconds>(clock::now() - began).count());
    };
    bool refused = false;  // a connection attempt failed, and none was made since
    // Told to the ring while the attempt is out past its late time.
    struct overdue_mark {
        worker_ring &ring;
        size_t at;
        bool on = false;
        void begin() {
            if (!on) ring.overdue_begins(at);
            on = true;
        }
        ~overdue_mark() {
            if (on) ring.overdue_ends(at);
        }
    } overdue{r.ring, at};
    long j = -1;
    for (long waited = 0;; waited = waited_ms()) {
        if (opts.timeout_ms >= 0 && waited >= opts.timeout_ms) {
            errno = wait_ended(p, refused, waited);
            return failed();
        }
        if (!p.connected && waited >= CONNECT_WAIT_MS) {
            errno = wait_ended(p, refused, waited);
            return failed();
        }
        double after = r.ring.late_after(args.data.size());
        long due = after > 0 ? std::lround(after * 1000) : LONG_MAX;
        // Late as peer::timed_from says (a worker that never finishes its
        // handshake is timed from the send).
        long out = long(std::chrono::duration_cast<std::chrono::milliseconds>(clock::now() - p.timed_from(began)).count());
        // Only once the handshake is done, or the worker has answered this
        // run (so its keys are right): a worker whose keys do not match ours
        // must fail its attempts, to be told and set aside, not have its
        // chunks answered by others unseen. Nor while no connection is up:
        // a probe of a worker that is restarting waits for it, where a
        // backup that won would count as one more failure of it.
        bool known = p.shook_hands || (p.connected && r.ring.ever_answered(at));
        if (out >= due) overdue.begin();
        if (out >= due && known && (j = r.ring.claim_idle(at)) >= 0) break;
        long step = BACKUP_STEP_MS;
        if (due > out) step = std::min(step, due - out);
        if (opts.timeout_ms >= 0) step = std::min<long>(step, opts.timeout_ms - waited);
        if (!p.connected) step = std::min<long>(step, CONNECT_WAIT_MS - waited);
        if (await_step(p, std::max<long>(step, 1), r.ring, at, reply, refused)) return true;
        if (errno != EAGAIN) return failed();
    }
    long until = opts.timeout_ms < 0 ? LONG_MAX : opts.timeout_ms;  // from began, as the original's bound
    auto alone = [&] {
        // No backup after all: the original's wait goes on to its end.
        int left = until == LONG_MAX ? -1 : int(std::max<long>(0, until - waited_ms()));
        return await_reply(p, left, r.ring, at, reply) || failed();
    };
    peer &q = r.peers[size_t(j)];
    if (q.sock && q.max_reply < r.max_reply) q.close();
    if (!(q.sock || connect(r.ctx, r.ring.worker(size_t(j)), r.key, r.max_reply, q)) ||
        !q.sock.send_shared(args.request, args.request->view())) {
        q.close();
        r.ring.attempt_ends(size_t(j));
        return alone();
    }
    progress("[THREAD] A backup of the request to %s\n", r.ring.worker(size_t(j)).name.c_str());
    if (r.stats) r.stats->backups_sent.fetch_add(1, std::memory_order_relaxed);
    bool q_open = true;
    bool q_refused = false;
    auto backup_started = clock::now();
    auto end_backup = [&] {
        if (!q_open) return;
        int err = errno;
        q.close();
        q_open = false;
        r.ring.attempt_ends(size_t(j));
        errno = err;
    };
    while (q_open) {
        if (int err = peer_trouble(p, r.ring, at, refused)) {
            end_backup();
            // As await_step takes it: a reply that came before the trouble.
            if (p.sock.recv(reply, ZMQ_DONTWAIT)) return true;
            errno = err;
            return failed();
        }
        if (peer_trouble(q, r.ring, size_t(j), q_refused) != 0) break;
        long waited = waited_ms();
        if (waited >= until) {
            end_backup();
            errno = ETIMEDOUT;
            return failed();
        }
        long backed = long(std::chrono::duration_cast<std::chrono::milliseconds>(clock::now() - backup_started).count());
        if (!q.connected && backed >= CONNECT_WAIT_MS) break;
        zmq_pollitem_t items[] = {{p.sock.get(), 0, ZMQ_POLLIN, 0},
                                  {p.events.get(), 0, ZMQ_POLLIN, 0},
                                  {q.sock.get(), 0, ZMQ_POLLIN, 0},
                                  {q.events.get(), 0, ZMQ_POLLIN, 0}};
        long wait_ms = until == LONG_MAX ? 1000 : std::max<long>(1, std::min<long>(until - waited, 1000));
        if (zmq_poll(items, 4, wait_ms) < 0 && errno != EINTR) {
            end_backup();
            return failed();
        }
        if ((items[0].revents & ZMQ_POLLIN) && p.sock.recv(reply, ZMQ_DONTWAIT)) {
            end_backup();
            return true;
        }
        // Into reply, which a later reply of the original would replace.
        if ((items[2].revents & ZMQ_POLLIN) && q.sock.recv(reply, ZMQ_DONTWAIT)) {
            if (reply_fits(args.type, args.words, reply.view())) {
                replier = size_t(j);
                // Its socket got its reply and may send again: kept.
                q_open = false;
                r.ring.attempt_ends(size_t(j));
                // The original's reply, if it comes, is dropped with its
                // socket; its worker's verdict is late (send_request).
                p.close();
                if (r.stats) r.stats->backups_won.fetch_add(1, std::memory_order_relaxed);
                return true;
            }
            const address::worker &w = r.ring.worker(size_t(j));
            if (tell_failure(r.ring, size_t(j), EPROTO, q)) std::fprintf(stderr, "[THREAD] Incomplete reply from %s\n", w.name.c_str());
            if (r.stats) r.stats->failed_attempts.fetch_add(1, std::memory_order_relaxed);
            if (r.ring.bad_reply(size_t(j))) {
                std::fprintf(stderr, "foreman: %s sent %d replies that failed the checks; no more work goes to it\n",
                             w.name.c_str(), worker_ring::DROP_AFTER);
            }
            break;
        }
    }
    end_backup();
    return alone();
}

// Whether the worker at position i turned this client away for good: its
// access check refused our key, one side talks encrypted and the other
// does not, or an encrypted handshake was cut short by a worker that never
// answered this run (a server key that is not its key looks so). Cut short
// after the worker has answered, it is a worker that went away, as it is
// unencrypted, where nothing but the connection can end a handshake.
bool refused_outright(const peer &p, const worker_ring &ring, size_t i, bool encrypted) {
    switch (p.handshake_failed) {
    case ZMQ_EVENT_HANDSHAKE_FAILED_AUTH: return true;
    case ZMQ_EVENT_HANDSHAKE_FAILED_PROTOCOL: return p.handshake_error == ZMQ_PROTOCOL_ERROR_ZMTP_MECHANISM_MISMATCH;
    case ZMQ_EVENT_HANDSHAKE_FAILED_NO_DETAIL: return encrypted && !ring.ever_answered(i);
    default: return false;
    }
}

// Says once why a worker whose handshakes failed gets no more work.
void report_refusal(const address::worker &w, int event, bool encrypted) {
    if (event == ZMQ_EVENT_HANDSHAKE_FAILED_AUTH) {
        std::fprintf(stderr,
                     "foreman: %s refused this client's key (its allow-list lacks our public key); no more work "
                     "goes to it\n",
                     w.name.c_str());
    } else if (encrypted) {
        std::fprintf(stderr,
                     "foreman: the encrypted handshake with %s failed: the server key given for it is not its "
                     "key, or it serves unencrypted; no more work goes to it\n",
                     w.name.c_str());
    } else {
        std::fprintf(stderr,
                     "foreman: the handshake with %s failed: if it serves encrypted, give --key and its "
                     "--server-key; no more work goes to it\n",
                     w.name.c_str());
    }
}

}  // namespace

// The most a reply to a request of payload bytes may hold. A good reply is
// at most the payload and a byte: a map reply has each word once plus one
// mark per occurrence, a reduce reply a count no longer than its marks, a
// shutdown reply 4 bytes. libzmq holds the peers' handshake to the same
// limit, hence the floor.
int64_t reply_limit(size_t payload) { return std::max<int64_t>(int64_t(payload) + 16, 64 << 10); }

void make_room_for_reply(client &r, size_t payload) {
    int64_t need = reply_limit(payload);
    if (need > r.max_reply) r.max_reply = need > INT64_MAX / 2 ? need : 2 * need;
}

bool send_request(const THREAD_ARGS &args, const settings &opts, client &r, const reply_sink &sink) {
    make_room_for_reply(r, args.data.size());
    size_t pos = args.worker;
    // The workers this chunk failed on, for the account of the run (the
    // first MAX_TOLD attempts: more retries than that are told as fewer).
    constexpr size_t MAX_TOLD = 32;
    size_t failed_at[MAX_TOLD];
    size_t failed_count = 0;
    // A retry goes to a worker that has replied since the failed attempt
    // was sent (else at all), if one in good health has: the next port in
    // turn may be another of the same worker or host, which failed at the
    // same moment without its failure told yet (a worker of several ports
    // that died or froze, a host that is down). A refusal ends an attempt
    // at once only while another worker that answered is in good health
    // (worker_ring::refusal_is_final).
    std::chrono::steady_clock::time_point failed_sent{};
    int shortages = 0;
    size_t refusals = 0;
    for (int tries = 0; tries <= opts.retries; ++tries) {
        long at = r.ring.next_live(pos, tries == 0, failed_sent);
        if (at < 0) break;
        const address::worker &w = r.ring.worker(size_t(at));
        if (tries > 0) progress("[THREAD] Sending the chunk again, to %s\n", w.name.c_str());
        peer &p = r.peers[size_t(at)];
        // A connection made for shorter replies is made again for this phase.
        if (p.sock && p.max_reply < r.max_reply) p.close();
        if (!p.sock && !connect(r.ctx, w, r.key, r.max_reply, p)) {
            int err = errno;
            if (err == ENOMEM || err == EMFILE || err == ENFILE || err == ENOBUFS) {
                // Our own shortage, not the worker's: the same port again,
                // later, and no attempt of the chunk's used up by it, unless
                // the shortage lasts.
                r.ring.untried(size_t(at));
                pos = size_t(at);
                if (shortages < LOCAL_RETRIES) --tries;
                shortages = std::min(shortages + 1, LOCAL_RETRIES);
                std::this_thread::sleep_for(LOCAL_RETRY_PAUSE * shortages);
                continue;
            }
            // An address libzmq will not connect to (said by connect): no
            // retry mends it, and the chunk goes on to another worker, with
            // no attempt of its used up (each worker is dropped once).
            if (refusals++ < r.ring.size()) --tries;
            r.ring.note_failure(size_t(at), err, false);
            if (r.ring.refuse(size_t(at))) {
                std::fprintf(stderr, "foreman: %s: no connection can be made to this address; no more work goes to it\n",
                             w.name.c_str());
            }
            if (failed_count < MAX_TOLD) failed_at[failed_count++] = size_t(at);
            continue;
        }
        wire::message reply;
        auto sent = std::chrono::steady_clock::now();
        bool fresh = !p.shook_hands;  // its connection is made for this attempt
        size_t replier = size_t(at);
        r.ring.attempt_begins(size_t(at));
        bool answered = exchange_backed(r, p, args, opts, size_t(at), reply, replier);
        r.ring.attempt_ends(size_t(at));
        // A backup's reply was checked already.
        bool good = answered && (replier != size_t(at) || reply_fits(args.type, args.words, reply.view()));
        if (good) {
            // Timed as peer::timed_from says; not at all on a connection made
            // for it whose handshake's end was not seen before the reply.
            bool backed = replier != size_t(at);
            bool timed = !fresh || p.ready_at != std::chrono::steady_clock::time_point{};
            double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - p.timed_from(sent)).count();
            if (!backed && (!timed || !r.ring.is_late(args.data.size(), took))) {
                r.ring.answered(size_t(at), sent);
            } else if (r.ring.late(size_t(at), !backed, sent)) {
                progress("[THREAD] %s answers late: set aside for a while\n", w.name.c_str());
            }
            if (backed) r.ring.answered(replier);
            r.ring.answered_length(replier, args.request->size());
            // A backup's time, counted from the original's send, would
            // raise the usual time it is measured against.
            if (!backed && timed) r.ring.note_reply_time(args.data.size(), took);
            if (r.stats) {
                r.stats->chunks[replier].fetch_add(1, std::memory_order_relaxed);
                r.stats->bytes[replier].fetch_add(args.data.size(), std::memory_order_relaxed);
                r.stats->replies[replier].fetch_add(reply.view().size(), std::memory_order_relaxed);
            }
            if (failed_count) r.ring.note_chunk(failed_at, failed_count, long(replier));
            return sink(reply.view());
        }
        failed_sent = sent;
        if (failed_count < MAX_TOLD) failed_at[failed_count++] = size_t(at);
        if (r.stats) r.stats->failed_attempts.fetch_add(1, std::memory_order_relaxed);
        bool dropped = false;
        if (answered) {
            if (tell_failure(r.ring, size_t(at), EPROTO, p))
                std::fprintf(stderr, "[THREAD] Incomplete reply from %s\n", w.name.c_str());
            dropped = r.ring.bad_reply(size_t(at));
            if (dropped)
                std::fprintf(stderr, "foreman: %s sent %d replies that failed the checks; no more work goes to it\n",
                             w.name.c_str(), worker_ring::DROP_AFTER);
        }
        int handshake = p.handshake_failed;
        bool refused = refused_outright(p, r.ring, size_t(at), r.key != nullptr);
        // A REQ socket that missed its reply cannot send again.
        p.close();
        if (refused) {
            // Keys and mechanisms do not change during a run: no retry mends this.
            if (r.ring.refuse(size_t(at))) report_refusal(w, handshake, r.key != nullptr);
        } else if (!dropped && r.ring.failed(size_t(at), sent) && handshake && !r.ring.ever_answered(size_t(at))) {
            // A worker that answered this run has the right keys: one whose
            // handshakes fail since then froze or went (its account says so).
            report_refusal(w, handshake, r.key != nullptr);
        }
    }
    if (failed_count) r.ring.note_chunk(failed_at, failed_count, -1);
    return false;
}

bool receiverFunc(const THREAD_ARGS &args, const settings &opts, client &r) {
    return send_request(args, opts, r, append_words);
}

namespace {

// What a shutdown request came to: its reply; a failure, told already; or
// its connection lost or refused, which send_shutdowns tells or not.
enum class rip_outcome : uint8_t { shut, told, lost, refused };

// How a connection stands: its handshake done, refused, lost (or its
// handshake failed), or none of these yet.
enum class standing : uint8_t { ready, refused, trouble, pending };

// Makes the first client's connection to the worker at position i for its
// shutdown request, if it has none, whatever memory is left (a worker must
// not be left running); false (reported) when it could not.
bool connect_for_rip(messaging &m, size_t i) {
    peer &p = m.clients[0].peers[i];
    for (int tries = 0; !p.sock; ++tries) {
        if (connect(m.ctx, m.ring->worker(i), m.clients[0].key, reply_limit(RIP_REPLY_LENGTH), p, false)) break;
        if (tries == LOCAL_RETRIES) return false;
        std::this_thread::sleep_for(LOCAL_RETRY_PAUSE * (tries + 1));
    }
    return true;
}

// Takes what p's monitor told, waiting up to ms for the connection to the
// worker at position i to stand as more than pending.
standing settle(peer &p, worker_ring &ring, size_t i, long ms) {
    using clock = std::chrono::steady_clock;
    auto until = clock::now() + std::chrono::milliseconds(ms);
    bool refused = false;
    for (;;) {
        if (int err = peer_trouble(p, ring, i, refused)) return err == ECONNREFUSED ? standing::refused : standing::trouble;
        if (p.shook_hands) return standing::ready;
        if (refused) return standing::refused;
        long left = long(std::chrono::duration_cast<std::chrono::milliseconds>(until - clock::now()).count());
        if (left <= 0) return standing::pending;
        zmq_pollitem_t item = {p.events.get(), 0, ZMQ_POLLIN, 0};
        if (zmq_poll(&item, 1, left) < 0 && errno != EINTR) return standing::pending;
    }
}

// Whether nothing listens on the port of the worker at position i now: a
// fresh connection to it is refused within ms. A worker that is ending may
// still take one and drop it before its handshake (its port closes as its
// other connections end, in no set order): another is made then, until one
// is refused or the time is up. A listener that is no worker takes each
// one, and a frozen worker keeps it.
bool nothing_listens(messaging &m, size_t i, long ms) {
    using clock = std::chrono::steady_clock;
    auto until = clock::now() + std::chrono::milliseconds(ms);
    for (;;) {
        peer probe;
        if (!connect(m.ctx, m.ring->worker(i), m.clients[0].key, reply_limit(RIP_REPLY_LENGTH), probe, false)) {
            return false;
        }
        long left = long(std::chrono::duration_cast<std::chrono::milliseconds>(until - clock::now()).count());
        standing s = settle(probe, *m.ring, i, std::max<long>(left, 1));
        if (s != standing::trouble) return s == standing::refused;
        if (clock::now() >= until) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

// The shutdown request to the worker at position i, on the first client's
// connection to it, waiting at most wait_ms for the reply, and with no
// retry elsewhere: it is meant for that worker.
rip_outcome send_shutdown(messaging &m, size_t i, int wait_ms) {
    worker_ring &ring = *m.ring;
    THREAD_ARGS args;
    args.request = m.shutdown;
    args.type = RIP;
    const address::worker &w = ring.worker(i);
    peer &p = m.clients[0].peers[i];
    const bool encrypted = m.clients[0].key != nullptr;
    if (!connect_for_rip(m, i)) return rip_outcome::told;
    wire::message reply;
    bool awaited = false;  // sent, so the failure, if any, is untold yet
    auto exchange_rip = [&] {
        awaited = send_on(p, args, ring, i);
        return awaited && await_reply(p, wait_ms, ring, i, reply);
    };
    // A request that could not be sent for want of memory is sent
    // again after a pause: a worker must not be left running.
    bool answered = exchange_rip();
    for (int tries = 0; !answered && errno == ENOMEM && tries < LOCAL_RETRIES; ++tries) {
        std::this_thread::sleep_for(LOCAL_RETRY_PAUSE * (tries + 1));
        answered = exchange_rip();
    }
    if (!answered) {
        if (!awaited) return rip_outcome::told;
        bool outright = refused_outright(p, ring, i, encrypted);
        if (!outright && errno == ECONNRESET) return rip_outcome::lost;
        if (!outright && errno == ECONNREFUSED) return rip_outcome::refused;
        no_reply(p, ring, i);
        if (outright && ring.refuse(i)) report_refusal(w, p.handshake_failed, encrypted);
        return rip_outcome::told;
    }
    if (reply_ok(RIP, RIP_TAG, reply.view())) {
        errno = 0;
        if (!quiet_mode()) report("[THREAD] Got rip -> shutting down");
        return rip_outcome::shut;
    }
    std::fprintf(stderr, "[THREAD] Unexpected reply to rip from %s\n", w.name.c_str());
    return rip_outcome::told;
}

// The host part of a worker's endpoint: workers with the same one are
// taken to share a host. This machine's loopback names are one host: a
// port alone is "localhost", and the same port may be given as 127.0.0.1.
std::string_view host_of(const address::worker &w) {
    std::string_view e = w.endpoint;
    std::string_view host = e.substr(0, e.rfind(':'));
    size_t scheme = host.find("://");
    std::string_view name = scheme == std::string_view::npos ? host : host.substr(scheme + 3);
    bool numeric = name.find_first_not_of("0123456789.") == std::string_view::npos;
    if (name == "localhost" || (numeric && name.rfind("127.", 0) == 0) || name == "[::1]") return "loopback";
    return host;
}

}  // namespace

void send_shutdowns(messaging &m, int wait_ms) {
    // How long a connection made for its shutdown request is given for its
    // handshake before the requests go, and how long a port found gone is
    // given to refuse a fresh one.
    constexpr long HANDSHAKE_WAIT_MS = 1000, REFUSAL_WAIT_MS = 500;
    // Sent from here while memory is short, or when no thread can be
    // started: the connection needs it more, and a worker must not be left
    // running.
    constexpr const char *NO_THREAD = "[MAIN - reduce] Failed to create thread";
    worker_ring &ring = *m.ring;
    const size_t n = ring.size();
    // A worker set aside may be restarting: its shutdown request waits.
    ring.shutting_down();
    // A worker of several ports ends with the first shutdown request it
    // gets, and its other ports' requests then find it gone. So every
    // connection is made before any request goes: a port whose connection
    // stood then, that spoke as a worker (its handshake was done), whose
    // request then found it gone, where nothing listens now, and another
    // port of whose host was shut down, is taken to have ended with that
    // one. That is no failure (nor can it be told from a worker of that
    // host that ended on its own request without a reply); any other port
    // gone is told as a failed attempt is.
    std::vector<char> was_there(n, 0);
    std::vector<rip_outcome> outcome(n, rip_outcome::told);
    side_by_side(
        n,
        [&](size_t i) {
            peer &p = m.clients[0].peers[i];
            bool fresh = !p.sock;
            if (!connect_for_rip(m, i)) return;
            standing s = settle(p, ring, i, fresh ? HANDSHAKE_WAIT_MS : 0);
            was_there[i] = s != standing::trouble && p.connected;
            // Made again for the request: the worker may have been started
            // again since its connection was lost.
            if (s == standing::trouble) p.close();
        },
        room_for_thread, NO_THREAD);
    side_by_side(n, [&](size_t i) { outcome[i] = send_shutdown(m, i, wait_ms); }, room_for_thread, NO_THREAD);
    auto host_shut = [&](size_t i) {
        for (size_t j = 0; j < n; ++j) {
            if (outcome[j] == rip_outcome::shut && host_of(ring.worker(j)) == host_of(ring.worker(i))) return true;
        }
        return false;
    };
    std::vector<size_t> gone;
    for (size_t i = 0; i < n; ++i) {
        if (outcome[i] == rip_outcome::lost || outcome[i] == rip_outcome::refused) gone.push_back(i);
    }
    std::vector<char> ended(gone.size(), 0);
    side_by_side(
        gone.size(),
        [&](size_t k) {
            size_t i = gone[k];
            ended[k] = was_there[i] && m.clients[0].peers[i].shook_hands && host_shut(i) &&
                       nothing_listens(m, i, REFUSAL_WAIT_MS);
        },
        room_for_thread, NO_THREAD);
    for (size_t k = 0; k < gone.size(); ++k) {
        size_t i = gone[k];
        if (ended[k]) {
            progress("[THREAD] %s had ended: nothing listens there now\n", ring.worker(i).name.c_str());
        } else {
            errno = outcome[i] == rip_outcome::lost ? ECONNRESET : ECONNREFUSED;
            no_reply(m.clients[0].peers[i], ring, i);
        }
    }
}
