#include "base/secret.h"

#include <algorithm>
#include <cstddef>

namespace orv {

bool sameSecret(std::string_view a, std::string_view b) {
    std::size_t n = std::max(a.size(), b.size());
    unsigned char diff = a.size() == b.size() ? 0 : 1;
    for (std::size_t i = 0; i < n; i++) {
        unsigned char x = i < a.size() ? static_cast<unsigned char>(a[i]) : 0;
        unsigned char y = i < b.size() ? static_cast<unsigned char>(b[i]) : 0;
        diff |= static_cast<unsigned char>(x ^ y);
    }
    // Keeps the compiler from ending the loop at the first difference.
    volatile unsigned char result = diff;
    return result == 0;
}

void wipe(void* p, std::size_t n) {
    if (p == nullptr || n == 0) return;
    volatile unsigned char* b = static_cast<volatile unsigned char*>(p);
    for (std::size_t i = 0; i < n; i++)
        b[i] = 0;
    // The stores above must be seen as used by whatever the memory holds next.
    asm volatile("" : : "r"(p) : "memory");
}

namespace {
template <class S> void wipeString(S& s) {
    // Spare capacity may hold an older, longer secret: make it part of the string first.
    s.resize(s.capacity());
    wipe(s.data(), s.size() * sizeof(typename S::value_type));
    s.clear();
}
} // namespace

void wipe(std::string& s) {
    wipeString(s);
}
void wipe(std::wstring& s) {
    wipeString(s);
}

} // namespace orv
