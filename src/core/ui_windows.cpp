#include "core/ui.h"

#include "base/log.h"
#include "base/utf.h"
#include "base/win.h"

#include <mutex>
#include <utility>

namespace orv {

std::atomic<bool> signalled{false};

namespace {

constexpr UINT infoStyle = MB_OK | MB_ICONINFORMATION | MB_SETFOREGROUND | MB_TOPMOST; // 0x50040
constexpr UINT warnStyle = MB_OK | MB_ICONWARNING | MB_SETFOREGROUND | MB_TOPMOST;     // 0x50030
static_assert(infoStyle == 0x50040 && warnStyle == 0x50030);

constexpr DWORD pairBoxMs = 120'000;
constexpr wchar_t instanceMutex[] = L"Local\\OrvalescaCompanion";
constexpr wchar_t showEvent[] = L"Local\\OrvalescaShowWindow";

void box(std::string_view title, std::string_view text, UINT style) {
    ::MessageBoxW(nullptr, widen(text).c_str(), widen(title).c_str(), style);
}

} // namespace

void messageBox(std::string_view title, std::string_view text) {
    box(title, text, infoStyle);
}
void warnBox(std::string_view title, std::string_view text) {
    box(title, text, warnStyle);
}

namespace {

// The pairing box: one window of our own, on the task of the request that made it; later
// requests only hand it their text. A message box per request would stack one box per code.
constexpr wchar_t pairBoxClass[] = L"OrvalescaPairBox";
constexpr UINT wmPairText = WM_APP + 1; // the model's text changed
constexpr UINT_PTR pairTimer = 1;
constexpr int pairTextId = 100;

struct PairBoxState {
    std::mutex mu;
    PairBox model;
    HWND hwnd = nullptr;    // the box once made, until it goes
    bool closeSoon = false; // closed while still being made
    bool raised = false;    // the main window was brought forward for the code now shown
};
PairBoxState& pairBoxState() {
    static auto* s = new PairBoxState; // never destroyed: a task may still show a code at exit
    return *s;
}

std::wstring pairBoxText() {
    auto& st = pairBoxState();
    std::lock_guard lk(st.mu);
    return widen(st.model.text());
}

// The box leaves the model before it goes, so a request from now on makes a new one.
void endPairBox(HWND w) {
    auto& st = pairBoxState();
    {
        std::lock_guard lk(st.mu);
        if (st.hwnd == w) {
            st.hwnd = nullptr;
            st.model.closed();
        }
    }
    ::DestroyWindow(w);
}

LRESULT CALLBACK pairBoxProc(HWND w, UINT msg, WPARAM wp, LPARAM lp) noexcept {
    try {
        switch (msg) {
        case WM_COMMAND:
            if (LOWORD(wp) == IDOK || LOWORD(wp) == IDCANCEL) endPairBox(w);
            return 0;
        case WM_CLOSE:
            endPairBox(w);
            return 0;
        case WM_TIMER:
            if (wp == pairTimer) endPairBox(w);
            return 0;
        case wmPairText:
            ::SetDlgItemTextW(w, pairTextId, pairBoxText().c_str());
            // The new code lives its own 120 s; the box stays on top but the focus stays put.
            ::SetTimer(w, pairTimer, pairBoxMs, nullptr);
            ::SetWindowPos(w, HWND_TOPMOST, 0, 0, 0, 0, SWP_NOMOVE | SWP_NOSIZE | SWP_NOACTIVATE);
            return 0;
        case WM_DESTROY:
            ::PostQuitMessage(0);
            return 0;
        }
    } catch (...) {
        logLine("pairing box: unexpected failure in its window procedure");
    }
    return ::DefWindowProcW(w, msg, wp, lp);
}

bool registerPairBox() {
    static const bool ok = [] {
        WNDCLASSEXW wc{};
        wc.cbSize = sizeof wc;
        wc.lpfnWndProc = pairBoxProc;
        wc.hInstance = ::GetModuleHandleW(nullptr);
        wc.hCursor = ::LoadCursorW(nullptr, IDC_ARROW);
        wc.hbrBackground = reinterpret_cast<HBRUSH>(COLOR_BTNFACE + 1);
        wc.lpszClassName = pairBoxClass;
        if (::RegisterClassExW(&wc)) return true;
        logf("pairing box: RegisterClassExW: {}", winErrorText(::GetLastError()));
        return false;
    }();
    return ok;
}

// Makes the box and serves it on this task until it goes.
void runPairBox(bool focus) {
    auto& st = pairBoxState();
    HWND w = nullptr;
    if (registerPairBox()) {
        const int width = 420, height = 250;
        int x = (::GetSystemMetrics(SM_CXSCREEN) - width) / 2, y = (::GetSystemMetrics(SM_CYSCREEN) - height) / 2;
        w = ::CreateWindowExW(WS_EX_TOPMOST | WS_EX_DLGMODALFRAME, pairBoxClass, widen(pairTitle).c_str(),
                              WS_POPUP | WS_CAPTION | WS_SYSMENU, x, y, width, height, nullptr, nullptr,
                              ::GetModuleHandleW(nullptr), nullptr);
        if (!w) logf("pairing box: CreateWindowExW: {}", winErrorText(::GetLastError()));
    }
    if (!w) {
        std::lock_guard lk(st.mu);
        st.model.closed();
        return;
    }
    auto font = reinterpret_cast<WPARAM>(::GetStockObject(DEFAULT_GUI_FONT));
    RECT rc{};
    ::GetClientRect(w, &rc);
    HWND label = ::CreateWindowExW(0, L"STATIC", L"", WS_CHILD | WS_VISIBLE | SS_LEFT, 20, 16, rc.right - 40,
                                   rc.bottom - 70, w, reinterpret_cast<HMENU>(static_cast<INT_PTR>(pairTextId)),
                                   nullptr, nullptr);
    HWND ok = ::CreateWindowExW(0, L"BUTTON", L"OK", WS_CHILD | WS_VISIBLE | WS_TABSTOP | BS_DEFPUSHBUTTON,
                                rc.right - 100, rc.bottom - 42, 80, 26, w,
                                reinterpret_cast<HMENU>(static_cast<INT_PTR>(IDOK)), nullptr, nullptr);
    for (HWND c : {label, ok})
        if (c) ::SendMessageW(c, WM_SETFONT, font, TRUE);
    // Published with the text read under the same lock: a request that came meanwhile is shown.
    std::wstring text;
    bool closeSoon;
    {
        std::lock_guard lk(st.mu);
        st.hwnd = w;
        text = widen(st.model.text());
        closeSoon = std::exchange(st.closeSoon, false);
    }
    if (closeSoon) {
        endPairBox(w);
        w = nullptr;
    }
    if (w) {
        ::SetWindowTextW(label, text.c_str());
        ::SetTimer(w, pairTimer, pairBoxMs, nullptr);
        ::ShowWindow(w, focus ? SW_SHOW : SW_SHOWNOACTIVATE);
        if (focus) ::SetForegroundWindow(w);
    }
    MSG m;
    while (::GetMessageW(&m, nullptr, 0, 0) > 0) {
        if (::IsDialogMessageW(w, &m)) continue;
        ::TranslateMessage(&m);
        ::DispatchMessageW(&m);
    }
}

} // namespace

void showPairCode(const std::string& device, const std::string& code) {
    auto& p = shellPorts();
    auto& st = pairBoxState();
    bool raise;
    {
        std::lock_guard lk(st.mu);
        raise = !std::exchange(st.raised, true);
    }
    p.setPairing(PairingCard{device, code});
    // Forward once until the code goes: a stream of requests must not keep taking the focus
    // from what the user is typing. Later codes reach the card already on screen.
    if (raise) p.openWindow(false);
    if (p.mainWindowExists()) return;
    PairBox::Step step;
    HWND w;
    {
        std::lock_guard lk(st.mu);
        step = st.model.show(device, code);
        w = st.hwnd;
        if (step.open) st.closeSoon = false;
    }
    if (step.open) return runPairBox(step.focus);
    // Still being made when w is null: its maker reads the newest text when it publishes the box.
    if (w) ::PostMessageW(w, wmPairText, 0, 0);
}

void closePairCode() {
    shellPorts().setPairing(std::nullopt);
    auto& st = pairBoxState();
    HWND w;
    {
        std::lock_guard lk(st.mu);
        w = st.hwnd;
        if (!w && st.model.standing()) st.closeSoon = true;
        st.raised = false;
    }
    if (w) ::PostMessageW(w, WM_CLOSE, 0, 0);
}

bool singleInstance() {
    // Held, never closed, for the life of the process.
    ::SetLastError(ERROR_SUCCESS); // a stale ERROR_ALREADY_EXISTS must not make this start a second one
    HANDLE m = ::CreateMutexW(nullptr, FALSE, instanceMutex);
    if (::GetLastError() != ERROR_ALREADY_EXISTS) return true;
    if (m) ::CloseHandle(m);
    UniqueHandle ev(::OpenEventW(EVENT_MODIFY_STATE, FALSE, showEvent));
    if (!ev) return false;
    ::SetEvent(ev.get());
    signalled = true;
    return false;
}

void showEventLoop() {
    // Kept open for the life of the process: the system's wait thread watches it.
    HANDLE ev = ::CreateEventW(nullptr, FALSE, FALSE, showEvent);
    if (!ev) {
        logf("show event: {}", winErrorText(::GetLastError()));
        return;
    }
    auto st = onSignal(ev, "event loop", [] {
        logLine("show event: opening the window");
        shellPorts().openWindow(true);
    });
    if (!st) {
        logf("show event: {}", st.error().message());
        ::CloseHandle(ev);
    }
}

} // namespace orv
