#pragma once
// ByteBuffer: an owned, heap-allocated run of bytes. Zeroed buffers come from calloc, so
// large ones arrive as fresh zero pages without a clearing pass. Allocation failure throws
// std::bad_alloc, which the run driver turns into an ordinary error.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <new>

namespace morvex {

struct FreeDeleter {
    void operator()(void* p) const noexcept { std::free(p); }
};

struct ByteBuffer {
    std::unique_ptr<std::uint8_t[], FreeDeleter> bytes;
    std::size_t size = 0;

    std::uint8_t* data() { return bytes.get(); }
    const std::uint8_t* data() const { return bytes.get(); }
};

inline ByteBuffer zeroed_bytes(std::size_t size) {
    ByteBuffer buffer;
    if (size == 0) return buffer;
    buffer.bytes.reset(static_cast<std::uint8_t*>(std::calloc(size, 1)));
    if (!buffer.bytes) throw std::bad_alloc();
    buffer.size = size;
    return buffer;
}

// Contents undefined; for buffers whose every byte is written before it is read.
inline ByteBuffer uninitialised_bytes(std::size_t size) {
    ByteBuffer buffer;
    if (size == 0) return buffer;
    buffer.bytes.reset(static_cast<std::uint8_t*>(std::malloc(size)));
    if (!buffer.bytes) throw std::bad_alloc();
    buffer.size = size;
    return buffer;
}

}  // namespace morvex
