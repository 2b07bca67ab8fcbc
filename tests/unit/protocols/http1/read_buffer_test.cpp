#include "protocols/http1/read_buffer.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <string_view>

namespace {

using http1::ReadBuffer;

// Reads `bytes` into the buffer as a socket would, in one read.
void readInto(ReadBuffer& buffer, std::string_view bytes) {
    const std::span<char> room = buffer.room();
    ASSERT_GE(room.size(), bytes.size());
    std::memcpy(room.data(), bytes.data(), bytes.size());
    buffer.commit(bytes.size());
}

std::string held(ReadBuffer& buffer) {
    const std::span<char> bytes = buffer.bytes();
    return {bytes.data(), bytes.size()};
}

TEST(ReadBuffer, KeepsWhatIsNotConsumedAcrossGrowthAndMoves) {
    constexpr size_t kLeast = ReadBuffer::kLeastRead;
    ReadBuffer buffer;
    EXPECT_EQ(buffer.room().size(), kLeast);  // the first read makes the room
    readInto(buffer, std::string(kLeast, 'a'));
    // Full: the storage doubles, the bytes held stay.
    EXPECT_EQ(buffer.room().size(), kLeast);
    EXPECT_EQ(held(buffer), std::string(kLeast, 'a'));
    const char* const front = buffer.bytes().data();
    readInto(buffer, std::string(kLeast - 12, 'b'));
    buffer.consume(2 * kLeast - 16);
    EXPECT_EQ(held(buffer), "bbbb");
    // Twelve bytes are left at the back: what is held moves to the front instead.
    EXPECT_EQ(buffer.room().size(), 2 * kLeast - 4);
    EXPECT_EQ(buffer.bytes().data(), front);
    EXPECT_EQ(held(buffer), "bbbb");
}

TEST(ReadBuffer, StartsAtTheFrontOnceAllIsConsumed) {
    ReadBuffer buffer;
    readInto(buffer, "GET / HTTP/1.1\r\n\r\n");
    const char* const front = buffer.bytes().data();
    buffer.consume(buffer.size());
    EXPECT_EQ(buffer.size(), 0u);
    EXPECT_EQ(buffer.room().data(), front);
    EXPECT_EQ(buffer.room().size(), ReadBuffer::kLeastRead);
}

TEST(ReadBuffer, GivesARoomOfTheSizeAskedForUpToTheMostARead) {
    ReadBuffer buffer;
    EXPECT_EQ(buffer.room(ReadBuffer::kMostRead).size(), ReadBuffer::kMostRead);
    EXPECT_EQ(buffer.room(4 * ReadBuffer::kMostRead).size(), ReadBuffer::kMostRead);
}

}  // namespace
