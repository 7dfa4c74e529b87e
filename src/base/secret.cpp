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

} // namespace orv
