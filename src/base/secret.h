#pragma once
#include <string_view>

namespace orv {

// Compares tokens, codes and secrets in time that does not depend on where they differ.
bool sameSecret(std::string_view a, std::string_view b);

} // namespace orv
