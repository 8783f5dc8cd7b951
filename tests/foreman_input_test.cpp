#include "foreman_input.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

namespace {

TEST(SanitizeInput, KeepsLowerCaseWordsSeparatedBySingleSpaces) {
    struct Case {
        std::string text;
        std::string cleaned;
    } cases[] = {
        {"Hello, World!! 42 foo-bar.", "hello world foo bar"},
        {"  The  THE the ", "the the the"},
        {"", ""},
        {"42 !!\n", ""},
        {"caf\xc3\xa9 au lait", "caf au lait"},
        {std::string("abc\0def", 7), "abc def"},  // a zero byte is a non-letter like any other
        {"x", "x"},
    };
    for (const Case &c : cases) EXPECT_EQ(sanitize_input(c.text), c.cleaned) << c.text;
}

TEST(SanitizeInput, CleansLargeTextsInSlicesWithoutSplittingWords) {
    // Large enough to be cleaned in several slices side by side.
    std::mt19937 rng(3);
    std::string text;
    while (text.size() < (20u << 20)) {
        if (rng() % 7 == 0) text += std::string(1 + rng() % 40, char('A' + rng() % 26));  // long runs
        text += "Word"[rng() % 4];
        text += " ,.\n\0-9"[rng() % 8];
    }
    std::string expected;
    bool pending = false;
    for (char c : text) {
        bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
        if (!letter) {
            pending = true;
            continue;
        }
        if (pending && !expected.empty()) expected += ' ';
        pending = false;
        expected += char(c | 0x20);
    }
    EXPECT_TRUE(sanitize_input(text) == expected);
    // Left where each slice was cleaned, the pieces read as the same text.
    std::vector<text_piece> pieces;
    clean_in_pieces(text.data(), text.size(), pieces);
    EXPECT_GT(pieces.size(), 1u);
    std::string joined;
    for (const text_piece &p : pieces) {
        if (!joined.empty()) joined += ' ';
        joined.append(text, p.offset, p.length);
    }
    EXPECT_TRUE(joined == expected);
}

// The streaming cleaner writes what clean_text would, into another buffer,
// and sums the words as a map reply must account for them.
TEST(CleanInto, CleansAsInPlaceAndSumsTheWords) {
    std::mt19937 rng(21);
    std::vector<std::string> texts{"", "x", "Hello, World!! 42", std::string("abc\0DEF ", 9), " !! ",
                                   "Abcdefghijklmnopqrstuvwxyz"};
    for (int i = 0; i < 300; ++i) {
        std::string t;
        static const char bytes[] = "aBz .,\n\xe9-7Q";
        for (size_t n = rng() % 400; n > 0; --n) t += bytes[rng() % (sizeof bytes - 1)];
        if (rng() % 3 == 0) t += std::string(1 + rng() % 30, 'K');
        texts.push_back(t);
    }
    for (const std::string &t : texts) {
        // Exactly the input's size, so a checked build catches any read past it.
        std::vector<char> raw(t.begin(), t.end());
        std::vector<char> out(t.size() + 8);
        word_sum sums;
        size_t n = clean_into(std::string_view(raw.data(), raw.size()), out.data(), sums);
        std::string cleaned = sanitize_input(t);
        ASSERT_EQ(std::string(out.data(), n), cleaned) << t;
        word_sum expected = words_of(cleaned);
        EXPECT_EQ(sums.words, expected.words) << t;
        EXPECT_EQ(sums.sum, expected.sum) << t;
    }
}

}  // namespace
