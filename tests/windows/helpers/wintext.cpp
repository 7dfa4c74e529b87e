// Prints, as UTF-8, the text of every top-level window whose title equals the given one (with
// --prefix: begins with it) and the texts of its child controls: the end-to-end tests read what
// the program shows this way. A line that changes every second (a countdown) is found by its start.
// Usage: wintext TITLE [--wait MS] [--holding TEXT] [--prefix]
// Exit code 0 when a window was found (holding TEXT, when given), 1 when none, 2 on bad use.
// --holding looks again every 50 ms within the wait, so a text that stands only briefly is seen.
#include "base/utf.h"
#include "base/win.h"

#include <shellapi.h>

#include <cstdlib>
#include <string>
#include <vector>

namespace {

// WM_GETTEXT crosses process boundaries where GetWindowTextW does not for controls; a hung
// owner must not hang the tests.
std::wstring textOf(HWND w) {
    DWORD_PTR len = 0;
    if (!::SendMessageTimeoutW(w, WM_GETTEXTLENGTH, 0, 0, SMTO_ABORTIFHUNG, 2000, &len)) return {};
    std::wstring buf(static_cast<std::size_t>(len) + 1, L'\0');
    DWORD_PTR got = 0;
    if (!::SendMessageTimeoutW(w, WM_GETTEXT, buf.size(), reinterpret_cast<LPARAM>(buf.data()), SMTO_ABORTIFHUNG,
                               2000, &got))
        return {};
    buf.resize(got < buf.size() ? static_cast<std::size_t>(got) : buf.size() - 1);
    return buf;
}

std::wstring classOf(HWND w) {
    wchar_t name[256] = {};
    int n = ::GetClassNameW(w, name, 256);
    return std::wstring(name, n > 0 ? static_cast<std::size_t>(n) : 0);
}

struct Search {
    std::wstring title;
    bool prefix = false;
    std::vector<HWND> found;
};

BOOL CALLBACK onTop(HWND w, LPARAM p) {
    auto* s = reinterpret_cast<Search*>(p);
    std::wstring t = textOf(w);
    if (s->prefix ? t.starts_with(s->title) : t == s->title) s->found.push_back(w);
    return TRUE;
}

BOOL CALLBACK onChild(HWND w, LPARAM p) {
    reinterpret_cast<std::vector<HWND>*>(p)->push_back(w);
    return TRUE;
}

void out(const std::string& s) {
    HANDLE h = ::GetStdHandle(STD_OUTPUT_HANDLE);
    DWORD done = 0;
    ::WriteFile(h, s.data(), static_cast<DWORD>(s.size()), &done, nullptr);
}

} // namespace

int main() {
    int argc = 0;
    wchar_t** argv = ::CommandLineToArgvW(::GetCommandLineW(), &argc);
    if (!argv || argc < 2) {
        out("usage: wintext TITLE [--wait MS] [--holding TEXT] [--prefix]\n");
        return 2;
    }
    Search s{argv[1], {}};
    long waitMs = 0;
    std::string holding;
    for (int i = 2; i < argc; ++i) {
        std::wstring a = argv[i];
        if (a == L"--wait" && i + 1 < argc) {
            waitMs = std::wcstol(argv[++i], nullptr, 10);
        } else if (a == L"--holding" && i + 1 < argc) {
            holding = orv::narrow(argv[++i]);
        } else if (a == L"--prefix") {
            s.prefix = true;
        } else {
            out("usage: wintext TITLE [--wait MS] [--holding TEXT] [--prefix]\n");
            return 2;
        }
    }
    ::LocalFree(argv);

    ULONGLONG until = ::GetTickCount64() + static_cast<ULONGLONG>(waitMs > 0 ? waitMs : 0);
    std::string text;
    for (;;) {
        s.found.clear();
        text.clear();
        ::EnumWindows(onTop, reinterpret_cast<LPARAM>(&s));
        for (HWND top : s.found) {
            text += "window: " + orv::narrow(textOf(top)) + "\n";
            std::vector<HWND> kids;
            ::EnumChildWindows(top, onChild, reinterpret_cast<LPARAM>(&kids));
            for (HWND k : kids) {
                std::wstring t = textOf(k);
                if (!t.empty()) text += orv::narrow(classOf(k)) + ": " + orv::narrow(t) + "\n";
            }
        }
        bool done = !s.found.empty() && (holding.empty() || text.find(holding) != std::string::npos);
        if (done) {
            out(text);
            return 0;
        }
        if (::GetTickCount64() >= until) break;
        ::Sleep(holding.empty() ? 100 : 50);
    }
    if (!s.found.empty()) out(text);
    return 1;
}
