// foreman: counts the words of a file with the tallyman workers listening
// on the given ports, and prints the table "word,frequency". This file
// holds the help, the options and the driver; the parts are foreman_*.
#include <getopt.h>
#include <malloc.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <optional>
#include <string>
#include <vector>

#include "address.h"
#include "command_line.h"
#include "diag.h"
#include "fingerprint.h"
#include "foreman_feed.h"
#include "foreman_phases.h"
#include "foreman_ring.h"
#include "foreman_status.h"
#include "foreman_stream.h"
#include "foreman_table.h"
#include "foreman_unicode.h"
#include "threads.h"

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
    "  or:  foreman [OPTION]... --input PATH... <worker 1> ... <worker n>\n"
    "  or:  foreman [OPTION]... --files0-from LIST <worker 1> ... <worker n>\n"
    "\n"
    "Counts the words of a file with tallyman workers already listening, and\n"
    "prints the CSV table \"word,frequency\", most frequent first, on standard\n"
    "output. Words are runs of ASCII letters, compared in lower case (or, with\n"
    "--letters unicode, of Unicode letters). A worker is a PORT on this\n"
    "machine, HOST:PORT or [IPv6]:PORT; one run may mix them.\n"
    "With --key, WORKER=FILE gives that worker's public key file.\n"
    "The file (or -) before the workers is counted as the bytes it holds: to\n"
    "unpack a compressed file or a tar archive, give it with --input.\n"
    "\n"
    "Options (before the file name):\n"
    "  --input PATH       count PATH too, as one more input of one table (may be\n"
    "                     repeated): a regular file, a FIFO, - (standard input,\n"
    "                     once at most) or a folder, whose files are counted\n"
    "                     one by one, walking its folders depth first in byte\n"
    "                     order of the names at each level. Inside a folder,\n"
    "                     hidden entries (names starting with '.'), symbolic\n"
    "                     links (never followed) and anything but regular files\n"
    "                     and folders are skipped; a PATH given that is a link\n"
    "                     is followed. A word never runs from one input into\n"
    "                     the next. An input compressed with gzip, bzip2, xz or\n"
    "                     zstd is unpacked, and a tar archive (compressed or\n"
    "                     not) counted member by member (its regular files,\n"
    "                     not unpacked again), told by their first bytes, not\n"
    "                     their names; several are unpacked side by side. A\n"
    "                     corrupt or cut-short one fails the run, naming the\n"
    "                     byte near which it went wrong. With --input or\n"
    "                     --files0-from the run always streams, and every\n"
    "                     operand is a worker\n"
    "  --files0-from LIST the inputs named in the file LIST, each name ended by a\n"
    "                     zero byte (find -print0); - reads the names from\n"
    "                     standard input, which then cannot be an input. An\n"
    "                     empty name is an error. The names count as --input\n"
    "                     PATHs, in the order given among them\n"
    "  --skip-unreadable  an input that cannot be opened is named on standard\n"
    "                     error and passed over, and the table of the others is\n"
    "                     printed, then how many were skipped (exit status 3).\n"
    "                     Without it, such an input fails the run. An input that\n"
    "                     fails once partly read fails the run either way\n"
    "  --letters KIND     what a word is made of: the 52 ASCII letters (ascii,\n"
    "                     the default), or Unicode letters and the marks after\n"
    "                     them (unicode: UTF-8 input; words compared by their\n"
    "                     full case folding in NFC, so Strasse and STRASSE are\n"
    "                     one word, as are a composed and a decomposed e-acute;\n"
    "                     invalid bytes separate words). Unicode words go to\n"
    "                     the workers spelled in ASCII letters, so any tallyman\n"
    "                     counts them; the run always streams\n"
    "  --backups          send a late request to a second worker too (the\n"
    "                     default): a request out four times as long as replies\n"
    "                     of its size usually take this run (and 50 ms at\n"
    "                     least) goes to an idle worker in good health as well;\n"
    "                     the first reply that passes the checks is used, and\n"
    "                     the other dropped, so that a slow worker does not hold\n"
    "                     up the end of the run. A worker whose replies come\n"
    "                     that late (or after a backup's) three times in a row\n"
    "                     is set aside for a while, as a failing one is\n"
    "  --no-backups       no backups\n"
    "  --chunk-size N     bytes of text per request (default 20; 1048576 when the\n"
    "                     run streams: with --stream, -, a named pipe, --input,\n"
    "                     --files0-from or --letters unicode); a longer word or\n"
    "                     entry is never cut, so a request may carry more\n"
    "  --timeout SECONDS  how long one request waits for its reply (default 10;\n"
    "                     0: no limit while the worker is there). Whatever the\n"
    "                     timeout, a worker that drops the connection fails the\n"
    "                     request at once, one that stops answering heartbeats\n"
    "                     within about 4 seconds, and a port where no connection\n"
    "                     is made within 5 seconds fails it then\n"
    "  --retries N        further attempts of a failed request, each on the next\n"
    "                     worker in turn that has replied since the failed one\n"
    "                     was sent, else that has replied at all, else the next\n"
    "                     in turn (default 3). A worker that failed is set\n"
    "                     aside for 1 second, then 2, and probed with one\n"
    "                     request after each; an answer gives it work again, and\n"
    "                     3 failures in a row drop it for the run. Every worker\n"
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
    "                     did: bytes read (of all inputs, as text), inputs\n"
    "                     counted, inputs unpacked and bytes in (as stored; with\n"
    "                     --input or --files0-from), words, distinct words,\n"
    "                     requests, bytes and bytes back per worker, failed\n"
    "                     attempts, seconds\n"
    "                     per step, peak memory and MB/s, one line each\n"
    "  --progress         one progress line on standard error: the step, bytes done\n"
    "                     of the total (with several inputs: inputs done of all,\n"
    "                     bytes in of their size and bytes out), MB/s, time\n"
    "                     left, workers answering and set aside, failed\n"
    "                     attempts; rewritten in place on a\n"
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
    "is printed); 3 when --skip-unreadable skipped an input and the table of\n"
    "the rest was printed. Every worker is sent its shutdown request either\n"
    "way, once the input could be read (with --input or --files0-from, even\n"
    "when one of the inputs could not; a LIST that cannot be read is refused\n"
    "before any work, as a usage error is). SIGINT or SIGTERM ends foreman at\n"
    "once, without shutting the workers down (a table being written is left\n"
    "incomplete, and said so).\n";

// takes, when given, says what the option takes.
[[noreturn]] void bad_option(const char *what, const char *value, const std::string &takes = "") {
    std::fprintf(stderr, "foreman: invalid %s '%s'%s%s (see --help)\n", what, value, takes.empty() ? "" : ": ",
                 takes.c_str());
    std::exit(1);
}

// Decimal digits alone, from least to most.
long whole_number(const char *what, const char *text, long least, long most) {
    std::optional<uint64_t> n = command_line::whole(text, uint64_t(least), uint64_t(most));
    if (!n) {
        bad_option(what, text,
                   "a whole number from " + std::to_string(least) +
                       (most == LONG_MAX ? std::string(" up") : " to " + std::to_string(most)));
    }
    return long(*n);
}

// Decimal digits, and a fraction after a point if need be.
int timeout_ms(const char *text) {
    std::optional<double> seconds = command_line::seconds(text, INT_MAX / 1000.0);
    if (!seconds) bad_option("timeout", text, "seconds from 0 to " + std::to_string(INT_MAX / 1000) + ", in decimal");
    double s = *seconds;
    if (s == 0) return -1;
    return std::max(1, static_cast<int>(std::lround(s * 1000)));
}

// What the command line asks for.
struct command {
    settings opts;
    const char *file_name = nullptr;
    bool from_stdin = false;
    bool streaming = false;
    bool want_stats = false;
    size_t top = SIZE_MAX;   // rows of the table to print
    int show_progress = -1;  // -1: on a terminal, with --quiet
    std::optional<security::keypair> key;  // this client's own; none: unencrypted
    std::vector<address::worker> workers;
    // --input and --files0-from: the inputs, in the order given.
    bool many_inputs = false;
    bool skip_unreadable = false;
    std::vector<std::string> inputs;
};

// Reads the command line into cmd: -1 to go on, else the status to exit with.
int read_command_line(int argc, char **argv, command &cmd) {
    static const option long_options[] = {
        {"chunk-size", required_argument, nullptr, 'c'}, {"timeout", required_argument, nullptr, 't'},
        {"retries", required_argument, nullptr, 'r'},    {"jobs", required_argument, nullptr, 'j'},
        {"quiet", no_argument, nullptr, 'q'},            {"help", no_argument, nullptr, 'h'},
        {"version", no_argument, nullptr, 'V'},          {"key", required_argument, nullptr, 'k'},
        {"server-key", required_argument, nullptr, 's'}, {"stream", no_argument, nullptr, 'S'},
        {"stats", no_argument, nullptr, 'T'},            {"top", required_argument, nullptr, 'n'},
        {"progress", no_argument, nullptr, 'p'},         {"no-progress", no_argument, nullptr, 'P'},
        {"input", required_argument, nullptr, 'i'},      {"files0-from", required_argument, nullptr, 'f'},
        {"skip-unreadable", no_argument, nullptr, 'u'},  {"letters", required_argument, nullptr, 'L'},
        {"no-backups", no_argument, nullptr, 'B'},       {"backups", no_argument, nullptr, 'b'},
        {nullptr, 0, nullptr, 0},
    };
    settings &opts = cmd.opts;
    const char *key_file = nullptr;
    const char *server_key_file = nullptr;
    bool chunk_given = false;
    bool names_from_stdin = false;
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
        case 'h': return command_line::print("foreman", HELP);
        case 'V': return command_line::print("foreman", "foreman " WORDCOUNT_VERSION "\n");
        case 'k': key_file = optarg; break;
        case 's': server_key_file = optarg; break;
        case 'S': cmd.streaming = true; break;
        case 'T': cmd.want_stats = true; break;
        case 'n': cmd.top = size_t(whole_number("row count", optarg, 1, LONG_MAX)); break;
        case 'p': cmd.show_progress = 1; break;
        case 'P': cmd.show_progress = 0; break;
        case 'i':
            cmd.many_inputs = true;
            cmd.inputs.push_back(optarg);
            break;
        case 'f':
            cmd.many_inputs = true;
            names_from_stdin |= std::strcmp(optarg, "-") == 0;
            if (!read_input_list(optarg, cmd.inputs)) return 1;
            break;
        case 'u': cmd.skip_unreadable = true; break;
        case 'B': opts.backups = false; break;
        case 'b': opts.backups = true; break;
        case 'L':
            if (std::strcmp(optarg, "unicode") == 0) {
                opts.unicode = true;
            } else if (std::strcmp(optarg, "ascii") == 0) {
                opts.unicode = false;
            } else {
                bad_option("letters (ascii or unicode)", optarg);
            }
            break;
        default: std::fputs("foreman: see --help\n", stderr); return 1;
        }
    }
    if (cmd.many_inputs) {
        size_t stdin_inputs = size_t(std::count(cmd.inputs.begin(), cmd.inputs.end(), "-"));
        if (names_from_stdin && stdin_inputs > 0) {
            std::fputs("foreman: --files0-from - reads the names from standard input, so - cannot be an input\n",
                       stderr);
            return 1;
        }
        if (stdin_inputs > 1) {
            std::fputs("foreman: - (standard input) may be an input once only\n", stderr);
            return 1;
        }
        if (optind == argc) {
            std::fputs("foreman: no worker given (with --input or --files0-from, every operand is a worker; see "
                       "--help)\n",
                       stderr);
            return 1;
        }
        // The first worker is argv[optind]: there is no file operand.
        cmd.streaming = true;
        --optind;
    } else if (argc - optind < 2) {
        std::fprintf(stderr, "Usage: %s <file.txt> <worker port 1> <worker port 2> ... <worker port n>", argv[0]);
        return 1;
    } else {
        cmd.file_name = argv[optind];
    }
    security::key_text shared_server_key;
    std::string error;
    // An error names the option its file came from.
    auto from = [&](const char *option) {
        error = std::string(option) + " " + error;
        return false;
    };
    bool keys_read = (!key_file || security::read_secret(key_file, cmd.key.emplace(), error) || from("--key")) &&
                     (!server_key_file || security::read_public(server_key_file, shared_server_key, error) ||
                      from("--server-key"));
    for (int i = optind + 1; keys_read && i < argc; ++i) {
        address::worker w;
        if (!address::parse_worker_argument(argv[i], shared_server_key, cmd.key.has_value(), w, error)) {
            // An input given as an operand, or an option after the operands.
            if (argv[i][0] == '-' && argv[i][1] != '\0') {
                error += "; options go before the file and the workers";
            } else if (cmd.many_inputs && error.find("is not a worker") != std::string::npos) {
                error += "; with --input or --files0-from every operand is a worker";
            }
            break;
        }
        cmd.workers.push_back(std::move(w));
    }
    if (!error.empty()) {
        std::fprintf(stderr, "foreman: %s\n", error.c_str());
        return 1;
    }
    // Standard input, a pipe or a FIFO can only be read as it comes; the
    // phases read ASCII words only.
    if (cmd.file_name) {
        cmd.from_stdin = std::strcmp(cmd.file_name, "-") == 0;
        cmd.streaming |= cmd.from_stdin || names_a_stream(cmd.file_name) || opts.unicode;
    }
    // Streaming reads a block per request: 20-byte reads would cost a
    // system call and a round trip for every few words.
    if (cmd.streaming && !chunk_given) opts.chunk_size = STREAM_BLOCK;
    if (opts.jobs == 0) opts.jobs = default_jobs(opts.chunk_size, cmd.workers.size());
    if (cmd.show_progress < 0) cmd.show_progress = quiet_mode() && progress_line::smart_terminal();
    return -1;
}

// Each request thread may hold a connection to every worker: as many
// threads as the open-file limit allows, and never an exhausted one. False
// (said) when not even one fits.
bool fit_jobs(settings &opts, size_t workers) {
    size_t limit = command_line::raise_descriptor_limit();
    size_t fit = jobs_that_fit(limit, workers);
    if (fit == 0 && limit >= files_for_one_job(workers)) {
        std::fprintf(stderr, "foreman: %zu worker ports are more than one libzmq context has sockets for, with room to make "
                             "their connections again\n", workers);
        return false;
    }
    if (fit == 0) {
        std::fprintf(stderr, "foreman: %zu worker port(s) need more open files than the %zu allowed (ulimit -n): %zu for "
                             "one request in flight\n",
                     workers, limit, files_for_one_job(workers));
        return false;
    }
    if (opts.jobs > fit) {
        std::fprintf(stderr, "foreman: %zu requests in flight at once, not %zu: %zu open files allowed (ulimit -n)\n",
                     fit, opts.jobs, limit);
        opts.jobs = fit;
    }
    return true;
}

void dump(const char *title, std::string_view text) { progress_bytes(title, text, "\n"); }

// How a count went.
struct outcome {
    size_t lost = 0;           // chunks that got no good reply
    bool read_failed = false;  // the input could not be read to its end
    bool shrank = false;       // the file became shorter while it was streamed
    // Of several inputs: the one that failed the run, whether it failed to
    // open (and was said so), and how many were skipped.
    std::string failed_input;
    std::string why;  // what was wrong with its content (corrupt, cut short)
    bool open_failed = false;
    size_t skipped = 0;
};

outcome count_streamed(const command &cmd, messaging &m, FILE *input, count_table &counted, run_stats &stats,
                       steps &timing) {
    outcome o;
    block_feed feed(input ? fileno(input) : STDIN_FILENO, cmd.opts.chunk_size, false, cmd.opts.unicode);
    stats.begin("stream", feed.size());
    o.lost = foreman::stream(cmd.opts, m, feed, counted, o.read_failed);
    stats.bytes_read = feed.bytes_read();
    o.shrank = feed.shrank();
    timing.mark("stream (read, clean, map, reduce, sum)");
    return o;
}

outcome count_inputs(const command &cmd, messaging &m, input_feed &feed, count_table &counted, run_stats &stats,
                     steps &timing) {
    outcome o;
    stats.feed = &feed;
    stats.begin("stream", 0);  // the line tells the inputs' own progress
    o.lost = foreman::stream(cmd.opts, m, feed, counted, o.read_failed);
    stats.bytes_read = feed.bytes_read();
    stats.inputs = int64_t(feed.inputs());
    o.shrank = feed.shrank();
    o.failed_input = feed.failed();
    o.why = feed.why();
    o.open_failed = feed.open_failed();
    o.skipped = feed.skipped();
    timing.mark("stream (read, clean, map, reduce, sum)");
    return o;
}

outcome count_in_phases(const command &cmd, messaging &m, count_table &counted, const run_stats &stats,
                        steps &timing) {
    outcome o;
    o.lost = foreman::map(cmd.opts, m, cmd.file_name, o.read_failed);
    if (o.read_failed) return o;
    if (cmd.want_stats) timing.mark("read and clean", stats.input_ready);
    timing.mark("map");
    text_buffer mapped = take_words_list();
    dump("MAP:\n", mapped.view());
    // Once a map chunk is lost the run has failed; reducing the rest is waste.
    if (o.lost == 0) o.lost = foreman::reduce(cmd.opts, m, std::move(mapped), counted);
    mapped = text_buffer();
    dump("REDUCE:\n", take_words_list().view());
    timing.mark("reduce");
    return o;
}

// The end of a run whose workers have been shut down: why it failed, or
// the table (printed tells whether it went out). The exit status.
int finish(const command &cmd, const outcome &o, const count_table &counted, bool &printed) {
    printed = false;
    if (o.read_failed) {
        const char *name = cmd.many_inputs ? o.failed_input.c_str() : cmd.from_stdin ? "standard input" : cmd.file_name;
        std::fprintf(stderr, "foreman: %s: %s; no table printed\n", name,
                     o.open_failed    ? "could not be read"
                     : o.shrank       ? "became shorter while it was read (a changed input)"
                     : !o.why.empty() ? o.why.c_str()
                                      : "could not be read to its end");
        return 1;
    }
    if (o.lost > 0) {
        std::fprintf(stderr, "foreman: %zu chunk(s) got no good reply from any worker; no table printed\n", o.lost);
        return 1;
    }
    // Nothing counted (no words in the input): the table is its header.
    // A stop signal from here on says what of the table is out.
    bool ok = counted.print(
        stdout, cmd.top, [] { set_signal_note("foreman: stopped by a signal; the table is incomplete\n"); },
        cmd.opts.unicode ? unicode::unspell : nullptr);
    // A write that failed (print tells only memory it lacked) may have left
    // nothing for the flush to fail on: a table larger than stdio's buffer
    // goes to the descriptor as it is written.
    int write_errno = errno;
    bool write_failed = std::ferror(stdout);
    if (std::fflush(stdout) != 0 || write_failed) {
        if (write_failed) errno = write_errno;
        report("foreman: failed to write the table");
        return 1;
    }
    set_signal_note("foreman: stopped by a signal after the table was printed\n");
    printed = true;
    return !ok ? 1 : o.skipped > 0 ? 3 : 0;
}

}  // namespace

int main(int argc, char **argv) try {
    // Before any descriptor is opened: see command_line.h.
    if (!command_line::standard_descriptors()) return 1;
    // Replies arrive in memory libzmq takes from malloc, hundreds of KiB
    // each, freed once checked. glibc gives such blocks back to the system
    // and maps them afresh, and each fresh page is a fault under the lock
    // on the process's memory map that foreman's 30-odd threads share: its
    // writers (mapping, unmapping, growing a heap) then hold up libzmq's I/O
    // threads and the request threads alike. Kept for reuse instead, up to
    // 32 MiB free at a heap's top: a third fewer page faults in a 1 GB
    // count with 14 workers, with a peak 5 MB higher.
    mallopt(M_MMAP_THRESHOLD, 32 << 20);
    mallopt(M_TRIM_THRESHOLD, 32 << 20);
    stop_on_signals("foreman: stopped by a signal; no table printed\n");
    command cmd;
    if (int status = read_command_line(argc, argv, cmd); status >= 0) return status;
    if (!fit_jobs(cmd.opts, cmd.workers.size())) return 1;
    FILE *input = nullptr;  // a file to stream; the phases read theirs in map
    if (cmd.streaming && !cmd.many_inputs && !cmd.from_stdin && !(input = open_input(cmd.file_name))) {
        report_unreadable(cmd.file_name);
        return 1;
    }
    worker_ring ring(std::move(cmd.workers));
    run_stats stats(ring.size());
    messaging m;
    m.key = std::move(cmd.key);
    if (cmd.show_progress && progress_line::smart_terminal()) progress_line::clear_before_writes();
    fingerprint::run_key();  // drawn before any work, so that a failure comes first
    if (cmd.want_stats || cmd.show_progress) m.stats = &stats;
    if (!m.start(cmd.opts.jobs, ring)) return 1;
    // Made before the progress line, which reads it, and gone after it.
    std::optional<input_feed> feed;
    if (cmd.many_inputs) {
        feed.emplace(input_walk(cmd.inputs), cmd.opts.chunk_size, cmd.skip_unreadable, cmd.opts.unicode);
    }
    progress_line line(stats, ring);
    if (cmd.show_progress) line.start();
    steps timing;

    count_table counted;
    outcome o = cmd.many_inputs ? count_inputs(cmd, m, *feed, counted, stats, timing)
                : cmd.streaming ? count_streamed(cmd, m, input, counted, stats, timing)
                                : count_in_phases(cmd, m, counted, stats, timing);
    if (input) std::fclose(input);
    // The phases' input could not be read: nothing was sent, and no worker
    // is shut down.
    if (o.read_failed && !cmd.streaming) return 1;
    stats.begin("shutdown", 0);
    foreman::rip(cmd.opts, m);
    {
        // Ending libzmq's context takes tens of milliseconds: the table is
        // printed meanwhile.
        in_background stopping([&m] { m.stop(); });
        line.stop();
        timing.mark("shutdown");
        // With --quiet, a worker that was only slow is told with --stats.
        ring.print_trouble(stderr, quiet_mode() && !cmd.want_stats);
        bool printed = false;
        int status = finish(cmd, o, counted, printed);
        if (printed) timing.mark("table");
        if (printed && cmd.want_stats) print_stats(stats, ring, counted, timing);
        if (printed && o.skipped > 0) {
            std::fprintf(stderr, "foreman: %zu input(s) could not be read and were skipped\n", o.skipped);
        }
        return status;
    }
} catch (const std::bad_alloc &) {
    // Only before any work: once it has begun, running out of memory fails
    // the run where it happens, and the workers are still shut down.
    errno = ENOMEM;
    report("foreman: out of memory");
    return 1;
}
