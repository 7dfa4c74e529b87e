#include "signin/unlockflow.h"

namespace orv {

// The host has no sign-in service and no credential prompt: fingerprint unlock is never on.
Result<ulResp> unlockPipeCall(const ulReq&) {
    return fail("no sign-in service on this system");
}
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
