#pragma once
// The island window's entry for the preview bubble (UI thread): the line it shows in the
// island look.
#include <string>

namespace orv {

void islandLine(const std::string& text, int btn, bool timerLine);

} // namespace orv
