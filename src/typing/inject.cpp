#include "typing/inject.h"

namespace orv {

std::atomic<std::int64_t> injectedSent{0};
std::atomic<std::int64_t> injectedSeen{0};

} // namespace orv
