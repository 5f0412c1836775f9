// The buffer contract on both sides of the size where plain builds switch to mappings:
// zeroed_bytes gives zeros, both give exactly the bytes asked for, and under AddressSanitizer
// a write just past the end of any buffer, large ones included, is reported.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <vector>

#include "effects/byte_buffer.hpp"

#if defined(__SANITIZE_ADDRESS__)
#define MORVEX_TEST_UNDER_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define MORVEX_TEST_UNDER_ASAN 1
#endif
#endif

namespace morvex {
namespace {

const std::vector<std::size_t> kSizes = {1,
                                         4095,
                                         kMappedBufferBytes - 1,
                                         kMappedBufferBytes,
                                         kMappedBufferBytes + 1,
                                         kMappedBufferBytes + kHugePageBytes + 3};

TEST(ByteBuffer, ZeroedBytesAreZerosOfTheSizeAskedFor) {
    for (const std::size_t size : kSizes) {
        SCOPED_TRACE(size);
        // A dirtied buffer of the same size first, so that reused memory would show.
        {
            ByteBuffer dirty = uninitialised_bytes(size);
            std::fill(dirty.data(), dirty.data() + size, std::uint8_t{0xA5});
        }
        const ByteBuffer buffer = zeroed_bytes(size);
        ASSERT_EQ(buffer.size, size);
        ASSERT_NE(buffer.data(), nullptr);
        EXPECT_TRUE(std::all_of(buffer.data(), buffer.data() + size,
                                [](std::uint8_t b) { return b == 0; }));
    }
    EXPECT_EQ(zeroed_bytes(0).size, 0u);
}

TEST(ByteBuffer, EveryByteOfAnUninitialisedBufferCanBeWrittenAndReadBack) {
    for (const std::size_t size : kSizes) {
        SCOPED_TRACE(size);
        ByteBuffer buffer = uninitialised_bytes(size);
        ASSERT_EQ(buffer.size, size);
        for (std::size_t i = 0; i < size; ++i) buffer.data()[i] = static_cast<std::uint8_t>(i * 7);
        std::size_t wrong = 0;
        for (std::size_t i = 0; i < size; ++i) {
            wrong += buffer.data()[i] != static_cast<std::uint8_t>(i * 7);
        }
        EXPECT_EQ(wrong, 0u);
    }
}

// Sizes above the mapping threshold that do not end on a huge page: a mapping would leave
// slack behind them where an overrun goes unseen.
TEST(ByteBufferDeathTest, OverrunPastTheEndIsReportedUnderTheSanitizer) {
#if defined(MORVEX_TEST_UNDER_ASAN)
    ASSERT_FALSE(kMappedBuffers);
    for (const std::size_t size :
         {std::size_t{4095}, kMappedBufferBytes + 1, kMappedBufferBytes + kHugePageBytes + 3}) {
        SCOPED_TRACE(size);
        EXPECT_DEATH(
            {
                ByteBuffer buffer = zeroed_bytes(size);
                volatile std::uint8_t* end = buffer.data() + size;
                *end = 1;
            },
            "AddressSanitizer");
        EXPECT_DEATH(
            {
                ByteBuffer buffer = uninitialised_bytes(size);
                volatile std::uint8_t* end = buffer.data() + size;
                *end = 1;
            },
            "AddressSanitizer");
    }
#else
    GTEST_SKIP() << "needs an AddressSanitizer build";
#endif
}

}  // namespace
}  // namespace morvex
