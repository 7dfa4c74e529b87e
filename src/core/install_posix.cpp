/*
 * Supplies the install's system functions outside Windows, where starting or elevating a program
 * reports an error and creating a shortcut does nothing.
 */
#include "core/install.h"

#include <unistd.h>

namespace orv {

// exitCode stays 0 here, so a caller must look at status first.
HiddenRun systemRunHidden(const std::filesystem::path&, const std::string&, bool, std::chrono::milliseconds) {
    return {.status = fail("no system tools on this system")};
}
Status systemStartHidden(const std::filesystem::path&, const std::string&) {
    return fail("no system tools on this system");
}
Status systemRunAsAdmin(const std::filesystem::path&, const std::string&) {
    return fail("no elevation on this system");
}
Status systemStartProgram(const std::filesystem::path&) {
    return fail("no programs to start on this system");
}
void systemCreateShortcut(const std::filesystem::path&, const std::filesystem::path&) {}
std::filesystem::path systemToolPath(std::string_view tool) {
    return std::filesystem::path("/nonexistent") / tool;
}
// Empty means unknown, which makes firstRunSetup return before it copies anything.
std::filesystem::path runningExePath() {
    return {};
}
std::uint32_t currentProcessId() {
    return static_cast<std::uint32_t>(::getpid());
}

} // namespace orv
