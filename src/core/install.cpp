/*
 * Installs the program for the current user, looks after its inbound firewall rule and undoes both
 * on uninstall. A first start copies the running program into the install folder, adds a shortcut,
 * asks for the rule and hands over to the copy. The rule needs administrator rights, so the
 * program is started again elevated with --firewall, and runFirewallSetup does the netsh work
 * there. The last check's answer is kept in fw under fwMu, which lets firewallBlocked reply at
 * once while a task refreshes it.
 */
#include "core/install.h"

#include "base/file.h"
#include "base/log.h"
#include "core/config.h"

#include <fmt/format.h>

#include <cstdlib>
#include <fstream>
#include <mutex>
#include <optional>

namespace orv {

namespace {

using namespace std::chrono_literals;

// A pointer, so a test can swap in its own clock; that clock must outlive its use here.
Clock* fwClock = &systemClock();

// Guards fw. It is not held while netsh runs, so a slow check doesn't hold up firewallBlocked.
std::mutex fwMu;
struct FirewallCache {
    // Empty until a check has finished; present means nothing before that.
    std::optional<WallTime> at;
    bool present = false;
    // Set while a refresh task is under way, so calls in the meantime don't start a second one.
    bool busy = false;
};
FirewallCache fw;

// A variable that is set but empty counts as missing. Widening char by char suits plain ASCII
// names such as APPDATA.
std::filesystem::path envPath(const char* name) {
#ifdef _WIN32
    std::wstring w(name, name + std::char_traits<char>::length(name));
    const wchar_t* v = ::_wgetenv(w.c_str());
    if (v && *v) return std::filesystem::path(v);
#else
    const char* v = std::getenv(name);
    if (v && *v) return std::filesystem::path(v);
#endif
    return {};
}

// For comparing Windows paths, where case doesn't matter. Only A to Z are folded; other bytes stay
// as they are.
std::string lowerText(const std::filesystem::path& p) {
    std::string s = pathText(p);
    for (char& c : s)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return s;
}

std::string quotedPath(const std::filesystem::path& p) {
    return fmt::format("\"{}\"", pathText(p)); // concatenation: GCC 12's false -Wrestrict at -O3
}

// Turns both a failed start and a non-zero exit code into a failed Status, so callers test one
// value.
Status netsh(const std::string& args) {
    auto& p = installPorts();
    auto rc = p.runHidden(p.systemTool("netsh.exe"), args);
    if (!rc) return fail(wrap("netsh", rc.error()));
    if (*rc != 0) return fail(fmt::format("netsh: exit status {}", *rc));
    return {};
}

} // namespace

// netsh exits non-zero when no rule matches. A netsh that can't be started gives the same false.
bool firewallRuleExists() {
    return netsh("advfirewall firewall show rule name=Orvalesca").has_value();
}

InstallPorts& installPorts() {
    static InstallPorts p;
    return p;
}

std::filesystem::path installDir() {
    std::filesystem::path local = envPath("LOCALAPPDATA");
    if (local.empty()) return configDir() / "Programs" / "Orvalesca";
    return local / "Programs" / "Orvalesca";
}

std::filesystem::path installedExe() {
    return installDir() / "Orvalesca.exe";
}

// Without APPDATA the result is a relative path, so callers test is_absolute before they create or
// delete the link.
std::filesystem::path startMenuShortcut() {
    return envPath("APPDATA") / "Microsoft" / "Windows" / "Start Menu" / "Programs" / "Orvalesca.lnk";
}

Status copyFile(const std::filesystem::path& source, const std::filesystem::path& destination) {
    std::error_code ec;
    std::filesystem::create_directories(destination.parent_path(), ec);
    if (ec) return fail("create " + pathText(destination.parent_path()) + ": " + ec.message());
    std::ifstream in(source, std::ios::binary);
    if (!in) return fail("open " + pathText(source));
    std::filesystem::path fresh = destination;
    fresh += ".new";
    {
        std::ofstream out(fresh, std::ios::binary | std::ios::trunc);
        if (!out) return fail("create " + pathText(fresh));
        // Streaming an empty source sets failbit, so a zero-byte program is reported as a failed
        // copy and never reaches the destination.
        out << in.rdbuf();
        if (!out || in.bad()) return fail("copy to " + pathText(fresh));
        out.close();
        if (!out) return fail("write " + pathText(fresh));
    }
    // The old file goes only after the new one is completely written. The result is ignored
    // because the destination may not exist; moveFile gives the status that counts.
    std::filesystem::remove(destination, ec);
    return moveFile(fresh, destination);
}

bool firstRunSetup() {
    auto& p = installPorts();
    if (p.isPackaged()) return false;
    std::filesystem::path exe = p.runningExe();
    if (exe.empty()) return false;
    const std::filesystem::path installed = installedExe();
    // Already the installed copy: nothing to copy, and this process carries on as the program.
    if (lowerText(exe) == lowerText(installed)) {
        ensureFirewallRule(exe, false);
        return false;
    }
    // Windows won't replace a program that is running, so a failed copy is answered by ending the
    // other instances, with this process spared by its PID, and trying once more.
    if (auto st = copyFile(exe, installed); !st) {
        logf("install copy: {} - closing the running copy and retrying", st.error().message());
        (void)p.runHidden(p.systemTool("taskkill.exe"),
                          fmt::format("/F /IM Orvalesca.exe /FI \"PID ne {}\"", p.processId()));
        p.sleep(700ms);
        if (auto again = copyFile(exe, installed); !again) {
            logf("install copy: {}", again.error().message());
            return false;
        }
    }
    std::filesystem::path link = startMenuShortcut();
    if (link.is_absolute()) p.createShortcut(installed, link);
    ensureFirewallRule(installed, false);
    (void)p.startProgram(installed);
    return true;
}

// With force, the packaged, existing-rule and already-asked checks are all skipped, so the
// elevation prompt is tried again.
void ensureFirewallRule(const std::filesystem::path& exe, bool force) {
    auto& p = installPorts();
    if (!force) {
        if (p.isPackaged()) return;
        if (firewallRuleExists()) return;
        bool asked;
        {
            // The lock must end with this block: withConfig below takes cfgMu itself, and
            // std::mutex can't be locked twice by one thread.
            std::lock_guard lk(cfgMu);
            asked = cfg.FirewallAsked;
        }
        if (asked || fileExists(installDir() / "firewall.asked")) return;
    }
    // Recorded before the prompt appears, so a user who declines isn't asked again at the next
    // start.
    withConfig([](Config& c) { c.FirewallAsked = true; });
    std::filesystem::path running = p.runningExe();
    if (running.empty()) running = exe;
    if (auto st = p.runAsAdmin(running, "--firewall"); !st) logf("firewall rule: not added: {}", st.error().message());
    // runAsAdmin doesn't wait for the elevated run, so the rule is looked for after about 2, 5, 10
    // and 20 seconds, stopping at the first success. The state is pushed either way.
    p.startTask("firewall recheck", [] {
        auto& q = installPorts();
        for (Duration d : {Duration(2s), Duration(3s), Duration(5s), Duration(10s)}) {
            q.sleep(d);
            if (firewallRecheck()) {
                logf("firewall rule: present");
                break;
            }
        }
        q.pushState();
    });
}

// Old rules go first because netsh adds a second rule of the same name rather than replacing one.
// Deleting by program also removes block rules under other names, which would win over the allow
// rule. Both deletions may find nothing, so their results are ignored.
int runFirewallSetup() {
    auto& p = installPorts();
    std::filesystem::path prog = installedExe();
    if (!fileExists(prog)) prog = p.runningExe();
    (void)netsh("advfirewall firewall delete rule name=Orvalesca");
    (void)netsh("advfirewall firewall delete rule name=all program=" + quotedPath(prog));
    if (auto st = netsh("advfirewall firewall add rule name=Orvalesca dir=in action=allow enable=yes profile=any "
                        "program=" +
                        quotedPath(prog));
        !st) {
        logf("firewall rule: {}", st.error().message());
        return 1;
    }
    return 0;
}

// Takes fwMu itself, after netsh has finished; the caller must not hold it.
bool firewallRecheck() {
    bool present = firewallRuleExists();
    std::lock_guard lk(fwMu);
    fw.present = present;
    fw.at = fwClock->now();
    return present;
}

bool firewallBlocked() {
    auto& p = installPorts();
    if (p.isPackaged() || p.phoneConnected()) return false;
    std::lock_guard lk(fwMu);
    WallTime now = fwClock->now();
    // An answer 45 seconds old is used as it is; at 61 seconds the old answer is still returned,
    // but a refresh starts. fwMu is held here, so startTask must not run the task on this thread
    // before returning.
    if (!fw.busy && (!fw.at || now - *fw.at > 60s)) {
        fw.busy = true;
        bool first = !fw.at;
        bool before = fw.present;
        p.startTask("firewall check", [first, before] {
            bool present = firewallRecheck();
            {
                std::lock_guard l2(fwMu);
                fw.busy = false;
            }
            // The first answer is pushed even if unchanged, because until then the result was a
            // plain false for "not known yet".
            if (first || present != before) installPorts().pushState();
        });
    }
    if (!fw.at) return false;
    return !fw.present;
}

void removeFirewallRule() {
    auto& p = installPorts();
    (void)p.runAsAdmin(p.systemTool("netsh.exe"), "advfirewall firewall delete rule name=Orvalesca");
}

bool safeToRemove(const std::filesystem::path& dir) {
    if (dir.empty() || !dir.is_absolute() || !dir.has_relative_path()) return false;
    std::string text = pathText(dir);
    return text.find('%') == std::string::npos && text.find('"') == std::string::npos;
}

bool uninstall() {
    auto& p = installPorts();
    // Comes first because it is the step the user can decline; stopping here leaves the rest of
    // the install intact.
    if (p.logonInstalled()) {
        p.removeLogon();
        // Declined or failed: the service and the sign-in tile would outlive the program.
        if (p.logonInstalled()) {
            logf("uninstall: the sign-in service is still installed; nothing was removed");
            p.tellUser("Orvalesca couldn't remove its sign-in service (it needs administrator rights), so nothing "
                       "was uninstalled. Try again and allow the change.");
            return false;
        }
    }
    p.setAutostart(false);
    p.unregisterOpenWith();
    p.unregisterSendTo();
    removeFirewallRule();
    std::error_code ec;
    std::filesystem::path link = startMenuShortcut();
    if (link.is_absolute()) std::filesystem::remove(link, ec);

    std::vector<std::string> stays;
    const std::filesystem::path config = configDir();
    // Closed before the folder is removed, since Windows normally refuses to delete a file that is
    // still open.
    p.closeLog();
    if (safeToRemove(config))
        std::filesystem::remove_all(config, ec);
    else
        stays.push_back(pathText(config));

    const std::filesystem::path dir = installDir();
    if (safeToRemove(dir)) {
        // The process must be gone before its folder can go: cmd waits about two seconds first.
        std::string line = "\"\"" + pathText(p.systemTool("ping.exe")) + "\" -n 3 127.0.0.1 >nul & rmdir /s /q " +
                           quotedPath(dir) + "\"";
        // cmd strips the first and last quote of such a command, so line carries an extra outer
        // pair and the quotes around ping.exe and the folder survive.
        if (auto st = p.startHidden(p.systemTool("cmd.exe"), "/c " + line); !st) {
            logf("uninstall: {}", st.error().message());
            stays.push_back(pathText(dir));
        }
    } else {
        stays.push_back(pathText(dir));
    }
    if (!stays.empty()) {
        std::string list;
        for (const auto& s : stays)
            list += "\n" + s;
        logf("uninstall: left in place:{}", list);
        p.tellUser("Orvalesca was uninstalled, but these folders stay and can be deleted by hand:" + list);
    }
    return true;
}

void setInstallClockForTests(Clock& c) {
    fwClock = &c;
}

void resetInstallForTests() {
    std::lock_guard lk(fwMu);
    fw = FirewallCache{};
    fwClock = &systemClock();
}

} // namespace orv
