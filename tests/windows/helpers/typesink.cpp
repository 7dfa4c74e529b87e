// A focused multi-line EDIT for the end-to-end typing tests, driven through files in a folder so
// that a test outside Wine can use it without pipes:
//   text   - rewritten on every change of the control: the Unix time in nanoseconds of the
//            change, a line feed, then the control's text as UTF-8.
//   cmd    - polled; "ID focus" empties the control and gives it the focus in front,
//            "ID setclip TEXT" puts TEXT on the clipboard, "ID emptyclip" empties it,
//            "ID getclip" reads the clipboard, "ID mouse" answers the pointer's position and
//            the buttons and wheels the sink saw since the last "mouse" ("x,y" on the first
//            line, then one line each: "ldown x,y", "rup x,y", "wheel -360", "hwheel 120"),
//            "ID quit" closes the window and ends.
//   reply  - "ID" on the first line, then what the command answers (getclip: "ok" or "none" on
//            the second line, then the text).
// Ctrl+A selects the whole text, as editors do.
// Usage: typesink FOLDER   (the window is titled "Orvalesca type sink")
#include "base/utf.h"
#include "base/win.h"
#include "editwindow.h"

#include <shellapi.h>

#include <cstdint>
#include <cstring>
#include <string>

namespace {

constexpr int editId = 1;
constexpr UINT_PTR pollTimer = 1;
std::wstring dir;
HWND edit = nullptr;
std::string mouseSeen;

// The sink's mouse messages, wherever in it they land, in screen coordinates.
void noteMouse(const MSG& m) {
    const char* what = nullptr;
    switch (m.message) {
    // The second press of a double click is a press all the same.
    case WM_LBUTTONDOWN:
    case WM_LBUTTONDBLCLK: what = "ldown"; break;
    case WM_LBUTTONUP: what = "lup"; break;
    case WM_RBUTTONDOWN:
    case WM_RBUTTONDBLCLK: what = "rdown"; break;
    case WM_RBUTTONUP: what = "rup"; break;
    case WM_MBUTTONDOWN:
    case WM_MBUTTONDBLCLK: what = "mdown"; break;
    case WM_MBUTTONUP: what = "mup"; break;
    case WM_MOUSEWHEEL:
        mouseSeen += "wheel " + std::to_string(GET_WHEEL_DELTA_WPARAM(m.wParam)) + "\n";
        return;
    case WM_MOUSEHWHEEL:
        mouseSeen += "hwheel " + std::to_string(GET_WHEEL_DELTA_WPARAM(m.wParam)) + "\n";
        return;
    default: return;
    }
    POINT p{static_cast<short>(LOWORD(m.lParam)), static_cast<short>(HIWORD(m.lParam))};
    ::ClientToScreen(m.hwnd, &p);
    mouseSeen += std::string(what) + " " + std::to_string(p.x) + "," + std::to_string(p.y) + "\n";
}

std::int64_t unixNanos() {
    FILETIME ft;
    ::GetSystemTimePreciseAsFileTime(&ft);
    ULARGE_INTEGER u;
    u.LowPart = ft.dwLowDateTime;
    u.HighPart = ft.dwHighDateTime;
    return (static_cast<std::int64_t>(u.QuadPart) - 116444736000000000LL) * 100;
}

// Written beside and renamed over, so a reader never sees half a file.
void writeWhole(const std::wstring& name, const std::string& data) {
    std::wstring tmp = dir + L"\\" + name + L".tmp", path = dir + L"\\" + name;
    HANDLE f = ::CreateFileW(tmp.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (f == INVALID_HANDLE_VALUE) return;
    DWORD done = 0;
    ::WriteFile(f, data.data(), static_cast<DWORD>(data.size()), &done, nullptr);
    ::CloseHandle(f);
    ::MoveFileExW(tmp.c_str(), path.c_str(), MOVEFILE_REPLACE_EXISTING);
}

bool readWhole(const std::wstring& path, std::string& out) {
    HANDLE f = ::CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                             FILE_ATTRIBUTE_NORMAL, nullptr);
    if (f == INVALID_HANDLE_VALUE) return false;
    char buf[65536];
    DWORD got = 0;
    out.clear();
    while (::ReadFile(f, buf, sizeof buf, &got, nullptr) && got > 0 && out.size() < (1u << 20))
        out.append(buf, got);
    ::CloseHandle(f);
    return true;
}

std::wstring editText() {
    int n = ::GetWindowTextLengthW(edit);
    std::wstring s(static_cast<std::size_t>(n) + 1, L'\0');
    int got = ::GetWindowTextW(edit, s.data(), n + 1);
    s.resize(static_cast<std::size_t>(got > 0 ? got : 0));
    return s;
}

void publishText() {
    writeWhole(L"text", std::to_string(unixNanos()) + "\n" + orv::narrow(editText()));
}

// Opened for the sink's own window: under Wine an open without a window succeeds while another
// program holds the clipboard open without one, and takes it from under that program's write.
bool openClip() {
    HWND owner = edit ? ::GetAncestor(edit, GA_ROOT) : nullptr;
    for (int i = 0; i < 50; ++i) {
        if (::OpenClipboard(owner)) return true;
        ::Sleep(10);
    }
    return false;
}

bool setClip(const std::wstring& s) {
    if (!openClip()) return false;
    ::EmptyClipboard();
    HGLOBAL g = ::GlobalAlloc(GMEM_MOVEABLE, (s.size() + 1) * sizeof(wchar_t));
    bool ok = false;
    if (g) {
        if (void* p = ::GlobalLock(g)) {
            std::memcpy(p, s.c_str(), (s.size() + 1) * sizeof(wchar_t));
            ::GlobalUnlock(g);
            ok = ::SetClipboardData(CF_UNICODETEXT, g) != nullptr;
        }
        if (!ok) ::GlobalFree(g);
    }
    ::CloseClipboard();
    return ok;
}

std::string getClip() {
    if (!openClip()) return "locked\n";
    std::string r = "none\n";
    if (HANDLE h = ::GetClipboardData(CF_UNICODETEXT)) {
        if (auto* p = static_cast<const wchar_t*>(::GlobalLock(h))) {
            r = "ok\n" + orv::narrow(std::wstring(p));
            ::GlobalUnlock(h);
        }
    }
    ::CloseClipboard();
    return r;
}

void focusEdit(HWND top) {
    frontEdit(top, edit);
    publishText();
}

void poll(HWND top) {
    std::wstring path = dir + L"\\cmd";
    std::string c;
    if (!readWhole(path, c)) return;
    ::DeleteFileW(path.c_str());
    std::size_t sp = c.find(' ');
    std::string id = c.substr(0, sp), rest = sp == std::string::npos ? "" : c.substr(sp + 1);
    std::string verb = rest.substr(0, rest.find(' '));
    std::string arg = rest.size() > verb.size() ? rest.substr(verb.size() + 1) : "";
    std::string answer;
    if (verb == "focus") {
        focusEdit(top);
        answer = ::GetForegroundWindow() == top && ::GetFocus() == edit ? "ok\n" : "unfocused\n";
    } else if (verb == "setclip") {
        answer = setClip(orv::widen(arg)) ? "ok\n" : "failed\n";
    } else if (verb == "emptyclip") {
        bool ok = openClip();
        if (ok) {
            ok = ::EmptyClipboard() != 0;
            ::CloseClipboard();
        }
        answer = ok ? "ok\n" : "failed\n";
    } else if (verb == "getclip") {
        answer = getClip();
    } else if (verb == "mouse") {
        POINT p{};
        ::GetCursorPos(&p);
        answer = std::to_string(p.x) + "," + std::to_string(p.y) + "\n" + mouseSeen;
        mouseSeen.clear();
    } else if (verb == "quit") {
        writeWhole(L"reply", id + "\nok\n");
        ::DestroyWindow(top);
        return;
    } else {
        answer = "unknown\n";
    }
    writeWhole(L"reply", id + "\n" + answer);
}

LRESULT CALLBACK proc(HWND h, UINT m, WPARAM w, LPARAM l) {
    switch (m) {
    case WM_CREATE:
        edit = makeEdit(h, editId, true, {10, 10, 610, 270});
        ::SetTimer(h, pollTimer, 10, nullptr);
        return edit ? 0 : -1;
    case WM_COMMAND:
        if (LOWORD(w) == editId && HIWORD(w) == EN_CHANGE) publishText();
        return 0;
    case WM_TIMER:
        if (w == pollTimer) poll(h);
        return 0;
    case WM_DESTROY:
        ::PostQuitMessage(0);
        return 0;
    default:
        return ::DefWindowProcW(h, m, w, l);
    }
}

} // namespace

int main() {
    int argc = 0;
    wchar_t** argv = ::CommandLineToArgvW(::GetCommandLineW(), &argc);
    if (!argv || argc != 2) return 2;
    dir = argv[1];
    ::LocalFree(argv);
    HINSTANCE inst = ::GetModuleHandleW(nullptr);
    WNDCLASSW wc{};
    wc.lpfnWndProc = proc;
    wc.hInstance = inst;
    wc.lpszClassName = L"OrvTypeSink";
    wc.hbrBackground = reinterpret_cast<HBRUSH>(COLOR_WINDOW + 1);
    ::RegisterClassW(&wc);
    HWND h = ::CreateWindowExW(0, L"OrvTypeSink", L"Orvalesca type sink", WS_OVERLAPPEDWINDOW | WS_VISIBLE, 40, 40,
                               640, 320, nullptr, nullptr, inst, nullptr);
    if (!h) return 1;
    focusEdit(h);
    MSG msg;
    while (::GetMessageW(&msg, nullptr, 0, 0) > 0) {
        // Ctrl+A selects all, as editors do; Wine's plain EDIT does not.
        if (msg.message == WM_KEYDOWN && msg.hwnd == edit && msg.wParam == 'A' && ::GetKeyState(VK_CONTROL) < 0 &&
            ::GetKeyState(VK_MENU) >= 0) {
            ::SendMessageW(edit, EM_SETSEL, 0, -1);
            continue;
        }
        noteMouse(msg);
        // No context menu: its modal loop would hide the next messages from this one.
        if (msg.message == WM_RBUTTONDOWN || msg.message == WM_RBUTTONDBLCLK || msg.message == WM_RBUTTONUP) continue;
        ::TranslateMessage(&msg);
        ::DispatchMessageW(&msg);
    }
    return 0;
}
