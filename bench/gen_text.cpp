// Writes SIZE bytes of text to standard output, the same bytes for the same
// arguments.
//   gen_text SIZE [SEED]          made-up words: a vocabulary of about 50,000
//                                 drawn with Zipf-like frequencies, mixed case,
//                                 punctuation, digits and line breaks
//   gen_text --prose SIZE FILE    real prose: the sentences of FILE in a
//                                 shuffled order, again and again
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

namespace {

// Generates repeatable text on standard output by one of two routes that main chooses from the
// arguments. prose splits a file after each period or semicolon and writes the pieces in shuffled
// passes; otherwise main builds words from syllables, draws them by weight and adds capitals and
// punctuation. Both routes clip their last write so that the output ends at the requested byte
// count, even inside a word. The order of draws from the generator shapes the output: adding or
// moving one changes the text that follows.
int prose(size_t size, const char *path) {
    FILE *f = std::fopen(path, "rb");
    if (!f) {
        std::perror(path);
        return 1;
    }
    std::string text;
    for (int c; (c = std::fgetc(f)) != EOF;) text += char(c);
    std::fclose(f);
    std::vector<std::string> sentences;
    for (size_t start = 0; start < text.size();) {
        size_t end = text.find_first_of(".;", start);
        // The delimiter stays with its sentence and a tail without one becomes the last piece: "a.
        // b; c" gives "a.", " b;" and " c".
        end = end == std::string::npos ? text.size() : end + 1;
        sentences.push_back(text.substr(start, end - start));
        start = end;
    }
    std::mt19937_64 rng(1);
    size_t written = 0;
    while (written < size) {
        // Each pass shuffles the previous order again with the same running generator, so the
        // passes differ from one another.
        std::shuffle(sentences.begin(), sentences.end(), rng);
        for (const std::string &s : sentences) {
            size_t n = std::min(s.size(), size - written);
            std::fwrite(s.data(), 1, n, stdout);
            written += n;
            if (written == size) break;
        }
    }
    return std::fflush(stdout) == 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char **argv) {
    if (argc == 4 && std::string(argv[1]) == "--prose") return prose(std::strtoull(argv[2], nullptr, 10), argv[3]);
    if (argc < 2) {
        std::fputs("usage: gen_text SIZE [SEED] | gen_text --prose SIZE FILE\n", stderr);
        return 1;
    }
    size_t size = std::strtoull(argv[1], nullptr, 10);
    std::mt19937_64 rng(argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 1);

    const char *syllables[] = {"a",  "ba", "ca", "de", "di", "el", "en", "er", "fa", "ge", "ha", "in", "ka",
                               "la", "li", "ma", "mo", "ne", "no", "or", "pa", "pe", "qu", "ra", "re", "ri",
                               "sa", "se", "so", "ta", "te", "th", "ti", "to", "un", "va", "ve", "wi", "yo", "zu"};
    constexpr size_t n_syllables = sizeof syllables / sizeof *syllables;
    std::vector<std::string> words;
    std::uniform_int_distribution<size_t> pick_syllable(0, n_syllables - 1);
    // Duplicates stay in the list: about a quarter of the entries have one syllable, and there are
    // just 40 of those. A repeated word is drawn with the sum of its entries' weights.
    while (words.size() < 50000) {
        std::string w;
        size_t parts = 1 + rng() % 4;
        for (size_t i = 0; i < parts; ++i) w += syllables[pick_syllable(rng)];
        words.push_back(w);
    }
    // Zipf-like: the word of rank r is drawn with weight 1 / (r + 1).
    std::vector<double> cumulative(words.size());
    double total = 0;
    // Running sums 1, 1.5, 1.833 and so on; they rise steadily, which the binary search below
    // depends on.
    for (size_t r = 0; r < words.size(); ++r) cumulative[r] = total += 1.0 / double(r + 1);
    std::uniform_real_distribution<double> uniform(0, total);

    std::string out;
    out.reserve(1 << 20);
    size_t written = 0;
    bool sentence_start = true;
    while (written < size) {
        // Takes the first entry whose running sum is at least the draw: a draw of 1.2 skips 1 and
        // lands on 1.5, index 1.
        size_t r = size_t(std::lower_bound(cumulative.begin(), cumulative.end(), uniform(rng)) - cumulative.begin());
        // The clamp keeps the index valid should the search return the end.
        std::string w = words[std::min(r, words.size() - 1)];
        unsigned style = rng() % 100;
        // Words hold only a to z at this point, so the fixed offset yields a capital.
        if (sentence_start || style < 10) w[0] = char(w[0] - 'a' + 'A');
        if (style == 99) for (char &c : w) c = char(c - 'a' + 'A');
        out += w;
        unsigned p = rng() % 100;
        sentence_start = p < 6;
        if (p < 6) out += ". ";
        else if (p < 14) out += ", ";
        else if (p < 15) out += "; ";
        else if (p < 16) out += " (" + std::to_string(rng() % 2000) + ") ";
        else if (p < 18) out += "\n";
        else if (p < 19) out += "-";
        else out += ' ';
        // Flushes at 1 MiB, or as soon as the buffer covers what is still owed; the min below then
        // drops any excess.
        if (out.size() >= (1 << 20) || written + out.size() >= size) {
            size_t n = std::min(out.size(), size - written);
            std::fwrite(out.data(), 1, n, stdout);
            written += n;
            out.clear();
        }
    }
    // Output is buffered, so a write error may first show up in this flush.
    return std::fflush(stdout) == 0 ? 0 : 1;
}
