#pragma once
// Base64 with the standard alphabet and padding, as the phone's messages carry images and files.
#include <cstdint>
#include <span>
#include <string>

namespace orv {

std::string base64(std::span<const std::uint8_t> data);

} // namespace orv
