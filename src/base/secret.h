#pragma once
#include <cstddef>
#include <string>
#include <string_view>

namespace orv {

// Compares tokens, codes and secrets in time that does not depend on where they differ.
bool sameSecret(std::string_view a, std::string_view b);

// Overwrites memory with zeros in a way the compiler cannot drop as a dead store (a plain fill
// before a free often is).
void wipe(void* p, std::size_t n);
// Zeroes the string's whole buffer, its spare capacity included, and empties it.
void wipe(std::string& s);
void wipe(std::wstring& s);

// Wipes the string it names when the scope ends, on every way out.
class WipeOnExit {
public:
    explicit WipeOnExit(std::string& s) : s_(s) {}
    WipeOnExit(const WipeOnExit&) = delete;
    WipeOnExit& operator=(const WipeOnExit&) = delete;
    ~WipeOnExit() { wipe(s_); }

private:
    std::string& s_;
};

} // namespace orv
