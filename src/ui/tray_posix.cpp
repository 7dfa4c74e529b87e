#include "base/log.h"
#include "ui/promote.h"
#include "ui/tray.h"

#include <filesystem>
#include <system_error>

namespace orv {

std::string runningExe() {
    std::error_code ec;
    auto p = std::filesystem::read_symlink("/proc/self/exe", ec);
    return ec ? std::string() : p.string();
}

// No shell and no notification-icon settings on the host.
void shellOpen(const std::string& target) {
    logf("shell open {}", target);
}
PromoteResult setPromoted(const std::string&) {
    return {};
}

} // namespace orv
