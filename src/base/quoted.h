#pragma once
#include <string>
#include <string_view>

namespace orv {

// A string in double quotes with escapes, the "%q" form of the logs:
// \a \b \f \n \r \t \v \\ \", \xNN for bad bytes and control bytes, \uNNNN or \UNNNNNNNN
// for code points that do not print; printable text stays as it is.
std::string quoted(std::string_view s);
// Exact-match overloads, so std::quoted (found by argument-dependent lookup) never wins.
inline std::string quoted(const std::string& s) { return quoted(std::string_view(s)); }
inline std::string quoted(const char* s) { return quoted(std::string_view(s)); }

} // namespace orv
