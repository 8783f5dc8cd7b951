// The worker's map and reduce on payloads of 1 to 8 MiB made of a Zipf-like
// vocabulary. Throughput should stay flat as the payload doubles.
//   build/bench/dyad_bench
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "tallyman.h"

namespace {

// Times tallyman::map and tallyman::reduce with Google Benchmark on synthetic text built from a
// fixed random seed. BM_Map feeds map the output of cleaned_text directly, while BM_Reduce gets
// text that tally_text has already passed through map, so reduce works on map's own reply format.
// Inputs are built before the timing loops, which leaves the call and the freeing of its reply to
// be measured. The caller owns each reply and releases it with std::free.
std::vector<std::string> vocabulary(size_t n, std::mt19937 &rng) {
    std::vector<std::string> words;
    std::uniform_int_distribution<int> letter('a', 'z');
    std::uniform_int_distribution<int> length(2, 10);
    for (size_t i = 0; i < n; ++i) {
        std::string w(static_cast<size_t>(length(rng)), 'a');
        for (char &c : w) c = static_cast<char>(letter(rng));
        words.push_back(w);
    }
    return words;
}

// Cleaned text of about size bytes, word ranks drawn with weight 1/rank.
std::string cleaned_text(size_t size) {
    std::mt19937 rng(42);
    std::vector<std::string> words = vocabulary(50000, rng);
    std::vector<double> weights(words.size());
    // Index 0 weighs 1, index 1 weighs 0.5 and index 9 weighs 0.1; discrete_distribution
    // normalizes them, so they need not add up to 1.
    for (size_t i = 0; i < weights.size(); ++i) weights[i] = 1.0 / double(i + 1);
    std::discrete_distribution<size_t> pick(weights.begin(), weights.end());
    std::string text;
    // The last word may overshoot: from size - 1 bytes, a space and 10 letters reach size + 10,
    // still within the reserve.
    text.reserve(size + 16);
    while (text.size() < size) {
        if (!text.empty()) text += ' ';
        text += words[pick(rng)];
    }
    return text;
}

std::string mapped(std::string_view text) {
    dyad *head = nullptr;
    dyad *tail = nullptr;
    char *reply = tallyman::map(text, &head, &tail);
    std::string s = reply;
    std::free(reply);
    return s;
}

// What foreman collects: map replies of 64 KiB chunks, one after another.
std::string tally_text(size_t size) {
    std::string text = cleaned_text(size * 2);
    std::string out;
    // Stops at whichever comes first, enough replies or the end of the text. Chunks are cut at
    // fixed offsets, so a word across an edge reaches map as two pieces.
    for (size_t off = 0; out.size() < size && off < text.size(); off += 65536) {
        out += mapped(std::string_view(text).substr(off, 65536));
    }
    return out;
}

void BM_Map(benchmark::State &state) {
    std::string text = cleaned_text(static_cast<size_t>(state.range(0)) << 20);
    for (auto _ : state) {
        dyad *head = nullptr;
        dyad *tail = nullptr;
        char *reply = tallyman::map(text, &head, &tail);
        benchmark::DoNotOptimize(reply);
        std::free(reply);
    }
    // Counts the real text length, which can run a few bytes past the nominal size.
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(text.size()));
}

void BM_Reduce(benchmark::State &state) {
    std::string text = tally_text(static_cast<size_t>(state.range(0)) << 20);
    for (auto _ : state) {
        char *reply = tallyman::reduce(text);
        benchmark::DoNotOptimize(reply);
        std::free(reply);
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(text.size()));
}

BENCHMARK(BM_Map)->Arg(1)->Arg(2)->Arg(4)->Arg(8)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Reduce)->Arg(1)->Arg(2)->Arg(4)->Arg(8)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
