// The streaming run: the input read in blocks as the request threads ask
// for map chunks, reduce requests sent as map replies fill a window, and
// reduce replies folded into the result as they come; no stage waits for
// the whole of the one before it, and no copy of the whole input exists.
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <condition_variable>
#include <deque>
#include <new>
#include <thread>

#include "buffer_pool.h"
#include "diag.h"
#include "fingerprint.h"
#include "foreman.h"

block_feed::block_feed(int fd, size_t block) : fd_(fd), block_(std::max<size_t>(block, 1)) {
    // From where the descriptor stands: standard input may have been read
    // from already.
    struct stat st;
    off_t at = lseek(fd, 0, SEEK_CUR);
    if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && at >= 0) {
        base_ = at;
        size_ = std::max<int64_t>(0, int64_t(st.st_size) - at);
    }
}

int block_feed::next(text_buffer &req) {
    if (size_ >= 0) return next_at(claimed_.fetch_add(1), req);
    std::lock_guard<std::mutex> lock(m_);
    return next_in_turn(req);
}

int block_feed::next_at(uint64_t k, text_buffer &req) {
    req.truncate(0);
    if (k > uint64_t(size_) / block_) return 0;
    uint64_t start = k * block_;
    if (start >= uint64_t(size_)) return 0;
    uint64_t stop = std::min<uint64_t>(start + block_, uint64_t(size_));
    // The byte before the block comes too: a word that runs into the block
    // from there is the block before's, which reads on to its end.
    uint64_t from = start > 0 ? start - 1 : 0;
    size_t want = size_t(stop - from);
    if (!req.reserve(TAG_LENGTH + want) || !req.append({MAP_TAG, TAG_LENGTH})) return -1;
    ssize_t n = read_at(fd_, req.data() + TAG_LENGTH, want, base_ + off_t(from));
    if (n < 0) return -2;
    if (size_t(n) < want) return shrunk();
    req.resize(TAG_LENGTH + size_t(n));
    read_ += std::min<uint64_t>(uint64_t(n), stop - start);
    char *text = req.data() + TAG_LENGTH;
    size_t len = size_t(n);
    if (start > 0 && len > 0) {
        // Blanked, not moved: cleaning drops non-letters anyway.
        bool inside = is_letter(text[0]);
        text[0] = ' ';
        for (size_t i = 1; inside && i < len && is_letter(text[i]); ++i) text[i] = ' ';
    }
    // A word that the block's end cuts is read on to its end.
    if (len == want && stop < uint64_t(size_) && is_letter(text[len - 1])) {
        uint64_t at = stop;
        for (;;) {
            char more[256];
            ssize_t m = read_at(fd_, more, sizeof more, base_ + off_t(at));
            if (m < 0) return -2;
            if (m == 0 && at < uint64_t(size_)) return shrunk();
            size_t letters = 0;
            while (letters < size_t(m) && is_letter(more[letters])) ++letters;
            if (!req.append(std::string_view(more, letters))) return -1;
            if (letters < size_t(m) || m == 0) break;
            at += uint64_t(m);
        }
    }
    return 1;
}

int block_feed::shrunk() {
    shrank_ = true;
    errno = ENODATA;
    return -2;
}

int block_feed::next_in_turn(text_buffer &req) {
    req.truncate(0);
    if (eof_ && carry_.empty()) return 0;
    if (!req.append({MAP_TAG, TAG_LENGTH}) || !req.append(carry_)) return -1;
    carry_.clear();
    // Read until the block is full, or to the end. A full block that holds
    // no non-letter is one word so far, which grows a block at a time
    // until it ends.
    size_t want = block_;
    for (;;) {
        size_t have = req.size() - TAG_LENGTH;
        if (!eof_ && have < want) {
            if (!req.reserve(TAG_LENGTH + want)) return -1;
            ssize_t n = read(fd_, req.data() + TAG_LENGTH + have, want - have);
            if (n < 0) {
                if (errno == EINTR) continue;
                // A descriptor left non-blocking: wait for input.
                if (errno == EAGAIN || errno == EWOULDBLOCK) {
                    pollfd ready{fd_, POLLIN, 0};
                    if (poll(&ready, 1, -1) >= 0 || errno == EINTR) continue;
                }
                return -2;
            }
            req.resize(TAG_LENGTH + have + size_t(n));
            read_ += size_t(n);
            if (n == 0) eof_ = true;
            continue;
        }
        if (eof_) break;
        // Full: the letters after the last non-letter may go on in the next
        // block, so they wait for it.
        std::string_view payload = req.view().substr(TAG_LENGTH);
        size_t cut = payload.size();
        while (cut > 0 && is_letter(payload[cut - 1])) --cut;
        if (cut > 0) {
            try {
                carry_.assign(payload.substr(cut));
            } catch (const std::bad_alloc &) {
                errno = ENOMEM;
                return -1;
            }
            req.truncate(TAG_LENGTH + cut);
            break;
        }
        want += block_;
    }
    return req.size() > TAG_LENGTH ? 1 : 0;  // 0: the end, and nothing before it
}

namespace {

// What the request threads and the reader of a streaming run share, under m.
class stages {
public:
    stages(const settings &opts, size_t read_ahead, std::shared_ptr<buffer_pool> pool)
        : opts_(opts), read_ahead_(read_ahead), pool_(std::move(pool)) {}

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
    // -2: reading).
    void input_end(int got) {
        std::lock_guard<std::mutex> lock(m_);
        input_done_ = true;
        if (got < 0) {
            read_failed_ = got == -2;
            if (got == -2) {
                report("Failed to read file");
                failed_ = true;
            } else {
                fail_locked("[MAIN - map] Failed to allocate memory for a block");
            }
        }
        cv_.notify_all();
    }

    enum class work { none, map, reduce };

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

}  // namespace

size_t stream(const settings &opts, crew &c, port_ring &ports, block_feed &feed, count_table &result,
              bool &read_failed) try {
    read_failed = false;
    size_t jobs = std::max<size_t>(1, c.requesters.size());
    // Enough blocks ready that no request thread waits for the reader.
    size_t read_ahead = std::clamp<size_t>(jobs / 2, 2, 16);
    auto pool = std::make_shared<buffer_pool>(jobs * 2 + read_ahead);
    stages st(opts, read_ahead, pool);
    // For each worker position, the requests whose first attempt it has.
    std::unique_ptr<std::atomic<int>[]> out(new std::atomic<int>[ports.size()]());

    // A file is read by a few threads side by side, each block where it
    // lies; a pipe by one, in turn. The last reader to finish tells the end.
    size_t readers = feed.side_by_side() ? std::clamp<size_t>(jobs / 4, 1, 4) : 1;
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
    auto serve = [&](size_t k) {
        requester &r = c.requesters[k];
        stages::tallies own;
        word_sum words;  // the words of the request out
        reply_sink to_reduce = [&](std::string_view reply) { return st.tallied(own, reply, words); };
        // One table for every thread (a table each would grow to the whole
        // vocabulary each); it takes replies from several threads at once.
        reply_sink to_fold = [&](std::string_view reply) { return result.fold(reply); };
        std::shared_ptr<text_buffer> request;
        size_t number = 0;
        for (stages::work w; (w = st.next(own, request, words, number)) != stages::work::none;) {
            TYPE type = w == stages::work::map ? MAP : RED;
            if (type == MAP) words = word_sum();
            size_t raw_size = 0;  // the input bytes a map request stands for
            if (type == MAP) {
                // Cleaned here, by the thread that sends it, so that cleaning
                // runs on as many cores as requests are in flight; the words
                // the reply must account for are summed on the way.
                std::shared_ptr<text_buffer> raw = std::move(request);
                request = pool->get();
                std::string_view text = raw->view().substr(TAG_LENGTH);
                if (!request || !request->reserve(TAG_LENGTH + text.size() + 8) ||
                    !request->append({MAP_TAG, TAG_LENGTH})) {
                    errno = ENOMEM;
                    report("[THREAD] Failed to allocate memory for request");
                    st.done(w, false);
                    continue;
                }
                raw_size = text.size();
                size_t n = clean_into(text, request->data() + TAG_LENGTH, words);
                request->resize(TAG_LENGTH + n);
                raw.reset();
                if (n == 0) {
                    request.reset();
                    if (c.stats) c.stats->step_done += raw_size;
                    st.done(w, true);  // no word in this block
                    continue;
                }
            }
            // The first attempt goes to the worker with the fewest requests
            // out, so that none waits while another has a queue; the phases
            // go round in turn, which leaves some idle when replies come
            // back out of order.
            size_t first = number % ports.size();
            for (size_t k = 1; k < ports.size(); ++k) {
                size_t i = (number + k) % ports.size();
                if (out[i].load(std::memory_order_relaxed) < out[first].load(std::memory_order_relaxed)) first = i;
            }
            out[first].fetch_add(1, std::memory_order_relaxed);
            std::shared_ptr<const text_buffer> sent = std::move(request);
            THREAD_ARGS args{ports.port(first), sent, sent->view().substr(TAG_LENGTH), type};
            args.words = &words;
            bool ok = send_request(args, first, opts, r, type == MAP ? to_reduce : to_fold);
            out[first].fetch_sub(1, std::memory_order_relaxed);
            if (ok && type == MAP && c.stats) c.stats->step_done += raw_size;
            sent.reset();
            st.done(w, ok);
        }
        // Closed while other threads still work: ending the context took
        // a millisecond per 20 connections, all at once at the end. The
        // first thread's stay open for the shutdown requests.
        if (k != 0) {
            for (peer &p : r.peers) p.close();
        }
    };
    auto work = [&](size_t k) {
        try {
            serve(k);
        } catch (const std::bad_alloc &) {
            // The request in hand, if any, is lost, and the run with it.
            st.fail("[THREAD] Failed to allocate memory for request");
        }
    };
    std::vector<std::thread> reader_threads;
    for (size_t i = 0; i < readers; ++i) {
        try {
            reader_threads.emplace_back(read_all);
        } catch (const std::exception &) {  // no thread, or no memory for one
            report("[MAIN - map] Failed to create thread");
            if (reader_threads.empty()) return 1;
            reading -= readers - i;  // the ones that could not start read nothing
            break;
        }
    }
    std::vector<std::thread> threads;
    for (size_t k = 1; k < jobs; ++k) {
        if (!room_for_thread()) {
            report("[MAIN - map] Failed to create thread");
            break;
        }
        try {
            threads.emplace_back(work, k);
        } catch (const std::exception &) {  // no thread, or no memory for one
            report("[MAIN - map] Failed to create thread");
            break;
        }
    }
    work(0);
    for (std::thread &t : threads) t.join();
    for (std::thread &t : reader_threads) t.join();
    read_failed = st.read_failed();
    return st.lost();
} catch (const std::bad_alloc &) {
    // Before any thread started: nothing was sent.
    errno = ENOMEM;
    report("[MAIN - map] Failed to allocate memory for a block");
    return 1;
}
