#include "signin/logon.h"

#include "link/dispatch.h"

namespace orv {

// The host has no service manager, secure desktop or sessions: no role runs and nothing is routed.
bool logonMain(const std::vector<std::string>&) {
    return false;
}
bool logonInstalled() {
    return false;
}
bool setLogonEnabled(bool) {
    return false;
}
bool runElevated(std::string, std::chrono::milliseconds) {
    return false;
}
void keepSigninCurrent() {}
void initLogonRoute() {
    setLogonRoute([](const ClientPtr&, const Msg&) { return false; });
}

} // namespace orv
