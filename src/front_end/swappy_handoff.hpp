#pragma once
// Handing the PNG to the annotation program on its standard input.

#include <cstdint>
#include <span>
#include <string>

#include "front_end/base/context_error.hpp"

namespace morvex {

// Starts `swappy -f -`, writes the PNG, closes the pipe and waits. A child that ends other
// than with exit code 0 gets a warning line on standard error; that is still success.
Status send_to_swappy(std::span<const std::uint8_t> png, const std::string& image_path);

// How a child ended, from its wait status: "exit status: 1", "signal: 9 (SIGKILL)", ...
std::string describe_wait_status(int wait_status);

}  // namespace morvex
