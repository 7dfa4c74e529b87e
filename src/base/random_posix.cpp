#include "base/random.h"

#include <cerrno>
#include <sys/random.h>

namespace orv {

bool osRandom(void* buf, std::size_t n) {
    auto* p = static_cast<unsigned char*>(buf);
    while (n > 0) {
        // Large requests may be answered in parts, and a signal may interrupt the call.
        ssize_t got = ::getrandom(p, n, 0);
        if (got < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        p += got;
        n -= static_cast<std::size_t>(got);
    }
    return true;
}

} // namespace orv
