#include "core/base64.h"

#include <mbedtls/base64.h>

namespace orv {

std::string base64(std::span<const std::uint8_t> data) {
    // Four characters for every three bytes, and the terminating zero mbedTLS writes.
    std::string out((data.size() + 2) / 3 * 4 + 1, '\0');
    std::size_t written = 0;
    if (mbedtls_base64_encode(reinterpret_cast<unsigned char*>(out.data()), out.size(), &written, data.data(),
                              data.size()) != 0)
        return {};
    out.resize(written);
    return out;
}

} // namespace orv
