#include "media/remote.h"

#include "ui/uithread.h"

#include <windows.h>

namespace orv::desk {

bool keyDown(std::uint16_t vk) { return (::GetAsyncKeyState(vk) & 0x8000) != 0; }

bool capsLock() { return (::GetKeyState(VK_CAPITAL) & 1) != 0; }

// With no foreground window there is no focused layout: the thread's own is the best guess.
std::uintptr_t inputLayout() {
    if (auto l = orv::inputLayout()) return l;
    return reinterpret_cast<std::uintptr_t>(::GetKeyboardLayout(0));
}

std::vector<std::uintptr_t> layoutList() {
    HKL list[32];
    int n = ::GetKeyboardLayoutList(32, list);
    std::vector<std::uintptr_t> out;
    for (int i = 0; i < n; ++i)
        out.push_back(reinterpret_cast<std::uintptr_t>(list[i]));
    return out;
}

int toUnicode(std::uint16_t vk, std::uint32_t scan, const RemoteKeyState& state, char16_t* buf, int cap,
              std::uintptr_t layout) {
    // Flag 4: the keyboard's own dead-key state is left alone.
    return ::ToUnicodeEx(vk, scan, state.data(), reinterpret_cast<LPWSTR>(buf), cap, 4, reinterpret_cast<HKL>(layout));
}

RemotePoint cursorPos() {
    POINT p{};
    ::GetCursorPos(&p);
    return {p.x, p.y};
}

RemotePoint screenCentre() { return {::GetSystemMetrics(SM_CXSCREEN) / 2, ::GetSystemMetrics(SM_CYSCREEN) / 2}; }

void setCursor(RemotePoint p) { ::SetCursorPos(p.x, p.y); }

} // namespace orv::desk
