/*
 * Converts paths to and from UTF-8, through wide strings on Windows and byte for byte elsewhere.
 */
#include "base/file.h"

#include "base/utf.h"

namespace orv {

std::filesystem::path u8path(std::string_view utf8) {
#ifdef _WIN32
    return std::filesystem::path(widen(utf8));
#else
    return std::filesystem::path(std::string(utf8));
#endif
}

std::string pathText(const std::filesystem::path& p) {
#ifdef _WIN32
    return narrow(p.native());
#else
    return p.native();
#endif
}

// The ec overload does not throw; a failed look counts as absent.
bool fileExists(const std::filesystem::path& p) {
    std::error_code ec;
    return std::filesystem::exists(p, ec);
}

} // namespace orv
