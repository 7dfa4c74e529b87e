#pragma once
// UTF-8 inside the program, UTF-16 only at the Win32 boundary and where a rule counts UTF-16 units.
#include <cstddef>
#include <string>
#include <string_view>

namespace orv {

// Invalid UTF-8 becomes U+FFFD; never throws.
std::u16string toUtf16(std::string_view s);
// The same, appended to out: a caller that reserved room gets no reallocation, so no stray copy.
void appendUtf16(std::string_view s, std::u16string& out);
// Unpaired surrogates become U+FFFD; never throws.
std::string fromUtf16(std::u16string_view s);

bool validUtf8(std::string_view s);
// The text with every invalid sequence replaced by U+FFFD.
std::string sanitizeUtf8(std::string_view s);
// Number of UTF-16 code units the text takes (invalid bytes count one each).
std::size_t utf16Length(std::string_view s);
// Number of code points (invalid bytes count one each).
std::size_t runeCount(std::string_view s);

// Decodes one code point at s[i]; advances i. Invalid input yields U+FFFD and advances one byte.
char32_t decodeRune(std::string_view s, std::size_t& i);
void appendRune(std::string& out, char32_t r);
// Unicode White_Space.
bool isUnicodeSpace(char32_t r);
// The text without ASCII white space at either end.
std::string_view trimAscii(std::string_view s);
// A byte count cut back to the start of a UTF-8 character, so no character is split.
std::size_t utf8Cut(std::string_view s, std::size_t n);

#ifdef _WIN32
// wchar_t is a UTF-16 unit on Windows.
std::wstring widen(std::string_view s);
std::string narrow(std::wstring_view s);
#endif

} // namespace orv
