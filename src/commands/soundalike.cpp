/*
 * Turns names into consonant keys so that a Hebrew spelling and a Latin one can be compared as
 * plain strings. soundKey decodes and lower-cases the text, handles letter pairs first and looks
 * up the rest in two tables, whose sound classes must agree between the alphabets. soundsLike
 * builds the spoken key once and compares it with the key of each Latin name in turn. No state is
 * kept between calls.
 */
#include "commands/soundalike.h"

#include "base/utf.h"

#include <array>
#include <utility>

namespace orv {

namespace {

using SoundPair = std::pair<char32_t, std::string_view>;

constexpr std::array<SoundPair, 22> hebrewSound = {{
    {U'ב', "b"}, {U'ג', "g"}, {U'ד', "d"}, {U'ז', "s"},  {U'ח', "k"},  {U'ט', "t"}, {U'ת', "t"}, {U'כ', "k"},
    {U'ך', "k"}, {U'ק', "k"}, {U'ל', "l"}, {U'מ', "m"},  {U'ם', "m"},  {U'נ', "n"}, {U'ן', "n"}, {U'ס', "s"},
    {U'ש', "s"}, {U'פ', "p"}, {U'ף', "p"}, {U'צ', "ts"}, {U'ץ', "ts"}, {U'ר', "r"},
}};

constexpr std::array<SoundPair, 18> latinSound = {{
    {U'b', "b"}, {U'v', "b"}, {U'w', "b"}, {U'd', "d"}, {U'f', "p"}, {U'p', "p"},
    {U'g', "g"}, {U'j', "g"}, {U'k', "k"}, {U'q', "k"}, {U'l', "l"}, {U'm', "m"},
    {U'n', "n"}, {U'r', "r"}, {U's', "s"}, {U'z', "s"}, {U't', "t"}, {U'x', "ks"},
}};

constexpr char32_t geresh = 0x05F3;

// Vowels, digits, spaces and signs are in neither table and give an empty class, so they drop out
// of the key.
std::string_view soundOf(char32_t r) {
    for (const auto& [letter, cls] : hebrewSound)
        if (letter == r) return cls;
    for (const auto& [letter, cls] : latinSound)
        if (letter == r) return cls;
    return {};
}

char32_t lowerLatin(char32_t r) {
    return r >= U'A' && r <= U'Z' ? r - U'A' + U'a' : r;
}

} // namespace

bool hasHebrewLetter(std::string_view text) {
    for (std::size_t i = 0; i < text.size();) {
        char32_t r = decodeRune(text, i);
        if (r >= U'א' && r <= U'ת') return true;
    }
    return false;
}

std::string soundKey(std::string_view text) {
    std::u32string rs;
    for (std::size_t i = 0; i < text.size();)
        rs.push_back(lowerLatin(decodeRune(text, i)));
    std::string out;
    // Only the last key character is compared, so dropped letters do not break a run: "sister"
    // gives "str".
    auto put = [&out](std::string_view cls) {
        for (char c : cls)
            if (out.empty() || out.back() != c) out.push_back(c);
    };
    // Pairs are tried before single letters, and ++i skips their second half. "chrome" gives k, r,
    // m, and כרום gives the same "krm".
    for (std::size_t i = 0; i < rs.size(); ++i) {
        char32_t r = rs[i];
        char32_t next = i + 1 < rs.size() ? rs[i + 1] : 0;
        bool apostrophe = next == U'\'' || next == geresh;
        if ((r == U'ג' || r == U'ז') && apostrophe) {
            put("g");
            ++i;
        } else if (r == U'צ' && apostrophe) {
            put("k");
            ++i;
        } else if (r == U'ו' && next == U'ו') {
            put("b");
            ++i;
        } else if ((r == U's' || r == U'p' || r == U't') && next == U'h') {
            char c = static_cast<char>(r);
            put(std::string_view(&c, 1));
            ++i;
        } else if (r == U'c' && (next == U'h' || next == U'k')) {
            put("k");
            ++i;
        } else if (r == U'c') {
            put(next == U'e' || next == U'i' || next == U'y' ? "s" : "k");
        } else {
            put(soundOf(r));
        }
    }
    return out;
}

std::string soundsLike(std::string_view spoken, const std::vector<std::string>& names) {
    std::string key = soundKey(spoken);
    if (key.size() < 3) return {};
    for (const auto& n : names) {
        if (hasHebrewLetter(n)) continue;
        if (soundKey(n) == key) return n;
    }
    return {};
}

} // namespace orv
