// foreman_phases: the three phases; see foreman_phases.h. Each is a short
// path through the parts: input, cut, requests, and the table.
#include "foreman_phases.h"

#include <atomic>
#include <cerrno>
#include <new>
#include <vector>

#include "diag.h"
#include "foreman_cut.h"
#include "foreman_input.h"

namespace {

// A request thread's share of a map or reduce phase: the chunks of the feed
// in turn, each with what it stands for. A chunk lost loses the run, and
// stops the feed.
struct phase_work {
    chunk_feed &feed;
    TYPE type;
    const reply_sink &sink;
    run_stats *stats;
    std::atomic<size_t> &lost;
    bool holding = false;  // a chunk of the feed's is in this thread's hands
    size_t bytes = 0;      // the payload of the chunk out

    bool next(THREAD_ARGS &args, size_t &number, const reply_sink *&to) {
        std::shared_ptr<const text_buffer> request;
        if (!feed.next(number, request)) return false;
        holding = true;
        if (!request) throw std::bad_alloc();
        args.data = request->view().substr(TAG_LENGTH);
        args.request = std::move(request);
        args.type = type;
        args.words = expected_words(type, args.data);
        bytes = args.data.size();
        to = &sink;
        return true;
    }
    void done(bool ok) {
        if (!ok) {
            lost += 1 + feed.stop();
        } else if (stats) {
            stats->step_done += bytes;
        }
        holding = false;
    }
};

// Runs the requests of a map or reduce phase on at most opts.jobs threads,
// each first attempt on the next worker in turn; good replies go to sink.
// The text is sent as its pieces, or whole when none are given. Returns
// the chunks lost.
size_t run_requests(TYPE type, text_buffer &text, std::vector<text_piece> pieces, cutter cut, const settings &opts,
                    messaging &m, const reply_sink &sink, const char *thread_report) {
    if (pieces.empty() && !text.empty()) pieces.push_back({0, text.size()});
    // A chunk at each piece's end may be short.
    size_t most = total_length(pieces) / std::max<size_t>(opts.chunk_size, 1) + std::max<size_t>(pieces.size(), 1);
    size_t jobs = std::min(m.clients.size(), most);
    // Raised as a longer request raises it: the next phase's chunks are as
    // long, give or take an entry, and a raise makes every thread's
    // connections again at once, while libzmq frees the closed ones'
    // sockets and descriptors only later.
    size_t longest = longest_chunk(text.view(), pieces, opts.chunk_size, cut);
    for (client &r : m.clients) make_room_for_reply(r, longest);
    chunk_feed feed(type, text, opts.chunk_size, cut, jobs, std::move(pieces));
    std::atomic<size_t> lost{0};
    run_request_threads(jobs, thread_report, [&](size_t k) {
        phase_work work{feed, type, sink, m.stats, lost};
        try {
            serve_requests(work, worker_ring::choice::in_turn, opts, m.clients[k]);
        } catch (const std::bad_alloc &) {
            // The chunk in hand is lost, and the run with it. A thread that
            // had none only leaves the work to the others.
            errno = ENOMEM;
            report("[THREAD] Failed to allocate memory for request");
            if (work.holding) lost += 1 + feed.stop();
        }
    });
    // Chunks left over when no thread could send them are lost too.
    return lost + feed.stop();
}

}  // namespace

namespace foreman {

size_t map(const settings &opts, messaging &m, const char *file_name, bool &read_failed) {
    if (m.stats) m.stats->begin("read and clean", 0);
    std::optional<text_buffer> content = load_input(file_name);
    read_failed = !content;
    if (!content) return 0;
    if (m.stats) m.stats->bytes_read = content->size();
    // The cleaned slices are sent from where they were cleaned, when each
    // holds many chunks: no chunk spans two, so with a chunk size near a
    // slice's the requests would be fewer than asked for and smaller.
    std::vector<text_piece> pieces;
    clean_in_pieces(content->data(), content->size(), pieces);
    size_t cleaned = total_length(pieces);
    constexpr size_t CHUNKS_PER_PIECE = 8;
    if (pieces.size() > 1 && opts.chunk_size > cleaned / pieces.size() / CHUNKS_PER_PIECE) {
        size_t joined = join_pieces(content->data(), pieces.data(), pieces.size());
        content->resize(joined);
        pieces.assign(1, text_piece{0, joined});
        cleaned = joined;
    }
    if (m.stats) m.stats->input_ready = std::chrono::steady_clock::now();
    if (m.stats) m.stats->begin("map", cleaned);
    reply_sink collect = append_words;
    if (pieces.empty()) return 0;
    return run_requests(MAP, *content, std::move(pieces), map_window, opts, m, collect,
                        "[MAIN - map] Failed to create thread");
}

size_t reduce(const settings &opts, messaging &m, text_buffer text, count_table &result) {
    if (text.empty() || m.ring->size() == 0) {
        progress("[MAIN - reduce] Invalid input parameters.\n");
        return 0;
    }
    if (m.stats) m.stats->begin("reduce", text.size());
    // Replies are folded as they come; their text is kept only to be shown.
    bool shown = !quiet_mode();
    reply_sink fold = [&](std::string_view reply) { return result.fold(reply) && (!shown || append_words(reply)); };
    return run_requests(RED, text, {}, reduce_window, opts, m, fold, "[MAIN - reduce] Failed to create thread");
}

void rip(const settings &opts, messaging &m) {
    constexpr int RIP_WAIT_MS = 2000;
    if (m.clients.empty()) return;
    if (!m.shutdown) {
        report("[MAIN - rip] Failed to allocate memory for args");
        return;
    }
    // An idle worker answers at once; one that is gone must not hold up the end.
    int wait = opts.timeout_ms < 0 ? RIP_WAIT_MS : std::min(opts.timeout_ms, RIP_WAIT_MS);
    send_shutdowns(m, wait);
}

}  // namespace foreman
