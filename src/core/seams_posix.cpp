#include "core/ui.h"

// The host build has no message boxes and no registry: the portable modules that call them are
// tested through their own seams.
namespace orv {

void messageBox(std::string_view, std::string_view) {}
void warnBox(std::string_view, std::string_view) {}
bool autostartEnabled() { return false; }
void setAutostart(bool) {}
void showPairCode(const std::string&, const std::string&) {}
void closePairCode() {}

} // namespace orv
