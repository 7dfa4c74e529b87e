// The tray facility: a hidden window on the main thread owns the notification-area icon and
// its popup menu; one task serves the clicks (tray.cpp's menu loop).
#include "ui/tray.h"

#include "base/log.h"
#include "base/task.h"
#include "base/utf.h"
#include "base/win.h"
#include "ui/icon.h"
#include "ui/promote.h"

#include <commctrl.h>
#include <shellapi.h>

#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>

namespace orv {

namespace {

// The same three facts hold-to-talk relies on.
constexpr const wchar_t* trayClass = L"SystrayClass";
constexpr UINT trayCallbackMsg = WM_USER + 1; // 1025
constexpr UINT trayIconID = 100;
constexpr UINT wmTraySync = WM_APP + 40;
constexpr UINT wmTrayQuit = WM_APP + 41;
constexpr UINT cmdBase = 1000;

UINT taskbarCreatedMsg() {
    static UINT m = RegisterWindowMessageW(L"TaskbarCreated");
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
    UniqueGdiObj colour(CreateDIBSection(dc, reinterpret_cast<BITMAPINFO*>(&bi), DIB_RGB_COLORS, &bits, nullptr, 0));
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
    ICONINFO ii{
        .fIcon = TRUE, .hbmMask = static_cast<HBITMAP>(mask.get()), .hbmColor = static_cast<HBITMAP>(colour.get())};
    return UniqueHicon(CreateIconIndirect(&ii));
}

void copyCut(wchar_t* dst, std::size_t cap, const std::string& text) {
    std::wstring w = widen(utf16Prefix(text, cap - 1));
    std::copy(w.begin(), w.end(), dst);
    dst[w.size()] = L'\0';
}

class WinTray final : public TrayPort {
public:
    // TrayPort: state changes are kept here and applied on the window's thread.
    void setMenu(std::vector<MenuEntry> entries) override {
        std::lock_guard lock(mu_);
        state_.entries = std::move(entries);
    }
    void setLook(TrayLook look) override {
        {
            std::lock_guard lock(mu_);
            state_.look = look;
        }
        sync();
    }
    void setTooltip(const std::string& text) override {
        {
            std::lock_guard lock(mu_);
            state_.tooltip = text;
        }
        sync();
    }
    void setTitle(TrayItem item, const std::string& title) override {
        std::lock_guard lock(mu_);
        if (MenuEntry* e = state_.find(item)) e->title = title;
    }
    void setChecked(TrayItem item, bool on) override {
        std::lock_guard lock(mu_);
        if (MenuEntry* e = state_.find(item)) e->checked = on;
    }
    void setHidden(TrayItem item, bool hidden) override {
        std::lock_guard lock(mu_);
        if (MenuEntry* e = state_.find(item)) e->hidden = hidden;
    }
    void setLeftClick(std::function<void()> fn) override {
        std::lock_guard lock(mu_);
        leftClick_ = std::move(fn);
    }
    std::optional<TrayItem> nextClick() override {
        std::unique_lock lock(mu_);
        cv_.wait(lock, [&] { return quitting_ || !clicks_.empty(); });
        if (quitting_) return std::nullopt;
        TrayItem item = clicks_.front();
        clicks_.pop_front();
        return item;
    }
    void quit() override {
        {
            std::lock_guard lock(mu_);
            if (quitting_) return;
            quitting_ = true;
        }
        cv_.notify_all();
        if (HWND w = hwnd_.load()) PostMessageW(w, wmTrayQuit, 0, 0);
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
        RegisterClassExW(&wc);
        // A hidden top-level window, not a message-only one: only top-level windows hear the
        // "TaskbarCreated" broadcast after Explorer restarts.
        HWND w = CreateWindowExW(WS_EX_TOOLWINDOW, trayClass, L"Orvalesca", WS_POPUP, 0, 0, 0, 0, nullptr, nullptr,
                                 GetModuleHandleW(nullptr), this);
        if (w == nullptr) {
            logLine("tray: " + lastError("CreateWindowExW").message());
            return false;
        }
        hwnd_.store(w);
        icons_[TrayLook::idle] = iconFromIco(iconIdle);
        icons_[TrayLook::connected] = iconFromIco(iconConnected);
        icons_[TrayLook::paused] = iconFromIco(iconPaused);
        addIcon();
        return true;
    }

    void removeIcon() {
        NOTIFYICONDATAW nid = baseData();
        Shell_NotifyIconW(NIM_DELETE, &nid);
    }

private:
    static LRESULT CALLBACK wndProc(HWND w, UINT msg, WPARAM wp, LPARAM lp) noexcept {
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
            logLine("tray: a message handler failed: " + currentExceptionText());
            return 0;
        }
        return DefWindowProcW(w, msg, wp, lp);
    }

    std::optional<LRESULT> handle(HWND w, UINT msg, WPARAM wp, LPARAM lp) {
        if (msg == taskbarCreatedMsg()) {
            addIcon();
            return 0;
        }
        switch (msg) {
        case trayCallbackMsg:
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
            if (HIWORD(wp) == 0 && LOWORD(wp) > cmdBase) click(static_cast<TrayItem>(LOWORD(wp) - cmdBase));
            return 0;
        case WM_MENUSELECT:
            menuTip(w, LOWORD(wp), HIWORD(wp), reinterpret_cast<HMENU>(lp));
            return 0;
        case wmTraySync:
            apply();
            return 0;
        case wmTrayQuit:
            removeIcon();
            DestroyWindow(w);
            return 0;
        case WM_DESTROY:
            hwnd_.store(nullptr);
            PostQuitMessage(0);
            return 0;
        }
        return std::nullopt;
    }

    void sync() {
        if (HWND w = hwnd_.load()) PostMessageW(w, wmTraySync, 0, 0);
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
        std::lock_guard lock(mu_);
        nid.hIcon = icons_[state_.look].get();
        copyCut(nid.szTip, std::size(nid.szTip), state_.tooltip.empty() ? "Orvalesca" : state_.tooltip);
        return nid;
    }

    void addIcon() {
        NOTIFYICONDATAW nid = iconData();
        if (Shell_NotifyIconW(NIM_ADD, &nid) || Shell_NotifyIconW(NIM_MODIFY, &nid))
            logLine("tray: icon added");
        else
            logLine("tray: " + lastError("Shell_NotifyIconW").message());
    }

    void apply() {
        NOTIFYICONDATAW nid = iconData();
        Shell_NotifyIconW(NIM_MODIFY, &nid);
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
        Shell_NotifyIconW(NIM_MODIFY, &info); // a balloon that cannot be shown is no error
    }

    void fireLeftClick() {
        std::function<void()> fn;
        {
            std::lock_guard lock(mu_);
            fn = leftClick_;
        }
        if (fn) startTask("tray click", std::move(fn));
    }

    // Only items the menu shows and allows are served, whoever sent the command.
    void click(TrayItem item) {
        {
            std::lock_guard lock(mu_);
            const MenuEntry* e = state_.find(item);
            if (e == nullptr || e->hidden || e->disabled || quitting_) return;
            clicks_.push_back(item);
        }
        cv_.notify_one();
    }

    void showMenu(HWND w) {
        TrayState s;
        {
            std::lock_guard lock(mu_);
            s = state_;
        }
        if (s.entries.empty()) return;
        UniqueHmenu menu(CreatePopupMenu());
        HMENU sub = CreatePopupMenu(); // owned by menu once appended
        bool subAppended = false;
        tips_.clear();
        bool any = false;
        for (const MenuEntry& e : s.entries) {
            if (e.hidden) continue;
            HMENU into = e.inSubmenu ? sub : menu.get();
            UINT id = cmdBase + static_cast<UINT>(e.item);
            if (e.separatorBefore && any && !e.inSubmenu) AppendMenuW(into, MF_SEPARATOR, 0, nullptr);
            if (!e.inSubmenu) any = true;
            std::wstring title = widen(e.title);
            if (e.item == TrayItem::modeMenu) {
                AppendMenuW(menu.get(), MF_POPUP | MF_STRING, reinterpret_cast<UINT_PTR>(sub), title.c_str());
                subAppended = true;
                continue;
            }
            UINT flags = MF_STRING | (e.checked ? MF_CHECKED : MF_UNCHECKED) | (e.disabled ? MF_GRAYED : MF_ENABLED);
            AppendMenuW(into, flags, id, title.c_str());
            if (!e.tooltip.empty()) tips_[id] = widen(e.tooltip);
        }
        if (!subAppended) DestroyMenu(sub);
        POINT pt;
        GetCursorPos(&pt);
        // Without the foreground the menu would not close when the user clicks elsewhere.
        SetForegroundWindow(w);
        UINT cmd = static_cast<UINT>(
            TrackPopupMenu(menu.get(), TPM_RETURNCMD | TPM_NONOTIFY | TPM_RIGHTBUTTON, pt.x, pt.y, 0, w, nullptr));
        PostMessageW(w, WM_NULL, 0, 0);
        hideTip();
        if (cmd > cmdBase) click(static_cast<TrayItem>(cmd - cmdBase));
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
        if (pos < 0 || !GetMenuItemRect(w, menu, static_cast<UINT>(pos), &rc)) return;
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

    bool ensureTip(HWND w) {
        if (tip_) return true;
        if (tipFailed_) return false;
        using InitFn = BOOL(WINAPI*)(const INITCOMMONCONTROLSEX*);
        static SysProc<InitFn> initControls(L"comctl32.dll", "InitCommonControlsEx");
        INITCOMMONCONTROLSEX icc{sizeof icc, ICC_WIN95_CLASSES};
        if (!initControls || !initControls.get()(&icc)) {
            tipFailed_ = true;
            return false;
        }
        tip_ = UniqueHwnd(CreateWindowExW(WS_EX_TOPMOST, TOOLTIPS_CLASSW, nullptr, WS_POPUP | TTS_NOPREFIX, 0, 0, 0, 0,
                                          w, nullptr, GetModuleHandleW(nullptr), nullptr));
        if (!tip_) {
            tipFailed_ = true;
            return false;
        }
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

    std::mutex mu_;
    std::condition_variable cv_;
    TrayState state_;                                            // under mu_
    std::function<void()> leftClick_;                            // under mu_
    std::deque<TrayItem> clicks_;                                // under mu_
    std::optional<std::pair<std::string, std::string>> balloon_; // under mu_
    bool quitting_ = false;                                      // under mu_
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
    while (GetMessageW(&m, nullptr, 0, 0) > 0) {
        TranslateMessage(&m);
        DispatchMessageW(&m);
    }
    return 0;
}

std::string runningExe() {
    std::wstring buf(32768, L'\0');
    DWORD n = GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
    if (n == 0 || n >= buf.size()) return {};
    buf.resize(n);
    return narrow(buf);
}

void shellOpen(const std::string& target) {
    std::wstring t = widen(target);
    auto r = reinterpret_cast<INT_PTR>(ShellExecuteW(nullptr, nullptr, t.c_str(), nullptr, nullptr, SW_SHOWNORMAL));
    if (r <= 32) logf("shell open {}: error {}", target, static_cast<long long>(r));
}

} // namespace orv
