#include "Platform/Files/ReadBuffer.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>

using namespace pelorin;

TEST(ReadBuffer, HoldsTheWholeFileAndOneByteMoreWithinItsFloorAndLimit) {
    constexpr std::size_t mebibyte = std::size_t{1} << 20;
    constexpr std::size_t floor = ReadBuffer::smallest;
    struct Case {
        std::int64_t expected;
        std::size_t limit;
        std::size_t size;
    };
    const Case cases[] = {
        {0, mebibyte, floor},                           // empty, or a size not known
        {-1, mebibyte, floor},                          // a size that makes no sense
        {100, mebibyte, floor},                         // small files share the floor
        {std::int64_t{floor}, mebibyte, floor + 1},     // the file and the read that finds its end
        {300'000, mebibyte, 300'001},
        {std::int64_t{mebibyte} - 1, mebibyte, mebibyte},
        {std::int64_t{mebibyte}, mebibyte, mebibyte},   // at the limit, read in pieces
        {std::numeric_limits<std::int64_t>::max(), mebibyte, mebibyte},
        {100, 4096, 4096},                              // a limit below the floor wins
        {100, 0, 1},                                    // and is at least one byte
    };
    for (const Case& c : cases) {
        ReadBuffer buffer(c.expected, c.limit);
        EXPECT_EQ(buffer.size(), c.size) << c.expected << " bytes, limit " << c.limit;
        EXPECT_EQ(buffer.span().size(), c.size);
        EXPECT_EQ(buffer.span().data(), buffer.data());
    }
}
