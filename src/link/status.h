#pragma once
// The PC's view of the phone's microphone and language, and the status texts shown for it.
#include <atomic>
#include <string>
#include <string_view>

namespace orv {

// The status text of key in the phone's last language (Hebrew or English); the key itself when
// the table lacks it.
std::string uiText(std::string_view key);

} // namespace orv
