/*
 * Outside Windows the report gets empty facts and failed statuses instead of real answers, so its
 * callers take their ordinary failure paths; showInExplorer simply does nothing.
 */
#include "core/report.h"

namespace orv {

bool isWindows11() {
    return false;
}
std::string windowsName() {
    return "";
}
std::string webView2Version() {
    return "";
}
std::optional<std::filesystem::path> desktopFolder() {
    return std::nullopt;
}
Status openMailLink(const std::string&) {
    return fail("no mail program on this system");
}
void showInExplorer(const std::filesystem::path&) {}
std::pair<std::string, Status> runPowerShell(const std::string&) {
    return {"", fail("no PowerShell on this system")};
}

} // namespace orv
