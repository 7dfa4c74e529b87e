#pragma once
// Secrets and identities from the operating system's cryptographic source. There is no weaker
// fallback: a process whose source fails ends rather than hand out guessable tokens.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

namespace orv {

// n bytes.
std::string randomBytes(std::size_t n);
// n bytes as 2n lower-case hexadecimal digits.
std::string randomHex(std::size_t n);
// A uniform number 0..999999 as six digits with leading zeros.
std::string randomCode();

// The code a 32-bit sample stands for, or none when the sample falls in the uneven top range
// that a plain remainder would bias (it is drawn again).
std::optional<std::uint32_t> codeFromSample(std::uint32_t sample);

// Fills buf from the OS source; false when the source failed. One per platform.
bool osRandom(void* buf, std::size_t n);

} // namespace orv
