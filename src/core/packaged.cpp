/*
 * Turns the package query's return code into a yes or no.
 */
#include "core/packaged.h"

namespace orv {

bool packagedFromAnswer(std::optional<long> rc) {
    constexpr long insufficientBuffer = 122; // ERROR_INSUFFICIENT_BUFFER
    return rc && *rc == insufficientBuffer;
}

} // namespace orv
