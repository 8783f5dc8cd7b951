/*
 * Grows a buffer piece by piece beside a plain string, then halves and moves it, comparing
 * contents after each stage.
 */
#include "text_buffer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <utility>

namespace {

TEST(TextBuffer, KeepsItsTextWhileGrowingPastMallocAndShrinking) {
    for (size_t size : {size_t(1), size_t(65535), size_t(65537), size_t(5 << 20)}) {
        std::string expected;
        text_buffer b;
        for (size_t i = 0; expected.size() < size; ++i) {
            // Lengths cycle from 1000 to 1006 bytes, and the last piece is cut so the total lands
            // exactly on size.
            std::string piece(std::min<size_t>(1000 + i % 7, size - expected.size()), char('a' + i % 26));
            ASSERT_TRUE(b.append(piece));
            expected += piece;
        }
        EXPECT_TRUE(b.view() == expected) << size;
        // Size 1 halves to 0, so this also covers shrinking to empty.
        ASSERT_TRUE(b.resize(size / 2));
        EXPECT_TRUE(b.view() == expected.substr(0, size / 2)) << size;
        text_buffer moved = std::move(b);
        EXPECT_TRUE(b.empty());
        EXPECT_TRUE(moved.view() == expected.substr(0, size / 2)) << size;
    }
}

}  // namespace
