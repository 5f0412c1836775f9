#pragma once
// ByteBuffer: an owned, heap-allocated run of bytes. Buffers of a few megabytes and more are
// private anonymous mappings aligned to 2 MiB and marked for transparent huge pages: they
// arrive as fresh zero pages without a clearing pass, and each fault brings in 2 MiB instead
// of 4 KiB, which saves most of the kernel's time on a canvas-sized buffer. A mapping grows by
// moving its pages, so a buffer that outgrows its contents costs only its new pages. Smaller
// ones come from the C heap. Sanitizer and fuzzing builds take every buffer from the C heap, so
// that the sanitizer guards the end of each one. Either way zeroed_bytes gives zeros.
// Allocation failure throws std::bad_alloc, which the run driver turns into an ordinary error.

#include <sys/mman.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <span>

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

// The buffer's bytes, for reading.
inline std::span<const std::uint8_t> byte_span(const ByteBuffer& buffer) {
    return {buffer.data(), buffer.size};
}

inline constexpr std::size_t kMappedBufferBytes = std::size_t{4} << 20;
inline constexpr std::size_t kHugePageBytes = std::size_t{2} << 20;

// `size` rounded up to whole huge pages.
inline std::size_t mapping_length(std::size_t size) {
    const std::size_t length = (size + kHugePageBytes - 1) / kHugePageBytes * kHugePageBytes;
    if (length < size || length + kHugePageBytes < length) throw std::bad_alloc();
    return length;
}

// `length` bytes of address space starting on a huge-page boundary, mapped with `protection`.
inline std::uint8_t* aligned_mapping(std::size_t length, int protection) {
    void* mapping =
        ::mmap(nullptr, length + kHugePageBytes, protection, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (mapping == MAP_FAILED) throw std::bad_alloc();
    // Trim the mapping to the aligned part.
    const auto start = reinterpret_cast<std::uintptr_t>(mapping);
    const std::uintptr_t aligned = (start + kHugePageBytes - 1) / kHugePageBytes * kHugePageBytes;
    if (aligned > start) ::munmap(mapping, aligned - start);
    const std::uintptr_t end = start + length + kHugePageBytes;
    if (end > aligned + length)
        ::munmap(reinterpret_cast<void*>(aligned + length), end - aligned - length);
    return reinterpret_cast<std::uint8_t*>(aligned);
}

inline ByteBuffer mapped_buffer(std::uint8_t* first, std::size_t length, std::size_t size) {
    ::madvise(first, length, MADV_HUGEPAGE);  // a hint: without it the pages are small
    ByteBuffer buffer;
    buffer.bytes = std::unique_ptr<std::uint8_t[], BufferDeleter>(first, BufferDeleter{length});
    buffer.size = size;
    return buffer;
}

// A zero-filled mapping of at least `size` bytes starting on a huge-page boundary.
inline ByteBuffer mapped_bytes(std::size_t size) {
    const std::size_t length = mapping_length(size);
    return mapped_buffer(aligned_mapping(length, PROT_READ | PROT_WRITE), length, size);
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

// The buffer lengthened to `size` bytes (at least its own size), its bytes kept and the new
// ones undefined. A mapping keeps its pages where it has room or moves them to a larger
// mapping, so only the new pages are fresh; a smaller buffer is copied.
inline ByteBuffer grown_bytes(ByteBuffer buffer, std::size_t size) {
    const std::size_t mapped = buffer.bytes.get_deleter().mapped;
    if (mapped >= size) {
        buffer.size = size;
        return buffer;
    }
    if (mapped == 0) {
        ByteBuffer grown = uninitialised_bytes(size);
        if (buffer.size != 0) std::memcpy(grown.data(), buffer.data(), buffer.size);
        return grown;
    }
    const std::size_t length = mapping_length(size);
    std::uint8_t* first = buffer.data();
    if (::mremap(first, mapped, length, 0) == MAP_FAILED) {
        // No room after it: the pages move into reserved address space on a huge-page boundary.
        std::uint8_t* target = aligned_mapping(length, PROT_NONE);
        if (::mremap(first, mapped, length, MREMAP_MAYMOVE | MREMAP_FIXED, target) == MAP_FAILED) {
            ::munmap(target, length);
            throw std::bad_alloc();
        }
        first = target;
    }
    buffer.bytes.release();  // the old mapping is gone: grown in place or moved
    return mapped_buffer(first, length, size);
}

}  // namespace morvex
