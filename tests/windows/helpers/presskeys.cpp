// Presses a key combination as a physical keyboard would: untagged events (dwExtraInfo 0), one
// SendInput call per event with a short gap, modifiers first and released last.
//   presskeys.exe ctrl+alt+d [--hold MS] [--repeat N]
// --repeat sends the last key's key-down N more times while held, as keyboard auto-repeat does.
// It first shows a window of its own and makes it the foreground window, as a user typing
// somewhere would have; the keyboard layout the program reads is then this window's.
// Exit codes: 0 every event was inserted, 2 bad arguments, 3 SendInput refused an event.
#include "base/win.h"

#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

namespace {

WORD keyOf(std::string name) {
    for (auto& c : name)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (name == "ctrl") return VK_CONTROL;
    if (name == "alt") return VK_MENU;
    if (name == "ralt") return VK_RMENU;
    if (name == "rctrl") return VK_RCONTROL;
    if (name == "shift") return VK_SHIFT;
    if (name == "win") return VK_LWIN;
    if (name.size() == 1 && ((name[0] >= 'a' && name[0] <= 'z') || (name[0] >= '0' && name[0] <= '9')))
        return static_cast<WORD>(std::toupper(static_cast<unsigned char>(name[0])));
    return 0;
}

void pump() {
    MSG m;
    while (PeekMessageW(&m, nullptr, 0, 0, PM_REMOVE)) {
        TranslateMessage(&m);
        DispatchMessageW(&m);
    }
}

void pause(int ms) {
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    do {
        pump();
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    } while (std::chrono::steady_clock::now() < end);
}

HWND showWindow() {
    WNDCLASSEXW wc{.cbSize = sizeof(WNDCLASSEXW),
                   .lpfnWndProc = DefWindowProcW,
                   .hInstance = GetModuleHandleW(nullptr),
                   .lpszClassName = L"OrvPressKeys"};
    RegisterClassExW(&wc);
    HWND w = CreateWindowExW(0, L"OrvPressKeys", L"presskeys", WS_OVERLAPPEDWINDOW | WS_VISIBLE, 60, 60, 320, 200,
                             nullptr, nullptr, GetModuleHandleW(nullptr), nullptr);
    if (w == nullptr) return nullptr;
    SetForegroundWindow(w);
    SetFocus(w);
    for (int i = 0; i < 100 && GetForegroundWindow() != w; ++i)
        pause(20);
    return w;
}

bool send(WORD vk, bool up) {
    INPUT i{};
    i.type = INPUT_KEYBOARD;
    i.ki.wVk = vk;
    i.ki.wScan = static_cast<WORD>(MapVirtualKeyW(vk, MAPVK_VK_TO_VSC));
    i.ki.dwFlags = up ? KEYEVENTF_KEYUP : 0;
    // The right-hand Alt and Ctrl are extended keys, as the keyboard reports them.
    if (vk == VK_RMENU || vk == VK_RCONTROL) i.ki.dwFlags |= KEYEVENTF_EXTENDEDKEY;
    i.ki.dwExtraInfo = 0;
    bool ok = SendInput(1, &i, sizeof(INPUT)) == 1;
    pause(40);
    return ok;
}

} // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: presskeys COMBO [--hold MS] [--repeat N]\n");
        return 2;
    }
    int holdMs = 0, repeat = 0;
    for (int i = 2; i + 1 < argc; i += 2) {
        std::string opt = argv[i];
        if (opt == "--hold")
            holdMs = std::atoi(argv[i + 1]);
        else if (opt == "--repeat")
            repeat = std::atoi(argv[i + 1]);
        else
            return 2;
    }
    std::vector<WORD> keys;
    std::string combo = argv[1];
    for (std::size_t at = 0; at <= combo.size();) {
        std::size_t plus = combo.find('+', at);
        if (plus == std::string::npos) plus = combo.size();
        WORD vk = keyOf(combo.substr(at, plus - at));
        if (vk == 0) {
            std::fprintf(stderr, "presskeys: unknown key in %s\n", combo.c_str());
            return 2;
        }
        keys.push_back(vk);
        at = plus + 1;
    }
    HWND w = showWindow();
    if (w == nullptr || GetForegroundWindow() != w) std::fprintf(stderr, "presskeys: no foreground window of its own\n");
    bool ok = true;
    for (WORD vk : keys)
        ok = send(vk, false) && ok;
    for (int i = 0; i < repeat; ++i)
        ok = send(keys.back(), false) && ok;
    if (holdMs > 0) pause(holdMs);
    for (auto it = keys.rbegin(); it != keys.rend(); ++it)
        ok = send(*it, true) && ok;
    if (!ok) {
        std::fprintf(stderr, "presskeys: SendInput: error %lu\n", GetLastError());
        return 3;
    }
    pause(200); // the program's hook has had its say before the window goes
    if (w != nullptr) DestroyWindow(w);
    return 0;
}
