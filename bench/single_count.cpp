// The single-process baseline: read the file, lower-case it, count the ASCII
// letter runs in a hash map, sort by count (highest first) then by byte
// order, and print the same table as foreman.
//   single_count FILE
#include <algorithm>
#include <cstdio>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

int main(int argc, char **argv) {
    if (argc != 2) {
        std::fputs("usage: single_count FILE\n", stderr);
        return 1;
    }
    FILE *f = std::fopen(argv[1], "rb");
    if (!f) {
        std::perror(argv[1]);
        return 1;
    }
    std::string text;
    char buf[1 << 16];
    for (size_t n; (n = std::fread(buf, 1, sizeof buf, f)) > 0;) text.append(buf, n);
    std::fclose(f);

    auto letter = [](unsigned char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
    for (char &c : text) {
        if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
    }
    std::unordered_map<std::string_view, unsigned long long> counts;
    for (size_t i = 0; i < text.size();) {
        if (!letter(text[i])) {
            ++i;
            continue;
        }
        size_t start = i;
        while (i < text.size() && letter(text[i])) ++i;
        ++counts[std::string_view(text).substr(start, i - start)];
    }
    std::vector<std::pair<std::string_view, unsigned long long>> rows(counts.begin(), counts.end());
    std::sort(rows.begin(), rows.end(), [](const auto &a, const auto &b) {
        return a.second != b.second ? a.second > b.second : a.first < b.first;
    });
    std::fputs("word,frequency\n", stdout);
    for (const auto &[word, n] : rows) std::printf("%.*s,%llu\n", int(word.size()), word.data(), n);
    return 0;
}
