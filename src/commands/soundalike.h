#pragma once
// Matching a Hebrew-spelt application name against the Latin names it sounds like: both turned
// into the same consonant key.
#include <string>
#include <string_view>
#include <vector>

namespace orv {

// The text's consonant key: each letter's sound class, runs of one character made one.
std::string soundKey(std::string_view text);
// The first name without a Hebrew letter whose key equals the spoken text's; empty when none or
// when the spoken key is shorter than three characters.
std::string soundsLike(std::string_view spoken, const std::vector<std::string>& names);
// Whether the text holds a letter of the Hebrew alphabet.
bool hasHebrewLetter(std::string_view text);

} // namespace orv
