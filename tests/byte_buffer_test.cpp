#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <utility>

#include "byte_buffer.hpp"

namespace {

// Grows from the heap into a mapping and through several remappings: every byte must survive.
TEST(ByteBufferTest, KeepsEveryByteAcrossGrowthAndMoves) {
    ByteBuffer buffer;
    std::string expected;
    for (int chunk = 0; expected.size() < (std::size_t{5} << 20); ++chunk) {
        const std::string piece(70'001, static_cast<char>('a' + chunk % 26));
        const std::span<char> room = buffer.prepare(piece.size());
        ASSERT_GE(room.size(), piece.size());
        std::memcpy(room.data(), piece.data(), piece.size());
        buffer.commit(piece.size());
        expected += piece;
    }
    ASSERT_EQ(buffer.view(), expected);

    ByteBuffer moved = std::move(buffer);
    EXPECT_EQ(moved.view(), expected);
    EXPECT_EQ(buffer.size(), 0U);  // NOLINT(bugprone-use-after-move): moved-from is empty
    ByteBuffer assigned;
    (void)assigned.prepare(10);
    assigned = std::move(moved);
    EXPECT_EQ(assigned.view(), expected);
}

}  // namespace
