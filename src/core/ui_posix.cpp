#include "core/ui.h"

#include "base/log.h"

// The host has no message boxes and no registry: what would be shown goes to the log.
namespace orv {

void messageBox(std::string_view title, std::string_view text) {
    logf("message box {}: {}", title, text);
}
void warnBox(std::string_view title, std::string_view text) {
    logf("warning box {}: {}", title, text);
}
bool autostartEnabled() {
    return false;
}
void setAutostart(bool) {}
void showPairCode(const std::string&, const std::string&) {
    logLine("pairing box shown");
}
void closePairCode() {}

} // namespace orv
