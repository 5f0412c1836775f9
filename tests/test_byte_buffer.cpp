// The buffer contract on both sides of the size where plain builds switch to mappings:
// zeroed_bytes gives zeros, both give exactly the bytes asked for, and under AddressSanitizer
// a write just past the end of any buffer, large ones included, is reported.
#include <gtest/gtest.h>
#include <sys/mman.h>

#include <algorithm>
#include <cstddef>
#include <cstring>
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

void fill_pattern(ByteBuffer& buffer) {
    for (std::size_t i = 0; i < buffer.size; ++i) {
        buffer.data()[i] = static_cast<std::uint8_t>(i * 131 + (i >> 12));
    }
}

bool pattern_kept(const ByteBuffer& buffer, std::size_t count) {
    for (std::size_t i = 0; i < count; ++i) {
        if (buffer.data()[i] != static_cast<std::uint8_t>(i * 131 + (i >> 12))) return false;
    }
    return true;
}

// Heap buffers, mappings growing within their own pages, beyond them and into a larger
// mapping: the bytes stay, the size is the new one and every new byte can be written.
TEST(ByteBuffer, GrownBuffersKeepTheirBytes) {
    struct Case {
        std::size_t from, to;
    };
    const std::vector<Case> cases = {
        {0, 100},
        {100, 5000},
        {3000, std::size_t{6} << 20},
        {std::size_t{5} << 20, (std::size_t{5} << 20) + 4096},
        {std::size_t{5} << 20, std::size_t{9} << 20},
        {std::size_t{33} << 20, std::size_t{35} << 20},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.from) + " to " + std::to_string(c.to));
        ByteBuffer buffer = uninitialised_bytes(c.from);
        fill_pattern(buffer);
        ByteBuffer grown = grown_bytes(std::move(buffer), c.to);
        ASSERT_EQ(grown.size, c.to);
        EXPECT_TRUE(pattern_kept(grown, c.from));
        std::memset(grown.data() + c.from, 0xab, c.to - c.from);
        if (kMappedBuffers && c.to >= kMappedBufferBytes) {
            EXPECT_EQ(reinterpret_cast<std::uintptr_t>(grown.data()) % kHugePageBytes, 0u);
        }
    }
}

// With the address space after a mapping taken, growing moves its pages elsewhere.
TEST(ByteBuffer, MappingWithoutRoomAfterItMoves) {
    if (!kMappedBuffers) GTEST_SKIP() << "this build takes every buffer from the C heap";
    ByteBuffer buffer = uninitialised_bytes(std::size_t{6} << 20);
    fill_pattern(buffer);
    const std::size_t mapped = buffer.bytes.get_deleter().mapped;
    void* after = ::mmap(buffer.data() + mapped, kHugePageBytes, PROT_NONE,
                         MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE, -1, 0);
    if (after == MAP_FAILED || after != buffer.data() + mapped) {
        GTEST_SKIP() << "the address space after the mapping is not free";
    }
    const std::uint8_t* was = buffer.data();
    ByteBuffer grown = grown_bytes(std::move(buffer), std::size_t{20} << 20);
    EXPECT_NE(grown.data(), was);
    EXPECT_TRUE(pattern_kept(grown, std::size_t{6} << 20));
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(grown.data()) % kHugePageBytes, 0u);
    std::memset(grown.data() + (std::size_t{6} << 20), 0xab, std::size_t{14} << 20);
    ::munmap(after, kHugePageBytes);
}

}  // namespace
}  // namespace morvex
