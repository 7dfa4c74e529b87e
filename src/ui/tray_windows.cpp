// The tray facility: a hidden window on the main thread owns the notification-area icon and
// its popup menu; one task serves the clicks (tray.cpp's menu loop). What the menu holds lives
// in TrayMenuState; this file only turns it into an icon and a popup menu.
#include "ui/tray.h"

#include "base/log.h"
#include "base/task.h"
#include "base/utf.h"
#include "base/win.h"
#include "ui/hold.h"
#include "ui/icon.h"
#include "ui/promote.h"
#include "ui/tray_menu_state.h"

#include <commctrl.h>
#include <shellapi.h>

#include <map>
#include <mutex>

namespace orv {

namespace {

// The same three facts hold-to-talk relies on (the message and the id in ui/hold.h).
constexpr const wchar_t* trayClass = L"SystrayClass";
static_assert(trayCallbackMsg == WM_USER + 1);
constexpr UINT wmTraySync = WM_APP + 40;
constexpr UINT wmTrayQuit = WM_APP + 41;

thread_local int inWndProc = 0;
std::atomic<DWORD> windowThread{0}; // set once the window exists

// The window's thread hands its lines to a task: writing the log file must never hold up the
// menu's modal loop or Explorer's calls into the window. Before the window exists (a failed
// start ends the program at once) the line is written directly.
void trayLog(std::string line) {
    if (inWndProc > 0 || GetCurrentThreadId() == windowThread.load())
        startTask("tray log", [line = std::move(line)] { logLine(line); });
    else
        logLine(line);
}

// "tray: <call>: <system message>" for the first failure of a call site, and again only after
// it has succeeded in between. Call it right after the call: it reads GetLastError first.
bool checkCall(FailOnce& site, std::string_view call, bool ok) {
    if (ok) {
        site.succeeded();
        return true;
    }
    DWORD code = GetLastError();
    if (site.failed()) trayLog("tray: " + winError(call, code).message());
    return false;
}

bool checkCode(FailOnce& site, std::string_view call, bool ok, DWORD code) {
    if (ok) {
        site.succeeded();
        return true;
    }
    if (site.failed()) trayLog("tray: " + winError(call, code).message());
    return false;
}

// One gate per call site.
struct CallSites {
    FailOnce registerMessage, registerClass, createWindow, getDC, iconBitmap, iconMask, iconCreate;
    FailOnce notifyAdd, notifyModify, notifyInfo, notifyDelete;
    FailOnce popupMenu, subMenu, appendMenu, cursorPos, foreground, trackMenu, itemRect;
    FailOnce postSync, postQuit, postNull, destroyWindow, tipControls, tipWindow, moduleName;
};
CallSites calls;

UINT taskbarCreatedMsg() {
    static UINT m = [] {
        UINT id = RegisterWindowMessageW(L"TaskbarCreated");
        checkCall(calls.registerMessage, "RegisterWindowMessageW", id != 0);
        return id;
    }();
    return m;
}

UniqueHicon iconFromIco(const std::vector<std::uint8_t>& ico) {
    auto img = decodeIco(ico);
    if (!img) {
        logLine("tray: " + img.error().message());
        return {};
    }
    BITMAPV5HEADER bi{};
    bi.bV5Size = sizeof bi;
    bi.bV5Width = iconSide;
    bi.bV5Height = -iconSide;
    bi.bV5Planes = 1;
    bi.bV5BitCount = 32;
    bi.bV5Compression = BI_BITFIELDS;
    bi.bV5RedMask = 0x00FF0000;
    bi.bV5GreenMask = 0x0000FF00;
    bi.bV5BlueMask = 0x000000FF;
    bi.bV5AlphaMask = 0xFF000000;
    void* bits = nullptr;
    HDC dc = GetDC(nullptr);
    if (!checkCall(calls.getDC, "GetDC", dc != nullptr)) return {};
    UniqueGdiObj colour(CreateDIBSection(dc, reinterpret_cast<BITMAPINFO*>(&bi), DIB_RGB_COLORS, &bits, nullptr, 0));
    checkCall(calls.iconBitmap, "CreateDIBSection", colour && bits != nullptr);
    ReleaseDC(nullptr, dc);
    if (!colour || bits == nullptr) return {};
    auto* px = static_cast<std::uint8_t*>(bits);
    for (std::size_t i = 0; i < img->size(); i += 4) {
        px[i] = (*img)[i + 2];
        px[i + 1] = (*img)[i + 1];
        px[i + 2] = (*img)[i];
        px[i + 3] = (*img)[i + 3];
    }
    UniqueGdiObj mask(CreateBitmap(iconSide, iconSide, 1, 1, nullptr));
    if (!checkCall(calls.iconMask, "CreateBitmap", static_cast<bool>(mask))) return {};
    ICONINFO ii{
        .fIcon = TRUE, .hbmMask = static_cast<HBITMAP>(mask.get()), .hbmColor = static_cast<HBITMAP>(colour.get())};
    UniqueHicon icon(CreateIconIndirect(&ii));
    checkCall(calls.iconCreate, "CreateIconIndirect", static_cast<bool>(icon));
    return icon;
}

void copyCut(wchar_t* dst, std::size_t cap, const std::string& text) {
    std::wstring w = widen(utf16Prefix(text, cap - 1));
    std::copy(w.begin(), w.end(), dst);
    dst[w.size()] = L'\0';
}

class WinTray final : public TrayPort {
public:
    // TrayPort: state changes are kept in state_ and applied on the window's thread; the menu
    // is built from it each time it opens.
    void setMenu(std::vector<MenuEntry> entries) override { state_.setMenu(std::move(entries)); }
    void setLook(TrayLook look) override {
        state_.setLook(look);
        sync();
    }
    void setTooltip(const std::string& text) override {
        state_.setTooltip(text);
        sync();
    }
    void setTitle(TrayItem item, const std::string& title) override { state_.setTitle(item, title); }
    void setChecked(TrayItem item, bool on) override { state_.setChecked(item, on); }
    void setHidden(TrayItem item, bool hidden) override { state_.setHidden(item, hidden); }
    void setLeftClick(std::function<void()> fn) override {
        std::lock_guard lock(mu_);
        leftClick_ = std::move(fn);
    }
    std::optional<TrayItem> takeClick() override { return state_.takeClick(); }
    void quit() override {
        if (!state_.quit()) return;
        if (HWND w = hwnd_.load()) checkCall(calls.postQuit, "PostMessageW", PostMessageW(w, wmTrayQuit, 0, 0) != 0);
    }
    void notify(const std::string& title, const std::string& text) override {
        {
            std::lock_guard lock(mu_);
            balloon_ = {title, text};
        }
        sync();
    }

    // The window's thread.
    bool create() {
        WNDCLASSEXW wc{.cbSize = sizeof(WNDCLASSEXW),
                       .lpfnWndProc = wndProc,
                       .hInstance = GetModuleHandleW(nullptr),
                       .lpszClassName = trayClass};
        bool registered = RegisterClassExW(&wc) != 0;
        DWORD code = GetLastError();
        // A class left from an earlier loop of this process is as good as a new one.
        checkCode(calls.registerClass, "RegisterClassExW", registered || code == ERROR_CLASS_ALREADY_EXISTS, code);
        taskbarCreatedMsg();
        // A hidden top-level window, not a message-only one: only top-level windows hear the
        // "TaskbarCreated" broadcast after Explorer restarts.
        HWND w = CreateWindowExW(WS_EX_TOOLWINDOW, trayClass, L"Orvalesca", WS_POPUP, 0, 0, 0, 0, nullptr, nullptr,
                                 GetModuleHandleW(nullptr), this);
        if (!checkCall(calls.createWindow, "CreateWindowExW", w != nullptr)) return false;
        hwnd_.store(w);
        windowThread.store(GetCurrentThreadId());
        icons_[TrayLook::idle] = iconFromIco(iconIdle);
        icons_[TrayLook::connected] = iconFromIco(iconConnected);
        icons_[TrayLook::paused] = iconFromIco(iconPaused);
        addIcon();
        // Our own window reports its icon's mouse messages to hold-to-talk itself.
        trayTold().setHooked(true);
        return true;
    }

    void removeIcon() {
        NOTIFYICONDATAW nid = baseData();
        checkCall(calls.notifyDelete, "Shell_NotifyIconW(NIM_DELETE)", Shell_NotifyIconW(NIM_DELETE, &nid) != 0);
    }

private:
    static LRESULT CALLBACK wndProc(HWND w, UINT msg, WPARAM wp, LPARAM lp) noexcept {
        struct Inside {
            Inside() { ++inWndProc; }
            ~Inside() { --inWndProc; }
        } inside;
        try {
            if (msg == WM_NCCREATE) {
                auto* cs = reinterpret_cast<CREATESTRUCTW*>(lp);
                SetWindowLongPtrW(w, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(cs->lpCreateParams));
            }
            auto* self = reinterpret_cast<WinTray*>(GetWindowLongPtrW(w, GWLP_USERDATA));
            if (self != nullptr) {
                if (auto r = self->handle(w, msg, wp, lp)) return *r;
            }
        } catch (...) {
            try {
                trayLog("tray: a message handler failed: " + currentExceptionText());
            } catch (...) {
            }
            return 0;
        }
        return DefWindowProcW(w, msg, wp, lp);
    }

    std::optional<LRESULT> handle(HWND w, UINT msg, WPARAM wp, LPARAM lp) {
        // Without the registered message, 0 would match every WM_NULL.
        if (UINT created = taskbarCreatedMsg(); created != 0 && msg == created) {
            addIcon();
            return 0;
        }
        switch (msg) {
        case trayCallbackMsg:
            noteTold(LOWORD(lp));
            switch (LOWORD(lp)) {
            case WM_LBUTTONUP:
                fireLeftClick();
                break;
            case WM_RBUTTONUP:
            case WM_CONTEXTMENU:
                showMenu(w);
                break;
            }
            return 0;
        case WM_COMMAND:
            if (HIWORD(wp) == 0) {
                if (auto item = trayItemOfCommand(LOWORD(wp)); item && state_.click(*item)) trayClicked();
            }
            return 0;
        case WM_MENUSELECT:
            menuTip(w, LOWORD(wp), HIWORD(wp), reinterpret_cast<HMENU>(lp));
            return 0;
        case wmTraySync:
            apply();
            return 0;
        case wmTrayQuit:
            removeIcon();
            checkCall(calls.destroyWindow, "DestroyWindow", DestroyWindow(w) != 0);
            return 0;
        case WM_DESTROY:
            hwnd_.store(nullptr);
            PostQuitMessage(0);
            return 0;
        }
        return std::nullopt;
    }

    // What a press on the icon is checked against: the icon's own mouse messages.
    static void noteTold(UINT mouseMsg) {
        if (mouseMsg != WM_MOUSEMOVE && mouseMsg != WM_LBUTTONDOWN && mouseMsg != WM_LBUTTONDBLCLK) return;
        POINT p{};
        GetCursorPos(&p);
        trayTold().note(mouseMsg, p.x, p.y, systemClock().now());
    }

    void sync() {
        if (HWND w = hwnd_.load()) checkCall(calls.postSync, "PostMessageW", PostMessageW(w, wmTraySync, 0, 0) != 0);
    }

    NOTIFYICONDATAW baseData() {
        NOTIFYICONDATAW nid{};
        nid.cbSize = sizeof nid;
        nid.hWnd = hwnd_.load();
        nid.uID = trayIconID;
        return nid;
    }

    // Icon and tooltip as they are now.
    NOTIFYICONDATAW iconData() {
        NOTIFYICONDATAW nid = baseData();
        nid.uFlags = NIF_MESSAGE | NIF_ICON | NIF_TIP;
        nid.uCallbackMessage = trayCallbackMsg;
        nid.hIcon = icons_[state_.look()].get();
        std::string tip = state_.tooltip();
        copyCut(nid.szTip, std::size(nid.szTip), tip.empty() ? "Orvalesca" : tip);
        return nid;
    }

    void addIcon() {
        NOTIFYICONDATAW nid = iconData();
        bool added = Shell_NotifyIconW(NIM_ADD, &nid) != 0;
        DWORD code = GetLastError();
        // An icon that is still there (the broadcast came without a restart) is changed instead.
        if (!added) added = Shell_NotifyIconW(NIM_MODIFY, &nid) != 0;
        if (checkCode(calls.notifyAdd, "Shell_NotifyIconW(NIM_ADD)", added, code)) trayLog("tray: icon added");
    }

    void apply() {
        NOTIFYICONDATAW nid = iconData();
        checkCall(calls.notifyModify, "Shell_NotifyIconW(NIM_MODIFY)", Shell_NotifyIconW(NIM_MODIFY, &nid) != 0);
        std::optional<std::pair<std::string, std::string>> balloon;
        {
            std::lock_guard lock(mu_);
            balloon.swap(balloon_);
        }
        if (!balloon) return;
        NOTIFYICONDATAW info = baseData();
        info.uFlags = NIF_INFO;
        info.dwInfoFlags = NIIF_INFO | NIIF_RESPECT_QUIET_TIME;
        copyCut(info.szInfoTitle, 64, balloon->first);
        copyCut(info.szInfo, 256, balloon->second);
        // A balloon that cannot be shown is only noted: nothing else depends on it.
        checkCall(calls.notifyInfo, "Shell_NotifyIconW(NIF_INFO)", Shell_NotifyIconW(NIM_MODIFY, &info) != 0);
    }

    void fireLeftClick() {
        std::function<void()> fn;
        {
            std::lock_guard lock(mu_);
            fn = leftClick_;
        }
        if (fn) startTask("tray click", std::move(fn));
    }

    // The popup menu as the state holds it now; null when it cannot be built.
    UniqueHmenu buildMenu() {
        std::vector<MenuRow> rows = state_.rows();
        tips_.clear();
        if (rows.empty()) return {};
        UniqueHmenu menu(CreatePopupMenu());
        if (!checkCall(calls.popupMenu, "CreatePopupMenu", static_cast<bool>(menu))) return {};
        UniqueHmenu sub(CreatePopupMenu());
        checkCall(calls.subMenu, "CreatePopupMenu", static_cast<bool>(sub));
        HMENU subMenu = sub.get();
        // One verdict per build: a failing item must not re-arm the log for the next one.
        bool appended = true;
        DWORD code = 0;
        auto append = [&](HMENU into, UINT flags, UINT_PTR id, const wchar_t* title) {
            if (into == nullptr || AppendMenuW(into, flags, id, title)) return true;
            if (appended) code = GetLastError();
            appended = false;
            return false;
        };
        for (const MenuRow& r : rows) {
            HMENU into = r.inSubmenu ? subMenu : menu.get();
            std::wstring title = widen(r.title);
            switch (r.kind) {
            case MenuRow::Kind::separator:
                append(into, MF_SEPARATOR, 0, nullptr);
                break;
            case MenuRow::Kind::submenu:
                // The menu owns the submenu once it holds it.
                if (sub && append(menu.get(), MF_POPUP | MF_STRING, reinterpret_cast<UINT_PTR>(subMenu), title.c_str()))
                    (void)sub.release();
                break;
            case MenuRow::Kind::item:
                append(into,
                       MF_STRING | (r.checked ? MF_CHECKED : MF_UNCHECKED) | (r.disabled ? MF_GRAYED : MF_ENABLED),
                       r.id, title.c_str());
                if (!r.tooltip.empty()) tips_[r.id] = widen(r.tooltip);
                break;
            }
        }
        checkCode(calls.appendMenu, "AppendMenuW", appended, code);
        return menu;
    }

    void showMenu(HWND w) {
        UniqueHmenu menu = buildMenu();
        if (!menu) return;
        POINT pt{};
        checkCall(calls.cursorPos, "GetCursorPos", GetCursorPos(&pt) != 0);
        // Without the foreground the menu would not close when the user clicks elsewhere.
        checkCall(calls.foreground, "SetForegroundWindow", SetForegroundWindow(w) != 0);
        // TPM_RETURNCMD gives 0 both for "nothing chosen" and for a failure: the error code tells.
        SetLastError(ERROR_SUCCESS);
        UINT cmd = static_cast<UINT>(
            TrackPopupMenu(menu.get(), TPM_RETURNCMD | TPM_NONOTIFY | TPM_RIGHTBUTTON, pt.x, pt.y, 0, w, nullptr));
        DWORD code = cmd == 0 ? GetLastError() : ERROR_SUCCESS;
        checkCode(calls.trackMenu, "TrackPopupMenu", code == ERROR_SUCCESS, code);
        checkCall(calls.postNull, "PostMessageW", PostMessageW(w, WM_NULL, 0, 0) != 0);
        hideTip();
        if (auto item = trayItemOfCommand(cmd); item && state_.click(*item)) trayClicked();
    }

    // Menus have no tooltips of their own: a tracking tooltip follows the selected item.
    void menuTip(HWND w, UINT id, UINT flags, HMENU menu) {
        if (flags == 0xFFFF && menu == nullptr) {
            hideTip();
            return;
        }
        auto it = tips_.find(id);
        if ((flags & MF_POPUP) || it == tips_.end() || !ensureTip(w)) {
            hideTip();
            return;
        }
        int pos = -1;
        for (int i = 0, n = GetMenuItemCount(menu); i < n; ++i)
            if (GetMenuItemID(menu, i) == id) pos = i;
        RECT rc;
        if (pos < 0) return;
        if (!checkCall(calls.itemRect, "GetMenuItemRect", GetMenuItemRect(w, menu, static_cast<UINT>(pos), &rc) != 0))
            return;
        TOOLINFOW ti = toolInfo(w);
        ti.lpszText = it->second.data();
        SendMessageW(tip_.get(), TTM_UPDATETIPTEXTW, 0, reinterpret_cast<LPARAM>(&ti));
        SendMessageW(tip_.get(), TTM_TRACKPOSITION, 0, MAKELPARAM(rc.right + 4, rc.top));
        SendMessageW(tip_.get(), TTM_TRACKACTIVATE, TRUE, reinterpret_cast<LPARAM>(&ti));
    }

    TOOLINFOW toolInfo(HWND w) {
        TOOLINFOW ti{};
        ti.cbSize = TTTOOLINFOW_V2_SIZE;
        ti.uFlags = TTF_TRACK | TTF_ABSOLUTE;
        ti.hwnd = w;
        ti.uId = 1;
        return ti;
    }

    // Tried once: menus work without their tooltips.
    bool ensureTip(HWND w) {
        if (tip_) return true;
        if (tipFailed_) return false;
        tipFailed_ = true;
        using InitFn = BOOL(WINAPI*)(const INITCOMMONCONTROLSEX*);
        static SysProc<InitFn> initControls(L"comctl32.dll", "InitCommonControlsEx");
        if (!initControls) {
            trayLog("tray: InitCommonControlsEx: not in comctl32.dll");
            return false;
        }
        INITCOMMONCONTROLSEX icc{sizeof icc, ICC_WIN95_CLASSES};
        if (!checkCall(calls.tipControls, "InitCommonControlsEx", initControls.get()(&icc) != 0)) return false;
        tip_ = UniqueHwnd(CreateWindowExW(WS_EX_TOPMOST, TOOLTIPS_CLASSW, nullptr, WS_POPUP | TTS_NOPREFIX, 0, 0, 0, 0,
                                          w, nullptr, GetModuleHandleW(nullptr), nullptr));
        if (!checkCall(calls.tipWindow, "CreateWindowExW(tooltip)", static_cast<bool>(tip_))) return false;
        tipFailed_ = false;
        SendMessageW(tip_.get(), TTM_SETMAXTIPWIDTH, 0, 360);
        TOOLINFOW ti = toolInfo(w);
        ti.lpszText = const_cast<wchar_t*>(L"");
        SendMessageW(tip_.get(), TTM_ADDTOOLW, 0, reinterpret_cast<LPARAM>(&ti));
        return true;
    }

    void hideTip() {
        if (!tip_) return;
        TOOLINFOW ti = toolInfo(hwnd_.load());
        SendMessageW(tip_.get(), TTM_TRACKACTIVATE, FALSE, reinterpret_cast<LPARAM>(&ti));
    }

    TrayMenuState state_;
    std::mutex mu_;
    std::function<void()> leftClick_;                            // under mu_
    std::optional<std::pair<std::string, std::string>> balloon_; // under mu_
    std::atomic<HWND> hwnd_{nullptr};
    std::map<TrayLook, UniqueHicon> icons_; // made before the icon is added, read on the window's thread
    // The window's thread only.
    std::map<UINT, std::wstring> tips_;
    UniqueHwnd tip_;
    bool tipFailed_ = false;
};

} // namespace

int runTrayLoop(const std::function<void()>& ready) {
    makeTrayIcons();
    // Lives until the process ends: the menu task may still hold it after the loop returns.
    static WinTray* tray = new WinTray;
    if (!tray->create()) return 1;
    setTrayPort(tray);
    if (ready) startTask("tray ready", ready);
    MSG m;
    int got;
    // The loop also watches the named events of a second start (showing the window, files to send).
    while ((got = getMessageOrSignal(m)) > 0) {
        TranslateMessage(&m);
        DispatchMessageW(&m);
    }
    // The program ends next: written directly, a task might not get to it.
    if (got < 0) logLine("tray: " + lastError("MsgWaitForMultipleObjectsEx").message());
    return 0;
}

std::string runningExe() {
    std::wstring buf(32768, L'\0');
    DWORD n = GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
    if (!checkCall(calls.moduleName, "GetModuleFileNameW", n != 0 && n < buf.size())) return {};
    buf.resize(n);
    return narrow(buf);
}

void shellOpen(const std::string& target) {
    std::wstring t = widen(target);
    auto r = reinterpret_cast<INT_PTR>(ShellExecuteW(nullptr, nullptr, t.c_str(), nullptr, nullptr, SW_SHOWNORMAL));
    if (r <= 32) logf("shell open {}: error {}", target, static_cast<long long>(r));
}

} // namespace orv
