// The helper: the service's process in the console session, which acts on the sign-in screen for
// the tray's requests through the sign-in pipe.
#include "signin/logon.h"
#include "signin/logon_windows.h"
#include "signin/pipe.h"

#include "base/log.h"
#include "base/task.h"
#include "base/utf.h"
#include "base/win.h"
#include "core/presence.h"

namespace orv::logonwin {
namespace {

using namespace std::chrono_literals;

class WinSecureDesk final : public SecureDesk {
public:
    void pressKey(const std::string& combo, std::int64_t n) override { signinPorts().pressKey(combo, n); }
    void typeKeys(const std::string& text, std::string_view nl) override { signinPorts().typeKeys(text, nl); }
    bool clickAt(std::int64_t x, std::int64_t y, const std::string& btn, std::int64_t n) override {
        return signinPorts().clickAt(x, y, btn, n);
    }
    void mouseInput(const Msg& m) override { signinPorts().mouseInput(m); }
    Result<Msg> captureScreen(std::int64_t width) override { return signinPorts().captureScreen(width); }
    // The worker thread's desktop while it is also the input desktop, else nothing: once the user
    // unlocks, input goes to another desktop, while the thread stays where it was attached.
    std::string desktopName() override {
        std::string thread = nameOf(::GetThreadDesktop(::GetCurrentThreadId()));
        UniqueHdesk in(::OpenInputDesktop(0, FALSE, DESKTOP_READOBJECTS));
        if (!in) return {};
        std::string input = nameOf(in.get());
        return thread == input ? thread : std::string();
    }

private:
    static std::string nameOf(HDESK d) {
        wchar_t name[64] = {};
        DWORD n = 0;
        if (!d || !::GetUserObjectInformationW(d, UOI_NAME, name, sizeof name - sizeof(wchar_t), &n)) return {};
        return narrow(name);
    }
};

SecureJobs& secureJobs() {
    static auto* j = new SecureJobs;
    return *j;
}

void secureWorker() {
    // The desktop this thread is attached to: held while it is, so for the thread's (the helper's)
    // life once it is set.
    UniqueHdesk held;
    secureJobs().serve([&held] {
        UniqueHdesk d(::OpenInputDesktop(0, FALSE, 0x1FF));
        if (!d) return;
        if (::SetThreadDesktop(d.get())) {
            if (held.get() == d.get())
                d.release();
            else
                held = std::move(d);
        }
    });
}

} // namespace

void runLogonHelper(const std::vector<std::string>& args) {
    if (auto pid = parentArg(args)) {
        // Held for the process's life: the helper ends when the service does.
        HANDLE parent = ::OpenProcess(SYNCHRONIZE, FALSE, *pid);
        if (parent) {
            startTask("parent watch", [parent] {
                ::WaitForSingleObject(parent, INFINITE);
                logLine("the service is gone: helper exits");
                ::ExitProcess(0);
            });
        }
    }
    // Its log is on disk: not even the lengths of PINs and passwords go there.
    signinPorts().quietTyping();
    startTask("secure worker", secureWorker);
    static WinSecureDesk desk;
    LogonDoPorts ports{.sessionLocked = sessionLocked,
                       .onInputDesktop = [](std::function<void()> job) { return secureJobs().run(std::move(job)); },
                       .desk = &desk};
    std::uint32_t session = ownSession();
    // A name a user took first is retried, and logged once, instead of the helper exiting and the
    // service starting it again every 2 s.
    PipeServerOptions o{.name = std::wstring(pipeName),
                        .sddl = std::string(pipeSddl),
                        .checkClient = [session](std::uintptr_t h) { return checkPipeCaller(h, session); },
                        .answer = [ports](const Msg& m) { return logonDo(m, ports); },
                        .retryFirst = true,
                        .retryWait = 5s};
    // Only a bad descriptor ends the server; it is logged here.
    if (auto st = runPipeServer(o); !st) logLine(st.error().message());
}

} // namespace orv::logonwin
