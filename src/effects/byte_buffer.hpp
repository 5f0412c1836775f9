#pragma once
// ByteBuffer: an owned, heap-allocated run of bytes. Buffers of a few megabytes and more are
// private anonymous mappings aligned to 2 MiB and marked for transparent huge pages: they
// arrive as fresh zero pages without a clearing pass, and each fault brings in 2 MiB instead
// of 4 KiB, which saves most of the kernel's time on a canvas-sized buffer. Smaller ones come
// from the C heap. Sanitizer and fuzzing builds take every buffer from the C heap, so that the
// sanitizer guards the end of each one. Either way zeroed_bytes gives zeros. Allocation failure
// throws std::bad_alloc, which the run driver turns into an ordinary error.

#include <sys/mman.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <new>

#if defined(MORVEX_HEAP_BUFFERS) || defined(__SANITIZE_ADDRESS__)
#define MORVEX_BUFFERS_FROM_HEAP 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(memory_sanitizer)
#define MORVEX_BUFFERS_FROM_HEAP 1
#endif
#endif

namespace morvex {

#if defined(MORVEX_BUFFERS_FROM_HEAP)
inline constexpr bool kMappedBuffers = false;
#else
inline constexpr bool kMappedBuffers = true;
#endif

struct BufferDeleter {
    std::size_t mapped = 0;  // length of the mapping, or 0 for memory from the C heap

    void operator()(void* p) const noexcept {
        if (mapped != 0) {
            ::munmap(p, mapped);
        } else {
            std::free(p);
        }
    }
};

struct ByteBuffer {
    std::unique_ptr<std::uint8_t[], BufferDeleter> bytes;
    std::size_t size = 0;

    std::uint8_t* data() { return bytes.get(); }
    const std::uint8_t* data() const { return bytes.get(); }
};

inline constexpr std::size_t kMappedBufferBytes = std::size_t{4} << 20;
inline constexpr std::size_t kHugePageBytes = std::size_t{2} << 20;

// A zero-filled mapping of at least `size` bytes starting on a huge-page boundary.
inline ByteBuffer mapped_bytes(std::size_t size) {
    const std::size_t length = (size + kHugePageBytes - 1) / kHugePageBytes * kHugePageBytes;
    if (length < size || length + kHugePageBytes < length) throw std::bad_alloc();
    void* mapping = ::mmap(nullptr, length + kHugePageBytes, PROT_READ | PROT_WRITE,
                           MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (mapping == MAP_FAILED) throw std::bad_alloc();
    // Trim the mapping to the aligned part.
    const auto start = reinterpret_cast<std::uintptr_t>(mapping);
    const std::uintptr_t aligned = (start + kHugePageBytes - 1) / kHugePageBytes * kHugePageBytes;
    if (aligned > start) ::munmap(mapping, aligned - start);
    const std::uintptr_t end = start + length + kHugePageBytes;
    if (end > aligned + length)
        ::munmap(reinterpret_cast<void*>(aligned + length), end - aligned - length);
    auto* first = reinterpret_cast<std::uint8_t*>(aligned);
    ::madvise(first, length, MADV_HUGEPAGE);  // a hint: without it the pages are small
    ByteBuffer buffer;
    buffer.bytes = std::unique_ptr<std::uint8_t[], BufferDeleter>(first, BufferDeleter{length});
    buffer.size = size;
    return buffer;
}

inline ByteBuffer zeroed_bytes(std::size_t size) {
    if (kMappedBuffers && size >= kMappedBufferBytes) return mapped_bytes(size);
    ByteBuffer buffer;
    if (size == 0) return buffer;
    buffer.bytes.reset(static_cast<std::uint8_t*>(std::calloc(size, 1)));
    if (!buffer.bytes) throw std::bad_alloc();
    buffer.size = size;
    return buffer;
}

// Contents undefined; for buffers whose every byte is written before it is read.
inline ByteBuffer uninitialised_bytes(std::size_t size) {
    if (kMappedBuffers && size >= kMappedBufferBytes) return mapped_bytes(size);
    ByteBuffer buffer;
    if (size == 0) return buffer;
    buffer.bytes.reset(static_cast<std::uint8_t*>(std::malloc(size)));
    if (!buffer.bytes) throw std::bad_alloc();
    buffer.size = size;
    return buffer;
}

}  // namespace morvex
