// The tray side of sign-in from the phone: the role a start runs as, turning the service on and
// off, keeping it current, and the route of sign-in requests to the helper.
#include "signin/logon.h"
#include "signin/logon_windows.h"
#include "signin/pipe.h"

#include "base/file.h"
#include "base/log.h"
#include "base/quoted.h"
#include "base/task.h"
#include "base/utf.h"
#include "base/win.h"
#include "core/config.h"
#include "core/presence.h"
#include "core/ui.h"
#include "link/dispatch.h"
#include "link/status.h"
#include "typing/ports.h"

#include <atomic>

namespace orv {
namespace {

using namespace std::chrono_literals;

// One connection for the whole process, made at first use and never destroyed, so a call still
// running at exit doesn't lose it. It trusts a pipe server by this process's own session.
LogonConn& logonClient() {
    static auto* c =
        new LogonConn(pipeDialer(std::wstring(logonwin::pipeName), PipeTrust{.session = logonwin::ownSession()}), systemClock());
    return *c;
}

bool logonRouteWin(const ClientPtr& c, const Msg& m) {
    RoutePorts p{.locked =
                     [] {
                         if (desktopLocked()) return true;
                         // Asked when the desktop check says no. An answer that can't be had
                         // counts as not locked.
                         auto l = sessionLocked();
                         return l && *l;
                     },
                 .call = [](const Msg& x) { return logonClient().call(x); },
                 .statusText = [](std::string_view k) { return uiText(k); }};
    // The reply function holds its own copy of the client pointer, so it doesn't depend on the
    // caller's reference.
    return logonRouteWith(p, m, [c](const Msg& r) { c->send(r); });
}

} // namespace

// False means an ordinary start. The roles return true once their work is done, except that a
// failed install or remove ends the process with exit code 1.
bool logonMain(const std::vector<std::string>& args) {
    switch (logonRole(args)) {
    case LogonRole::none:
        return false;
    case LogonRole::service: {
        logonwin::logonToFile("service");
        std::wstring name = widen(logonServiceName);
        // The table needs a writable name, hence the local string, and a null entry at its end.
        SERVICE_TABLE_ENTRYW table[] = {{name.data(), logonwin::serviceMain}, {nullptr, nullptr}};
        // Blocks until the service has stopped, and fails at once when the process wasn't started
        // by the service manager.
        if (!::StartServiceCtrlDispatcherW(table)) logf("sign-in service: {}", lastError("dispatcher").message());
        return true;
    }
    case LogonRole::helper:
        logonwin::logonToFile("helper");
        logonwin::runLogonHelper(args);
        return true;
    case LogonRole::install:
        logonwin::logonToFile("setup");
        if (auto st = logonwin::installLogonService(args); !st) {
            logf("sign-in: install failed: {}", st.error().message());
            messageBox("Orvalesca", "Couldn't turn on sign-in from the phone:\n" + st.error().message());
            ::ExitProcess(1);
        }
        return true;
    case LogonRole::remove:
        logonwin::logonToFile("setup");
        if (auto st = logonwin::removeLogonService(); !st) {
            logf("sign-in: remove failed: {}", st.error().message());
            ::ExitProcess(1);
        }
        return true;
    case LogonRole::uninstall:
        // Without an installed service there is nothing to remove, so no elevation is asked for.
        if (logonInstalled()) runElevated("--logon-remove", 60s);
        return true;
    }
    return false;
}

// Tells whether the service exists, not whether it runs. It asks for query rights alone, which
// need no elevation; a service manager that can't be opened gives false.
bool logonInstalled() {
    UniqueScHandle scm(::OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT));
    if (!scm) return false;
    UniqueScHandle svc(::OpenServiceW(scm.get(), widen(logonServiceName).c_str(), SERVICE_QUERY_STATUS));
    return static_cast<bool>(svc);
}

namespace {
// Returns the state that results, not whether the change worked: after turning off, true means the
// service is still there.
bool changeLogonEnabled(bool on) {
    auto& p = signinPorts();
    if (on) {
        // The elevated run's word isn't enough: the service must also be found afterwards.
        bool ok = runElevated("--logon-install", 120s) && logonInstalled();
        logf("sign-in from the phone: turned on={}", ok);
        if (ok)
            messageBox("Orvalesca", p.tr("Sign-in from the phone is on. When this PC is locked, open the PC screen on "
                                         "the phone, tap the sign-in screen and type your PIN or password with the "
                                         "phone's keyboard."));
        return ok;
    }
    runElevated("--logon-remove", 60s);
    logonClient().drop();
    // The result of the elevated run isn't used; if the user declines the prompt, the service is
    // still found and the switch stays on.
    bool still = logonInstalled();
    logf("sign-in from the phone: turned off (still installed={})", still);
    return still;
}
} // namespace

// The flag is static, so all calls in the process share it, and logonSwitchOnce gets it together
// with the change to run.
bool setLogonEnabled(bool on) {
    static std::atomic<bool> busy{false};
    return logonSwitchOnce(busy, on, changeLogonEnabled);
}

namespace {
void keepSigninStep() {
    bool installed = logonInstalled();
    // The service is asked for its version only when installed; otherwise an error stands in for
    // the answer.
    Result<std::string> v = installed ? signinPorts().serviceVersion() : Result<std::string>(fail("not installed"));
    // The marker's name is made from the app's version, so a new version has a marker of its own
    // and may ask again.
    std::filesystem::path marker = configDir() / updateAskedName(ORV_VERSION);
    // Past this check the marker is written before the prompt appears: a declined or failed update
    // isn't asked for again at each start of the same version.
    if (keepStep(installed, v, ORV_VERSION, fileExists(marker)) == KeepStep::end) return;
    (void)writeFileInPlace(marker, "");
    logf("sign-in: the service is {}, the app {}: updating it", quoted(v ? *v : std::string()), ORV_VERSION);
    messageBox("Orvalesca", signinPorts().tr("Orvalesca was updated. Approve the next Windows prompt once to update "
                                             "its sign-in part too (sign-in from the phone and fingerprint unlock)."));
    if (runElevated("--logon-install", 120s)) logLine("sign-in: service updated");
}
} // namespace

// Returns at once; the step runs a single time, 15 seconds later, as a task because it can block
// on a message box and then up to 120 seconds on the elevated run.
void keepSigninCurrent() {
    // Waits on the timer thread, not on a thread of its own.
    systemClock().afterFunc(15s, [] { startTask("sign-in keeper", keepSigninStep); });
}

void initLogonRoute() {
    setLogonRoute(logonRouteWin);
}

} // namespace orv
