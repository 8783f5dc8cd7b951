// foreman's Unicode cleaner (--letters unicode) in one thread, on 1 MiB
// blocks of the files given (their first 64 MiB each), against the ASCII
// cleaner on the same bytes, in place and as streaming runs it; out_per_in
// is what goes to the workers per input byte. map-unicode and map-ascii
// time the worker's map of what it is sent in either mode.
//   build/bench/unicode_bench FILE...
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "foreman_feed.h"
#include "foreman_unicode.h"
#include "tallyman.h"

namespace {

constexpr size_t BLOCK = 1 << 20;

std::string head_of(const char *path) {
    std::ifstream in(path, std::ios::binary);
    std::string text(64 << 20, '\0');
    in.read(text.data(), std::streamsize(text.size()));
    text.resize(size_t(in.gcount()));
    return text;
}

void unicode_clean(benchmark::State &state, const std::string &text) {
    std::string buf;
    size_t out = 0;
    for (auto _ : state) {
        out = 0;
        for (size_t at = 0; at < text.size(); at += BLOCK) {
            size_t length = 0;
            word_sum sums;
            unicode::clean(std::string_view(text).substr(at, BLOCK), buf, length, sums);
            benchmark::DoNotOptimize(buf.data());
            out += length;
        }
    }
    state.SetBytesProcessed(int64_t(state.iterations() * text.size()));
    state.counters["out_per_in"] = double(out) / double(std::max<size_t>(text.size(), 1));
}

void ascii_clean(benchmark::State &state, const std::string &text) {
    std::string copy;
    size_t out = 0;
    for (auto _ : state) {
        state.PauseTiming();
        copy = text;
        state.ResumeTiming();
        out = 0;
        for (size_t at = 0; at < copy.size(); at += BLOCK) {
            out += clean_text(copy.data() + at, std::min(BLOCK, copy.size() - at));
        }
        benchmark::DoNotOptimize(copy.data());
    }
    state.SetBytesProcessed(int64_t(state.iterations() * text.size()));
    state.counters["out_per_in"] = double(out) / double(std::max<size_t>(text.size(), 1));
}

// The streaming cleaner as foreman runs it on a regular file: each 1 MiB
// block cleaned in pieces of block_feed::PIECE bytes into its request
// buffer, the words' fingerprints summed in the same pass. (The pieces are
// cut anywhere here: this times the cleaning; it counts nothing.)
void stream_clean(benchmark::State &state, const std::string &text) {
    std::string buf(BLOCK + (64 << 10), '\0');
    size_t out = 0;
    for (auto _ : state) {
        out = 0;
        for (size_t at = 0; at < text.size(); at += BLOCK) {
            word_sum sums;
            std::string_view block = std::string_view(text).substr(at, BLOCK);
            size_t n = 0;
            for (size_t p = 0; p < block.size(); p += block_feed::PIECE) {
                n += clean_into(block.substr(p, block_feed::PIECE), buf.data() + n, sums);
            }
            benchmark::DoNotOptimize(buf.data());
            benchmark::DoNotOptimize(sums);
            out += n;
        }
    }
    state.SetBytesProcessed(int64_t(state.iterations() * text.size()));
    state.counters["out_per_in"] = double(out) / double(std::max<size_t>(text.size(), 1));
}

// The worker's map of what the workers are sent: the text's spellings (or,
// with ascii, its ASCII words) in requests of about 1 MiB of input each,
// cut between words; bytes are the input's, so that the figures of both
// modes compare.
void worker_map(benchmark::State &state, const std::string &text, bool ascii) {
    std::string spelled;
    if (ascii) {
        spelled = text;
        spelled.resize(clean_text(spelled.data(), spelled.size()));
    } else {
        size_t length = 0;
        word_sum sums;
        unicode::clean(text, spelled, length, sums);
        spelled.resize(length);
    }
    size_t request = std::max<size_t>(1, spelled.size() / std::max<size_t>(1, text.size() / BLOCK));
    for (auto _ : state) {
        for (size_t at = 0; at < spelled.size();) {
            size_t end = std::min(spelled.size(), at + request);
            while (end < spelled.size() && spelled[end] != ' ') ++end;
            dyad *head = nullptr;
            dyad *tail = nullptr;
            char *reply = tallyman::map(std::string_view(spelled).substr(at, end - at), &head, &tail);
            benchmark::DoNotOptimize(reply);
            std::free(reply);
            at = end + 1;
        }
    }
    state.SetBytesProcessed(int64_t(state.iterations() * text.size()));
}

}  // namespace

int main(int argc, char **argv) {
    benchmark::Initialize(&argc, argv);
    if (argc < 2) {
        std::fprintf(stderr, "usage: unicode_bench [BENCHMARK OPTION]... FILE...\n");
        return 2;
    }
    static std::vector<std::string> texts;
    texts.reserve(size_t(argc));
    for (int i = 1; i < argc; ++i) {
        texts.push_back(head_of(argv[i]));
        std::string name = argv[i];
        name = name.substr(name.rfind('/') + 1);
        benchmark::RegisterBenchmark(("unicode/" + name).c_str(), unicode_clean, std::cref(texts.back()));
        benchmark::RegisterBenchmark(("ascii/" + name).c_str(), ascii_clean, std::cref(texts.back()));
        benchmark::RegisterBenchmark(("stream/" + name).c_str(), stream_clean, std::cref(texts.back()));
        benchmark::RegisterBenchmark(("map-unicode/" + name).c_str(), worker_map, std::cref(texts.back()), false);
        benchmark::RegisterBenchmark(("map-ascii/" + name).c_str(), worker_map, std::cref(texts.back()), true);
    }
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
}
