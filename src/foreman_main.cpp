// foreman: counts the words of a file with the tallyman workers listening
// on the given ports, and prints the table "word,frequency".
#include <getopt.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <new>
#include <thread>
#include <vector>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "command_line.h"
#include "diag.h"
#include "dyad.h"
#include "fingerprint.h"
#include "foreman.h"

namespace {

// The block and window of a streaming run unless --chunk-size says.
constexpr size_t STREAM_BLOCK = 1 << 20;

// Small requests wait on round trips, so many in flight pay off; large ones
// wait on the workers, and more than two per worker only hold memory.
// Measured with 4 workers on 2 and on 15 cores; see the README.
size_t default_jobs(size_t chunk_size, size_t ports) {
    constexpr size_t most = 64;
    size_t by_bytes = std::max<size_t>(1, (1u << 20) / chunk_size);
    return std::max(2 * ports, std::min(most, by_bytes));
}

const char HELP[] =
    "Usage: foreman [OPTION]... <file.txt | -> <worker 1> ... <worker n>\n"
    "\n"
    "Counts the words of a file with tallyman workers already listening, and\n"
    "prints the CSV table \"word,frequency\", most frequent first, on standard\n"
    "output. Words are runs of ASCII letters, compared in lower case. A worker\n"
    "is a PORT on this machine, HOST:PORT or [IPv6]:PORT; one run may mix them.\n"
    "With --key, WORKER=FILE gives that worker's public key file.\n"
    "\n"
    "Options (before the file name):\n"
    "  --chunk-size N     bytes of text per request (default 20; 1048576 with\n"
    "                     --stream); a longer word or entry is never cut, so a\n"
    "                     request may carry more\n"
    "  --timeout SECONDS  how long one request waits for its reply (default 10;\n"
    "                     0: no limit while the worker is there). Whatever the\n"
    "                     timeout, a worker that drops the connection fails the\n"
    "                     request at once, one that stops answering heartbeats\n"
    "                     within about 4 seconds, and a port where no connection\n"
    "                     is made within 5 seconds fails it then\n"
    "  --retries N        further attempts of a failed request, each on the next\n"
    "                     worker in turn (default 3). A worker that failed is set\n"
    "                     aside for 1 second, then 2, and probed with one request\n"
    "                     after each; an answer gives it work again, and 3\n"
    "                     failures in a row drop it for the run. Every worker\n"
    "                     still gets its shutdown request, which waits at most 2\n"
    "                     seconds for its reply\n"
    "  --jobs N           most requests in flight at once (default: 64 for chunks\n"
    "                     up to 16 KiB; for larger ones about 1 MiB in flight;\n"
    "                     never fewer than two per worker port); fewer when the\n"
    "                     open-file limit (ulimit -n, raised to its hard limit\n"
    "                     first) cannot hold a connection from each to every\n"
    "                     port, which is said on standard error\n"
    "  --key FILE         talk encrypted (CURVE) to every worker, as the secret\n"
    "                     key in FILE (only its owner may read it); the workers\n"
    "                     must allow its public key. Each worker needs its own\n"
    "                     public key: WORKER=FILE, or --server-key\n"
    "  --server-key FILE  the public key of every worker not given one with\n"
    "                     WORKER=FILE (workers may share a key pair). A worker\n"
    "                     whose handshake fails (another key, our key not\n"
    "                     allowed, unencrypted) is said so and gets no work\n"
    "  --stream           read the file a block (--chunk-size bytes) at a time and\n"
    "                     overlap the steps: reduce requests go out as map\n"
    "                     replies fill a window, and their counts are summed as\n"
    "                     they come, so memory stays small whatever the input's\n"
    "                     size. The MAP: and REDUCE: dumps are not printed. A\n"
    "                     file named - is standard input, which always streams\n"
    "  --top N            print only the N most frequent rows after the header, in\n"
    "                     the table's own order (ties at the cut in byte order)\n"
    "  --stats            after the table, print on standard error what the run\n"
    "                     did: bytes read, words, distinct words, requests and\n"
    "                     bytes per worker, failed attempts, seconds per step,\n"
    "                     peak memory and MB/s, one line each\n"
    "  --progress         one progress line on standard error: the step, bytes done\n"
    "                     of the total, MB/s, time left, workers answering and set\n"
    "                     aside, failed attempts; rewritten in place on a\n"
    "                     terminal and cleared at the end, a plain line a second\n"
    "                     elsewhere (default: on a terminal, with --quiet)\n"
    "  --no-progress      no progress line\n"
    "  --quiet            no progress lines ([THREAD] lines, the MAP: and REDUCE:\n"
    "                     dumps); failure reports and the table still appear\n"
    "  --help             show this help and exit\n"
    "  --version          show the version and exit\n"
    "\n"
    "Exit status: 0 when every chunk was counted and the table printed; 1 on a\n"
    "usage error, an unreadable file, too few open files or too little memory\n"
    "to start, or when a chunk got no good reply from any worker (then no table\n"
    "is printed). Every worker is sent its shutdown request either way, once\n"
    "the input could be read. SIGINT or SIGTERM ends foreman at once, without\n"
    "shutting the workers down (a table being written is left incomplete, and\n"
    "said so).\n";

[[noreturn]] void bad_option(const char *what, const char *value) {
    std::fprintf(stderr, "foreman: invalid %s '%s' (see --help)\n", what, value);
    std::exit(1);
}

// Decimal digits alone, from least to most.
long whole_number(const char *what, const char *text, long least, long most) {
    std::optional<uint64_t> n = command_line::whole(text, uint64_t(least), uint64_t(most));
    if (!n) bad_option(what, text);
    return long(*n);
}

// Decimal digits, and a fraction after a point if need be.
int timeout_ms(const char *text) {
    std::optional<double> seconds = command_line::seconds(text, INT_MAX / 1000.0);
    if (!seconds) bad_option("timeout", text);
    double s = *seconds;
    if (s == 0) return -1;
    return std::max(1, static_cast<int>(std::lround(s * 1000)));
}

[[noreturn]] void key_error(const std::string &error) {
    std::fprintf(stderr, "foreman: %s\n", error.c_str());
    std::exit(1);
}

void dump(const char *title, std::string_view text) { progress_bytes(title, text, "\n"); }

// The seconds each step of a run took, for --stats.
class steps {
public:
    using clock = std::chrono::steady_clock;
    // The step that ends now (or at until) began where the last one ended.
    void mark(const char *name, clock::time_point until = clock::now()) {
        try {
            names_.reserve(names_.size() + 1);
            seconds_.reserve(names_.size() + 1);
        } catch (const std::bad_alloc &) {
            return;  // a figure short in --stats; the run goes on
        }
        names_.push_back(name);
        seconds_.push_back(std::chrono::duration<double>(until - last_).count());
        last_ = until;
    }
    double total() const { return std::chrono::duration<double>(last_ - start_).count(); }
    std::vector<const char *> names_;
    std::vector<double> seconds_;

private:
    clock::time_point start_ = clock::now();
    clock::time_point last_ = start_;
};

// The progress line. On a terminal (TERM not "dumb") it is one line on
// standard error, rewritten in place at most ten times a second, cut to the
// terminal's width so that it never wraps, and cleared at the end, as
// ninja's status line is; elsewhere (when asked for) a plain line a second.
class progress_line {
public:
    progress_line(const run_stats &stats, const port_ring &ring) : stats_(stats), ring_(ring) {}
    ~progress_line() { stop(); }
    static bool smart_terminal() {
        const char *term = std::getenv("TERM");
        return isatty(STDERR_FILENO) && term && std::strcmp(term, "dumb") != 0;
    }
    // Call clear_before_writes() first on a smart terminal.
    bool start() {
        smart_ = smart_terminal();
        try {
            thread_ = std::thread([this] { run(); });
        } catch (const std::exception &) {  // no thread, or no memory for one
            return false;  // no progress line, the count goes on
        }
        return true;
    }
    void stop() {
        if (!thread_.joinable()) return;
        {
            std::lock_guard<std::mutex> lock(m_);
            stopping_ = true;
        }
        cv_.notify_all();
        thread_.join();
        flockfile(stderr);
        if (diag_detail::status_line_drawn.exchange(false)) write_all(STDERR_FILENO, diag_detail::CLEAR_LINE);
        funlockfile(stderr);
    }

private:
    void run() {
        using clock = std::chrono::steady_clock;
        std::unique_lock<std::mutex> lock(m_);
        for (;;) {
            auto every = smart_ ? std::chrono::milliseconds(100) : std::chrono::milliseconds(1000);
            if (cv_.wait_for(lock, every, [this] { return stopping_; })) return;
            clock::time_point began{clock::duration(stats_.step_began.load())};
            draw(stats_.step.load(), std::chrono::duration<double>(clock::now() - began).count());
        }
    }
    void draw(const char *name, double seconds) {
        uint64_t total = stats_.step_total.load();
        uint64_t done = stats_.step_done.load();
        if (total && done > total) done = total;
        char line[512];
        int n;
        double rate = seconds > 0 ? double(done) / seconds / 1e6 : 0;
        if (total) {
            n = std::snprintf(line, sizeof line, "%s %.1f/%.1f MB (%.0f%%), %.1f MB/s", name, done / 1e6, total / 1e6,
                              100.0 * double(done) / double(total), rate);
            if (rate > 0 && done < total) {
                n += std::snprintf(line + n, sizeof line - size_t(n), ", %.0f s left",
                                   double(total - done) / 1e6 / rate + 0.5);
            }
        } else {
            n = std::snprintf(line, sizeof line, "%s %.1f MB, %.1f MB/s", name, done / 1e6, rate);
        }
        size_t set_aside = 0;
        size_t dropped = 0;
        ring_.health_counts(set_aside, dropped);
        size_t answering = ring_.worker_count() - set_aside - dropped;
        n += std::snprintf(line + n, sizeof line - size_t(n), "; workers: %zu answering, %zu set aside", answering,
                           set_aside);
        if (dropped) n += std::snprintf(line + n, sizeof line - size_t(n), ", %zu dropped", dropped);
        std::snprintf(line + n, sizeof line - size_t(n), "; %llu failed attempts",
                      (unsigned long long)stats_.failed_attempts.load());
        if (!smart_) {
            std::fprintf(stderr, "%s\n", line);
            return;
        }
        winsize ws{};
        size_t width = ioctl(STDERR_FILENO, TIOCGWINSZ, &ws) == 0 && ws.ws_col > 1 ? ws.ws_col - 1 : 79;
        line[std::min(width, std::strlen(line))] = 0;
        // Under the stream's lock, so that no report lands inside the line;
        // told drawn first, so that a stop signal's note clears it too.
        flockfile(stderr);
        diag_detail::status_line_drawn = true;
        write_all(STDERR_FILENO, diag_detail::CLEAR_LINE);
        write_all(STDERR_FILENO, line);
        funlockfile(stderr);
    }

public:
    // Every report and line of the program's (and libzmq's) goes through
    // stderr: made a stream that clears the line, while it is drawn,
    // before it writes, as ninja does; the line is drawn again at its next
    // tick. Once, before libzmq's threads start (they may write to
    // stderr), and for the rest of the process: once the line is gone it
    // writes straight through.
    static void clear_before_writes() {
        cookie_io_functions_t io{};
        io.write = [](void *, const char *buf, size_t size) -> ssize_t {
            if (diag_detail::status_line_drawn.exchange(false)) write_all(STDERR_FILENO, diag_detail::CLEAR_LINE);
            return write_all(STDERR_FILENO, std::string_view(buf, size)) ? ssize_t(size) : -1;
        };
        FILE *clearing = fopencookie(nullptr, "w", io);
        if (!clearing) return;
        setvbuf(clearing, nullptr, _IONBF, 0);
        stderr = clearing;
    }

private:
    const run_stats &stats_;
    const port_ring &ring_;
    bool smart_ = false;
    std::mutex m_;
    std::condition_variable cv_;
    bool stopping_ = false;
    std::thread thread_;
};

// This process's peak resident size, from its own address space: the
// rusage figure keeps that of the process it was started from.
long peak_resident_kib() {
    FILE *f = std::fopen("/proc/self/status", "r");
    if (!f) return 0;
    char line[256];
    long kib = 0;
    while (std::fgets(line, sizeof line, f)) {
        if (std::strncmp(line, "VmHWM:", 6) == 0) kib = std::atol(line + 6);
    }
    std::fclose(f);
    return kib;
}

void print_stats(const run_stats &stats, const port_ring &ring, const count_table &counted, const steps &timing) {
    uint64_t bytes = stats.bytes_read;
    std::fprintf(stderr, "stats: bytes read %llu\n", (unsigned long long)bytes);
    std::fprintf(stderr, "stats: words %llu\n", (unsigned long long)counted.words());
    std::fprintf(stderr, "stats: distinct words %zu\n", counted.distinct());
    for (size_t i = 0; i < ring.size(); ++i) {
        std::fprintf(stderr, "stats: worker %s: %llu requests, %llu bytes\n", ring.worker(i).name.c_str(),
                     (unsigned long long)stats.chunks[i].load(), (unsigned long long)stats.bytes[i].load());
    }
    std::fprintf(stderr, "stats: failed attempts %llu\n", (unsigned long long)stats.failed_attempts.load());
    for (size_t i = 0; i < timing.names_.size(); ++i) {
        std::fprintf(stderr, "stats: seconds %s %.3f\n", timing.names_[i], timing.seconds_[i]);
    }
    std::fprintf(stderr, "stats: peak memory %.1f MB\n", double(peak_resident_kib()) / 1024);
    double total = timing.total();
    std::fprintf(stderr, "stats: seconds in all %.3f, %.1f MB/s\n", total, total > 0 ? double(bytes) / total / 1e6 : 0.0);
}

}  // namespace

int main(int argc, char **argv) try {
    // Before any descriptor is opened: see command_line.h.
    if (!command_line::standard_descriptors()) return 1;
    stop_on_signals("foreman: stopped by a signal; no table printed\n");
    settings opts;
    static const option long_options[] = {
        {"chunk-size", required_argument, nullptr, 'c'}, {"timeout", required_argument, nullptr, 't'},
        {"retries", required_argument, nullptr, 'r'},    {"jobs", required_argument, nullptr, 'j'},
        {"quiet", no_argument, nullptr, 'q'},            {"help", no_argument, nullptr, 'h'},
        {"version", no_argument, nullptr, 'V'},          {"key", required_argument, nullptr, 'k'},
        {"server-key", required_argument, nullptr, 's'}, {"stream", no_argument, nullptr, 'S'},
        {"stats", no_argument, nullptr, 'T'},            {"top", required_argument, nullptr, 'n'},        {"progress", no_argument, nullptr, 'p'},
        {"no-progress", no_argument, nullptr, 'P'},
        {nullptr, 0, nullptr, 0},
    };
    const char *key_file = nullptr;
    const char *server_key_file = nullptr;
    bool streaming = false;
    bool want_stats = false;
    bool chunk_given = false;
    size_t top = SIZE_MAX;  // rows of the table to print
    int show_progress = -1;  // -1: on a terminal, with --quiet
    // "+": options end at the first argument that is not one (the file name).
    for (int c; (c = getopt_long(argc, argv, "+", long_options, nullptr)) != -1;) {
        switch (c) {
        case 'c':
            opts.chunk_size = size_t(whole_number("chunk size", optarg, 1, LONG_MAX));
            chunk_given = true;
            break;
        case 't': opts.timeout_ms = timeout_ms(optarg); break;
        case 'r': opts.retries = int(whole_number("retry count", optarg, 0, 1000)); break;
        case 'j': opts.jobs = size_t(whole_number("job count", optarg, 1, 4096)); break;
        case 'q': quiet_mode() = true; break;
        case 'h': std::fputs(HELP, stdout); return 0;
        case 'V': std::puts("foreman " WORDCOUNT_VERSION); return 0;
        case 'k': key_file = optarg; break;
        case 's': server_key_file = optarg; break;
        case 'S': streaming = true; break;
        case 'T': want_stats = true; break;
        case 'n': top = size_t(whole_number("row count", optarg, 1, LONG_MAX)); break;
        case 'p': show_progress = 1; break;
        case 'P': show_progress = 0; break;
        default: std::fputs("foreman: see --help\n", stderr); return 1;
        }
    }
    if (argc - optind < 2) {
        std::fprintf(stderr, "Usage: %s <file.txt> <worker port 1> <worker port 2> ... <worker port n>", argv[0]);
        return 1;
    }
    const char *file_name = argv[optind];
    std::optional<security::keypair> own_key;
    security::key_text shared_server_key;
    std::string error;
    if (key_file && !security::read_secret(key_file, own_key.emplace(), error)) key_error(error);
    if (server_key_file && !security::read_public(server_key_file, shared_server_key, error)) key_error(error);
    std::vector<address::worker> ports;
    for (int i = optind + 1; i < argc; ++i) {
        std::string_view arg = argv[i];
        // WORKER=FILE: that worker's own public key.
        size_t eq = arg.find('=');
        std::string name(arg.substr(0, eq));
        address::worker w;
        if (name.find(':') != std::string::npos) {
            if (!address::parse_remote(name, w)) {
                std::fprintf(stderr, "foreman: '%s' is not a worker address (PORT, HOST:PORT or [IPv6]:PORT)\n",
                             name.c_str());
                return 1;
            }
        } else {
            int port = command_line::port(name);
            if (port == 0) {
                std::fprintf(stderr, "foreman: '%s' is not a worker port (1-65535)\n", name.c_str());
                return 1;
            }
            w = address::local(port);
        }
        if (eq != std::string_view::npos) {
            if (!security::read_public(std::string(arg.substr(eq + 1)), w.server_key, error)) key_error(error);
        } else {
            w.server_key = shared_server_key;
        }
        if (!own_key && !w.server_key.empty()) {
            std::fputs("foreman: a worker's public key needs --key, this client's own secret key (see --help)\n",
                       stderr);
            return 1;
        }
        if (own_key && w.server_key.empty()) {
            std::fprintf(stderr,
                         "foreman: no public key for %s: give --server-key FILE, or %s=FILE (see --help)\n",
                         w.name.c_str(), name.c_str());
            return 1;
        }
        ports.push_back(std::move(w));
    }
    // Standard input, a pipe or a FIFO can only be read as it comes.
    bool from_stdin = std::strcmp(file_name, "-") == 0;
    streaming |= from_stdin || names_a_stream(file_name);
    // Streaming reads a block per request: 20-byte reads would cost a
    // system call and a round trip for every few words.
    if (streaming && !chunk_given) opts.chunk_size = STREAM_BLOCK;
    if (opts.jobs == 0) opts.jobs = default_jobs(opts.chunk_size, ports.size());
    // Each request thread may hold a connection to every port: as many
    // threads as the open-file limit allows, and never an exhausted one.
    size_t limit = command_line::raise_descriptor_limit();
    size_t fit = jobs_that_fit(limit, ports.size());
    if (fit == 0) {
        std::fprintf(stderr, "foreman: %zu worker ports need more open files than the %zu allowed (ulimit -n)\n",
                     ports.size(), limit);
        return 1;
    }
    if (opts.jobs > fit) {
        std::fprintf(stderr, "foreman: %zu requests in flight at once, not %zu: %zu open files allowed (ulimit -n)\n",
                     fit, opts.jobs, limit);
        opts.jobs = fit;
    }
    FILE *input = nullptr;
    if (streaming && !from_stdin) {
        input = open_input(file_name);
        if (!input) {
            report("Failed to read file");
            report_named("foreman", file_name);
            return 1;
        }
    }
    port_ring ring(std::move(ports));
    run_stats stats(ring.size());
    crew c;
    c.key = std::move(own_key);
    if (show_progress < 0) show_progress = quiet_mode() && progress_line::smart_terminal();
    if (show_progress && progress_line::smart_terminal()) progress_line::clear_before_writes();
    fingerprint::run_key();  // drawn before any work, so that a failure comes first
    if (want_stats || show_progress) c.stats = &stats;
    if (!c.start(opts.jobs, ring)) return 1;
    progress_line line(stats, ring);
    if (show_progress) line.start();
    steps timing;

    size_t lost = 0;
    bool read_failed = false;
    bool shrank = false;  // the file became shorter while it was streamed
    count_table counted;
    if (streaming) {
        block_feed feed(input ? fileno(input) : STDIN_FILENO, opts.chunk_size);
        stats.begin("stream", feed.side_by_side() ? feed.size() : 0);
        lost = stream(opts, c, ring, feed, counted, read_failed);
        stats.bytes_read = feed.bytes_read();
        shrank = feed.shrank();
        if (input) std::fclose(input);
        timing.mark("stream (read, clean, map, reduce, sum)");
    } else {
        lost = map(opts, c, ring, file_name);
        if (want_stats) timing.mark("read and clean", stats.input_ready);
        timing.mark("map");
        text_buffer mapped = take_words_list();
        dump("MAP:\n", mapped.view());
        // Replies are folded as they come; their text is kept only to be shown.
        bool shown = !quiet_mode();
        reply_sink fold = [&](std::string_view reply) { return counted.fold(reply) && (!shown || append_words(reply)); };
        // Once a map chunk is lost the run has failed; reducing the rest is waste.
        if (lost == 0) lost = reduce(opts, c, ring, std::move(mapped), fold);
        mapped = text_buffer();
        dump("REDUCE:\n", take_words_list().view());
        timing.mark("reduce");
    }
    stats.begin("shutdown", 0);
    rip(opts, c, ring);
    // Ending libzmq's context takes tens of milliseconds: the table is
    // printed meanwhile.
    std::thread stopping;
    try {
        stopping = std::thread([&c] { c.stop(); });
    } catch (const std::exception &) {  // no thread, or no memory for one
        c.stop();
    }
    struct joiner {
        std::thread &t;
        ~joiner() {
            if (t.joinable()) t.join();
        }
    } stopped{stopping};
    line.stop();
    timing.mark("shutdown");
    ring.print_trouble(stderr);

    if (read_failed) {
        std::fprintf(stderr, "foreman: %s: %s; no table printed\n", from_stdin ? "standard input" : file_name,
                     shrank ? "became shorter while it was read (a changed input)" : "could not be read to its end");
        return 1;
    }
    if (lost > 0) {
        std::fprintf(stderr, "foreman: %zu chunk(s) got no good reply from any worker; no table printed\n", lost);
        return 1;
    }
    // Nothing counted (no words in the input): the table is its header.
    // A stop signal from here on says what of the table is out.
    bool ok = counted.print(stdout, top,
                            [] { set_signal_note("foreman: stopped by a signal; the table is incomplete\n"); });
    if (std::fflush(stdout) != 0) {
        report("foreman: failed to write the table");
        return 1;
    }
    set_signal_note("foreman: stopped by a signal after the table was printed\n");
    timing.mark("table");
    if (want_stats) print_stats(stats, ring, counted, timing);
    return ok ? 0 : 1;
} catch (const std::bad_alloc &) {
    // Only before any work: once it has begun, running out of memory fails
    // the run where it happens, and the workers are still shut down.
    errno = ENOMEM;
    report("foreman: out of memory");
    return 1;
}
