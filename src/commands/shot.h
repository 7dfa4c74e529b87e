#pragma once
// The screenshot the phone asks for with "peek": the primary screen as a JPEG (the message key
// says "png"), at most shotMaxWidth pixels wide, in standard Base64.
#include "base/error.h"

#include <cstdint>
#include <string>

namespace orv {

constexpr std::int64_t shotMaxWidth = 1280;

// The primary screen (Windows build; the host has no screen).
Result<std::string> screenshotPNG();

} // namespace orv
