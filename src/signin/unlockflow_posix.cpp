#include "signin/unlockflow.h"

namespace orv {

// The host has no credential prompt, no identity list and no message boxes to answer.
WindowsPassword askWindowsPassword() {
    return {};
}
std::vector<std::string> msaEmails() {
    return {};
}
std::string currentAccountName() {
    return {};
}
bool yesNo(const std::string&) {
    return false;
}

} // namespace orv
