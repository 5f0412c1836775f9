#pragma once
// Reads fixed-size values off the front of a fuzz input; past its end every value is 0.

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace morvex::fuzzing {

struct ByteSource {
    const std::uint8_t* data;
    std::size_t size;

    template <class T>
    T take() {
        T value{};
        const std::size_t n = size < sizeof(T) ? size : sizeof(T);
        std::memcpy(&value, data, n);
        data += n;
        size -= n;
        return value;
    }
};

}  // namespace morvex::fuzzing
