#pragma once
// The library behind a decoder, loaded by its soname when the first file of its format is
// opened and kept for the process (each decoder holds it in a function-local static). One that
// cannot be loaded is the format's error: "Format error decoding {format}: cannot load
// {soname}: {the loader's message}".

#include <string_view>

#include "front_end/base/shared_library.hpp"
#include "front_end/decoders/decoded_image.hpp"

namespace morvex {

template <class Functions>
Result<const Functions*> decoder_functions(std::string_view format,
                                           const Result<LoadedLibrary<Functions>>& loaded) {
    if (!loaded) return format_error(format, one_line(loaded.error()));
    return &loaded.value().functions;
}

}  // namespace morvex
