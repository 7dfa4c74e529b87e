#pragma once
// The per-user install: the copy into the install folder, the Start-menu shortcut, the firewall
// rule (made by an elevated run of this program) and the uninstall. Processes, the shell link and
// the other modules' registrations are ports; the decisions and command lines are here.
#include "base/clock.h"
#include "base/error.h"
#include "base/port.h"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

namespace orv {

struct InstallPorts {
    Port<bool()> isPackaged{"install.isPackaged"};
    // This executable's absolute path; empty when it cannot be read.
    Port<std::filesystem::path()> runningExe{"install.runningExe"};
    // The full path of a tool in the Windows system folder ("netsh.exe").
    Port<std::filesystem::path(std::string_view)> systemTool{"install.systemTool"};
    // Hidden, with the raw argument text, waited for: the exit code.
    Port<Result<std::uint32_t>(const std::filesystem::path&, const std::string&)> runHidden{"install.runHidden"};
    // Hidden, not waited for, its working folder the system folder.
    Port<Status(const std::filesystem::path&, const std::string&)> startHidden{"install.startHidden"};
    // Through the elevation prompt, hidden, not waited for.
    Port<Status(const std::filesystem::path&, const std::string&)> runAsAdmin{"install.runAsAdmin"};
    Port<Status(const std::filesystem::path&)> startProgram{"install.startProgram"};
    Port<void(const std::filesystem::path& target, const std::filesystem::path& link)> createShortcut{
        "install.createShortcut"};
    Port<std::uint32_t()> processId{"install.processId"};
    Port<void(Duration)> sleep{"install.sleep"};
    Port<bool()> phoneConnected{"install.phoneConnected"};
    Port<void()> pushState{"install.pushState"};
    Port<void(std::string, std::function<void()>)> startTask{"install.startTask"};
    Port<bool()> logonInstalled{"install.logonInstalled"};
    // The elevated removal of the sign-in service, waited for up to 60 s.
    Port<void()> removeLogon{"install.removeLogon"};
    Port<void(bool)> setAutostart{"install.setAutostart"};
    Port<void()> unregisterOpenWith{"install.unregisterOpenWith"};
    Port<void()> unregisterSendTo{"install.unregisterSendTo"};
    Port<void()> closeLog{"install.closeLog"};
    // A message box titled "Orvalesca".
    Port<void(const std::string&)> tellUser{"install.tellUser"};
};
InstallPorts& installPorts();

std::filesystem::path installDir();
std::filesystem::path installedExe();
std::filesystem::path startMenuShortcut();

// Copies through destination + ".new", then moves it over the destination.
Status copyFile(const std::filesystem::path& source, const std::filesystem::path& destination);

// True when this process started the installed copy and must end.
bool firstRunSetup();
void ensureFirewallRule(const std::filesystem::path& exe, bool force);
// The elevated "--firewall" run: the process's exit code.
int runFirewallSetup();
// netsh by its full path, hidden: whether the rule named Orvalesca exists.
bool firewallRuleExists();
bool firewallRecheck();
bool firewallBlocked();
void removeFirewallRule();
// False when it stopped before removing anything (the user was told why).
bool uninstall();

// A folder the clean-up command may remove: absolute, and free of what cmd would expand.
bool safeToRemove(const std::filesystem::path& dir);

// The system's halves of the ports (outside Windows each refuses).
struct HiddenRun {
    std::string output; // up to 64 KiB, when asked for
    std::uint32_t exitCode = 0;
    Status status; // a failed start, or the time limit reached (the process is then ended)
};
// Hidden (no window, CREATE_NO_WINDOW), the raw argument text after the quoted program path; only
// the output pipe is inherited.
HiddenRun systemRunHidden(const std::filesystem::path& exe, const std::string& args, bool captureOutput,
                          std::chrono::milliseconds limit);
// Hidden and not waited for, in the system folder.
Status systemStartHidden(const std::filesystem::path& exe, const std::string& args);
Status systemRunAsAdmin(const std::filesystem::path& exe, const std::string& params);
// No arguments, its own folder as working folder; not waited for.
Status systemStartProgram(const std::filesystem::path& exe);
// The shell link on a thread of its own with a single-threaded apartment.
void systemCreateShortcut(const std::filesystem::path& target, const std::filesystem::path& link);
std::filesystem::path systemToolPath(std::string_view tool);
std::filesystem::path runningExePath();
std::uint32_t currentProcessId();

// Test hooks: the clock of the firewall check, and forgetting it.
void setInstallClockForTests(Clock& c);
void resetInstallForTests();

} // namespace orv
