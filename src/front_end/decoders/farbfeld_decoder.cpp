// Placeholder until this format's decoder lands.
#include "front_end/decoders/decoders.hpp"

namespace morvex {

Result<DecodedImage> decode_farbfeld(ImageFile&) {
    return error_message("The image format Farbfeld is not supported");
}

}  // namespace morvex
