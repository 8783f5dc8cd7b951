// foreman_stream: the streamed count; see foreman_stream.h. The reader
// and the request threads meet in the stages: blocks read, reduce requests
// made, and what is still out.
#include "foreman_stream.h"

#include <cerrno>
#include <condition_variable>
#include <deque>
#include <new>
#include <thread>

#include "buffer_pool.h"
#include "diag.h"
#include "fingerprint.h"
#include "foreman_unicode.h"

namespace {

// What the request threads and the readers of a streaming run share, under
// m (a regular file read where each block lies has no readers: each request
// thread reads its own blocks).
class stages {
public:
    // With self_read, no reader puts blocks: each request thread reads its
    // own (work::read).
    // told_later: a failed read is told at the run's end, with its input.
    stages(const settings &opts, size_t read_ahead, std::shared_ptr<buffer_pool> pool, bool self_read, bool told_later)
        : opts_(opts), read_ahead_(read_ahead), pool_(std::move(pool)), self_read_(self_read),
          told_later_(told_later) {}

    // The reader's side: a block read, which waits while read_ahead blocks
    // wait already; false once the run has failed.
    bool put_block(std::shared_ptr<text_buffer> block) {
        std::unique_lock<std::mutex> lock(m_);
        cv_.wait(lock, [&] { return failed_ || blocks_.size() < read_ahead_; });
        if (failed_) return false;
        try {
            blocks_.push_back(std::move(block));
        } catch (const std::bad_alloc &) {
            fail_locked("[MAIN - map] Failed to allocate memory for a block");
            return false;
        }
        cv_.notify_all();
        return true;
    }
    // The end of the input (got 0), or a failure to read it (-1: memory,
    // -2: reading, -3: an input that could not be opened, said already).
    void input_end(int got) {
        std::lock_guard<std::mutex> lock(m_);
        input_done_ = true;
        if (got < 0) {
            read_failed_ = got <= -2;
            if (got <= -2) {
                // Said once, however many readers it stopped.
                if (got == -2 && !failed_ && !told_later_) report("Failed to read file");
                failed_ = true;
            } else {
                fail_locked("[MAIN - map] Failed to allocate memory for a block");
            }
        }
        cv_.notify_all();
    }

    // read: a map request whose block the thread reads itself, then tells
    // read_done what it got.
    enum class work { none, map, reduce, read };

    // Map replies of one request thread, gathered into its next reduce
    // request without a lock: they are whole, so the request ends between
    // entries, and checked, so the words they stand for are known and the
    // reduce reply is checked against those without a pass over the tallies.
    struct tallies {
        std::shared_ptr<text_buffer> request;  // tag and replies; null: none yet
        word_sum words;
    };

    // The next request for a thread: a reduce chunk if one is waiting (so
    // that tallies never pile up), else the next block of input. Waits
    // while neither is there but input or map replies may still make one.
    // Once the input is all handed out, the thread's own tallies go out
    // whatever their size. number counts the requests handed out, for the
    // round robin of first attempts; words is what a reduce chunk stands for.
    work next(tallies &own, std::shared_ptr<text_buffer> &request, word_sum &words, size_t &number) {
        std::unique_lock<std::mutex> lock(m_);
        for (;;) {
            if (failed_) return work::none;
            if (!reduces_.empty()) {
                request = std::move(reduces_.front().request);
                words = reduces_.front().words;
                reduces_.pop_front();
                number = handed_out_++;
                return work::reduce;
            }
            if (!blocks_.empty()) {
                request = std::move(blocks_.front());
                blocks_.pop_front();
                ++maps_out_;
                number = handed_out_++;
                cv_.notify_all();  // room for the reader
                return work::map;
            }
            if (self_read_ && !input_done_) {
                // Counted out before it is read, so that the end waits for
                // it; numbered once it is read (numbered_read), as most
                // threads that ask near the end find no block.
                ++maps_out_;
                return work::read;
            }
            if (input_done_) {
                if (own.request) {
                    if (!queue_locked(own)) return work::none;
                    continue;
                }
                if (maps_out_ == 0 && gathering_ == 0) return work::none;
            }
            cv_.wait(lock);
        }
    }

    // A good map reply of a request that stood for words: into the
    // thread's own tallies, which go out as a reduce chunk once they fill a
    // window. False (reported) when memory ran out.
    bool tallied(tallies &own, std::string_view reply, const word_sum &words) {
        if (!own.request) {
            own.request = pool_->get();
            if (!own.request || !own.request->append({RED_TAG, TAG_LENGTH})) {
                own.request.reset();
                std::lock_guard<std::mutex> lock(m_);
                fail_locked("[THREAD] Failed to allocate memory for request");
                return false;
            }
            std::lock_guard<std::mutex> lock(m_);
            ++gathering_;
        }
        if (!own.request->append(reply)) {
            std::lock_guard<std::mutex> lock(m_);
            fail_locked("[THREAD] Failed to allocate memory for words_list");
            return false;
        }
        own.words.words += words.words;
        own.words.sum = fingerprint::add(own.words.sum, words.sum);
        if (own.request->size() - TAG_LENGTH < opts_.chunk_size) return true;
        std::lock_guard<std::mutex> lock(m_);
        return queue_locked(own);
    }

    // The number of a block a thread read itself (work::read).
    size_t numbered_read() {
        std::lock_guard<std::mutex> lock(m_);
        return handed_out_++;
    }

    // A block a thread read itself (work::read) that is no request: the end
    // of the input (got 0), or a failure to read it (as input_end takes it).
    void read_done(int got) {
        {
            std::lock_guard<std::mutex> lock(m_);
            --maps_out_;
        }
        input_end(got);
    }

    // A request is done: answered, or failed for good (the run with it).
    void done(work w, bool ok) {
        std::lock_guard<std::mutex> lock(m_);
        if (w == work::map) --maps_out_;
        if (!ok) {
            ++lost_;
            failed_ = true;
        }
        cv_.notify_all();
    }

    // The run fails for want of memory (reported).
    void fail(const char *what) {
        std::lock_guard<std::mutex> lock(m_);
        fail_locked(what);
    }

    size_t lost() const { return lost_; }
    bool read_failed() const { return read_failed_; }

private:
    // Under m_.
    void fail_locked(const char *what) {
        errno = ENOMEM;
        report(what);
        ++lost_;
        failed_ = true;
        cv_.notify_all();
    }
    // A thread's tallies out as a reduce chunk, under m_.
    bool queue_locked(tallies &own) {
        try {
            reduces_.push_back(std::move(own));
        } catch (const std::bad_alloc &) {
            fail_locked("[THREAD] Failed to allocate memory for request");
            return false;
        }
        own = tallies();
        --gathering_;
        cv_.notify_one();
        return true;
    }

    const settings &opts_;
    size_t read_ahead_;
    std::shared_ptr<buffer_pool> pool_;
    bool self_read_;
    bool told_later_;
    std::mutex m_;
    std::condition_variable cv_;
    std::deque<std::shared_ptr<text_buffer>> blocks_;   // read, not yet handed out
    std::deque<tallies> reduces_;  // made, not yet handed out
    size_t gathering_ = 0;  // threads whose own tallies are not yet out
    size_t maps_out_ = 0;   // map requests handed out and not yet done
    size_t handed_out_ = 0;
    size_t lost_ = 0;
    bool input_done_ = false;
    bool failed_ = false;
    bool read_failed_ = false;
};


// A request thread's share of the stream: reduce chunks first, else the
// next block, cleaned here, by the thread that sends it, so that cleaning
// runs on as many cores as requests are in flight (the words the reply
// must account for are summed on the way). Its map replies gather into its
// own next reduce request; reduce replies are folded into the result.
class stream_work {
public:
    // feed, when given, is where this thread reads its own blocks from.
    stream_work(stages &st, buffer_pool &pool, count_table &result, run_stats *stats, bool unicode,
                block_source *feed, size_t block)
        : st_(st), pool_(pool), stats_(stats), unicode_(unicode), feed_(feed), block_size_(block),
          to_reduce_([this](std::string_view reply) { return st_.tallied(own_, reply, mapped_); }),
          // One table for every thread (a table each would grow to the
          // whole vocabulary each); it takes replies from several at once.
          to_fold_([&result](std::string_view reply) { return result.fold(reply); }) {}

    bool next(THREAD_ARGS &args, size_t &number, const reply_sink *&to) {
        for (;;) {
            std::shared_ptr<text_buffer> request;
            word_sum words;
            w_ = st_.next(own_, request, words, number);
            if (w_ == stages::work::none) return false;
            raw_size_ = 0;
            if (w_ == stages::work::read) {
                if (!read(request, words)) continue;
                number = st_.numbered_read();
            } else if (w_ == stages::work::map && !clean(request, words)) {
                continue;
            }
            args.data = request->view().substr(TAG_LENGTH);
            args.request = std::move(request);
            args.type = w_ == stages::work::map ? MAP : RED;
            args.words = words;
            mapped_ = words;
            to = w_ == stages::work::map ? &to_reduce_ : &to_fold_;
            return true;
        }
    }
    void done(bool ok) {
        if (ok && stats_) stats_->step_done += raw_size_;
        st_.done(w_, ok);
    }

private:
    // The thread's next block, read here and cleaned piece by piece as it
    // comes, into request (its words summed into words); false when there
    // was none (the end, or a failure: told to the stages) or it has no
    // word (done already).
    bool read(std::shared_ptr<text_buffer> &request, word_sum &words) {
        request = pool_.get();
        if (!request || !request->append({MAP_TAG, TAG_LENGTH})) {
            request.reset();
            st_.read_done(-1);
            return false;
        }
        words = word_sum();
        text_buffer &out = *request;
        uint64_t read = 0;
        int got = feed_->next_pieces(
            [&](std::string_view piece) {
                // A space between the words of two pieces. The buffer grows
                // by doubling, to the block's length at most while that is
                // enough: a small file leaves a large --chunk-size unused.
                // It starts at FIRST_ROOM: each step of growth maps pages
                // afresh, which holds up every thread's page faults, and a
                // fresh buffer took five steps to reach 1 MiB.
                size_t at = out.size(), space = at > TAG_LENGTH;
                auto room = [&](size_t n) {
                    size_t need = at + space + n + 8;
                    if (need <= out.capacity()) return true;
                    size_t grown = std::min(std::max(2 * out.capacity(), FIRST_ROOM), TAG_LENGTH + block_size_ + 16);
                    // Short of memory, what is needed alone may still fit.
                    return out.reserve(std::max(need, grown)) || out.reserve(need);
                };
                size_t n;
                if (unicode_) {
                    std::string_view spelled;
                    word_sum sums;
                    if (!spell(piece, spelled, sums) || !room(spelled.size())) return false;
                    n = spelled.size();
                    std::memcpy(out.data() + at + space, spelled.data(), n);
                    words.words += sums.words;
                    words.sum = fingerprint::add(words.sum, sums.sum);
                } else {
                    if (!room(piece.size())) return false;
                    n = clean_into(piece, out.data() + at + space, words);
                }
                if (n == 0) return true;
                if (space) out.data()[at] = ' ';
                out.resize(at + space + n);
                return true;
            },
            read);
        if (got <= 0) {
            request.reset();
            st_.read_done(got);
            return false;
        }
        w_ = stages::work::map;
        raw_size_ = read;
        return has_words(request);
    }

    // Unicode words spelled aside (a spelling may be longer than its raw
    // text), into a buffer of the thread's own that holds them until the
    // next call; one that a very long word grew is let go then. False when
    // memory ran out.
    bool spell(std::string_view raw, std::string_view &spelled, word_sum &sums) {
        thread_local std::string buf;
        if (buf.size() > 8 * (block_size_ + block_feed::PIECE)) std::string().swap(buf);
        size_t n;
        if (!unicode::clean(raw, buf, n, sums)) return false;
        spelled = {buf.data(), n};
        return true;
    }

    // Whether the cleaned map request holds words; one that holds none is
    // done already.
    bool has_words(std::shared_ptr<text_buffer> &request) {
        if (request->size() > TAG_LENGTH) return true;
        request.reset();
        if (stats_) stats_->step_done += raw_size_;
        st_.done(w_, true);  // no word in this block
        return false;
    }

    // The raw block in request made into its cleaned map request, its words
    // summed into words; false when it has no word (done already) or memory
    // ran out (reported, and the run failed).
    bool clean(std::shared_ptr<text_buffer> &request, word_sum &words) {
        std::shared_ptr<text_buffer> raw = std::move(request);
        request = pool_.get();
        std::string_view text = raw->view().substr(TAG_LENGTH);
        if (!request || !request->reserve(TAG_LENGTH + text.size() + 8) || !request->append({MAP_TAG, TAG_LENGTH})) {
            errno = ENOMEM;
            report("[THREAD] Failed to allocate memory for request");
            st_.done(w_, false);
            return false;
        }
        raw_size_ = text.size();
        words = word_sum();
        size_t n;
        if (unicode_) {
            std::string_view spelled;
            if (!spell(text, spelled, words) || !request->append(spelled)) {
                errno = ENOMEM;
                report("[THREAD] Failed to allocate memory for request");
                st_.done(w_, false);
                return false;
            }
        } else {
            n = clean_into(text, request->data() + TAG_LENGTH, words);
            request->resize(TAG_LENGTH + n);
        }
        return has_words(request);
    }

    static constexpr size_t FIRST_ROOM = 1 << 20;
    stages &st_;
    buffer_pool &pool_;
    run_stats *stats_;
    bool unicode_;  // words of Unicode letters
    block_source *feed_;  // what the thread reads itself, if anything
    size_t block_size_;   // and how long its blocks are
    stages::tallies own_;
    stages::work w_ = stages::work::none;  // the request out
    word_sum mapped_;       // the words of the map request out
    size_t raw_size_ = 0;   // the input bytes a map request out stands for
    reply_sink to_reduce_;
    reply_sink to_fold_;
};

}  // namespace

namespace foreman {

size_t stream(const settings &opts, messaging &m, block_source &feed, count_table &result, bool &read_failed) try {
    read_failed = false;
    size_t jobs = std::max<size_t>(1, m.clients.size());
    // Enough blocks ready that no request thread waits for the readers
    // (when there are any).
    size_t read_ahead = std::clamp<size_t>(jobs / 2, 2, 16);
    const bool self_read = feed.read_by_senders();
    // Of equally loaded workers, a request goes to one its thread has a
    // connection to; with fewer threads than workers, in turn, so that
    // every worker gets work.
    for (client &r : m.clients) r.keeps_to_connected = m.clients.size() >= m.ring->size();
    auto pool = std::make_shared<buffer_pool>(jobs * 2 + (self_read ? 0 : read_ahead));
    stages st(opts, read_ahead, pool, self_read, feed.tells_failed_reads());

    // A file read where each block lies is read by the request threads
    // themselves (the first to find no block left tells the end); anything
    // else (a pipe, read in turn) by reader threads, the last of which to
    // finish tells the end.
    size_t readers = self_read ? 0 : feed.readers(jobs);
    std::atomic<size_t> reading{readers};
    std::atomic<int> read_error{0};
    auto read_all = [&] {
        int got;
        for (;;) {
            std::shared_ptr<text_buffer> block = pool->get();
            got = block ? feed.next(*block) : -1;
            if (got < 0) read_error = got;
            // An empty block (the end, or a stretch inside a word begun
            // before it) is no request.
            if (got <= 0) break;
            if (!st.put_block(std::move(block))) return;
        }
        if (reading.fetch_sub(1) == 1 || got < 0) st.input_end(read_error.load());
    };
    std::vector<std::thread> reader_threads;
    for (size_t i = 0; i < readers; ++i) {
        try {
            reader_threads.emplace_back(read_all);
        } catch (const std::exception &e) {  // no thread, or no memory for one
            note_no_thread(e);
            report("[MAIN - map] Failed to create thread");
            if (reader_threads.empty()) return 1;
            reading -= readers - i;  // the ones that could not start read nothing
            break;
        }
    }
    run_request_threads(jobs, "[MAIN - map] Failed to create thread", [&](size_t k) {
        client &r = m.clients[k];
        try {
            stream_work work(st, *pool, result, m.stats, opts.unicode, self_read ? &feed : nullptr, opts.chunk_size);
            serve_requests(work, worker_ring::choice::least_loaded, opts, r);
        } catch (const std::bad_alloc &) {
            // The request in hand, if any, is lost, and the run with it.
            st.fail("[THREAD] Failed to allocate memory for request");
        }
        // Closed while other threads still work: ending the context took
        // a millisecond per 20 connections, all at once at the end. The
        // first thread's stay open for the shutdown requests.
        if (k != 0) {
            for (peer &p : r.peers) p.close();
        }
    });
    for (std::thread &t : reader_threads) t.join();
    read_failed = st.read_failed();
    return st.lost();
} catch (const std::bad_alloc &) {
    // Before any thread started: nothing was sent.
    errno = ENOMEM;
    report("[MAIN - map] Failed to allocate memory for a block");
    return 1;
}

}  // namespace foreman
