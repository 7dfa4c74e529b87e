#pragma once
// The PC's view of the phone's microphone and language, and the status texts shown for it.
#include "base/sync.h"

#include <string>
#include <string_view>

namespace orv {

// The language tag of the phone's last "state" that carried one; empty until then.
extern AtomicText phoneLang;

// A language tag is Hebrew when, lower-cased, it starts with "he" or "iw".
bool hebrew(std::string_view lang);

// The status text of key in the phone's last language (Hebrew or English); the key itself when
// the table lacks it.
std::string uiText(std::string_view key);
std::string uiTextFor(std::string_view key, std::string_view lang);

} // namespace orv
