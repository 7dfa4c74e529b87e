/*
 * Turns starting with Windows on or off for the current user and reports which it is. A packaged
 * app goes through the startup task of shellPorts; otherwise the state is a value under the user's
 * Run key. A separate step removes the entry and shortcut left under the former name.
 */
#include "base/file.h"
#include "base/log.h"
#include "base/utf.h"
#include "base/win.h"
#include "core/ui.h"

#include <string>

namespace orv {

namespace {

constexpr wchar_t runKey[] = L"Software\\Microsoft\\Windows\\CurrentVersion\\Run";
constexpr wchar_t runValue[] = L"Orvalesca";
constexpr wchar_t oldRunValue[] = L"Pelquin";

} // namespace

bool autostartEnabled() {
    if (shellPorts().isPackaged()) return shellPorts().startupTaskEnabled();
    HKEY raw = nullptr;
    // A missing key, like a missing value, reads as off.
    if (::RegOpenKeyExW(HKEY_CURRENT_USER, runKey, 0, KEY_QUERY_VALUE, &raw) != ERROR_SUCCESS) return false;
    UniqueHkey key(raw);
    DWORD type = 0;
    if (::RegQueryValueExW(key.get(), runValue, nullptr, &type, nullptr, nullptr) != ERROR_SUCCESS) return false;
    // Only presence and a string type count; the stored command is not compared with the current
    // path.
    return type == REG_SZ || type == REG_EXPAND_SZ;
}

void setAutostart(bool on) {
    if (shellPorts().isPackaged()) {
        shellPorts().setStartupTask(on);
        return;
    }
    HKEY raw = nullptr;
    // Created when missing: a profile without the Run key should still get the entry.
    LONG rc = ::RegCreateKeyExW(HKEY_CURRENT_USER, runKey, 0, nullptr, 0, KEY_SET_VALUE, nullptr, &raw, nullptr);
    if (rc != ERROR_SUCCESS) {
        logf("autostart: {}", winErrorText(static_cast<DWORD>(rc)));
        return;
    }
    UniqueHkey key(raw);
    if (!on) {
        rc = ::RegDeleteValueW(key.get(), runValue);
        // Nothing to delete means it is already off, so that is not logged.
        if (rc != ERROR_SUCCESS && rc != ERROR_FILE_NOT_FOUND)
            logf("autostart: {}", winErrorText(static_cast<DWORD>(rc)));
        return;
    }
    std::wstring exe = exePath();
    if (exe.empty()) {
        logf("autostart: {}", winErrorText(::GetLastError()));
        return;
    }
    // The quotes keep a path with spaces in one piece, apart from the argument.
    std::wstring cmd = L"\"" + exe + L"\" --autostart";
    // The registry wants bytes with the terminating zero included: 30 characters make (30 + 1) * 2
    // = 62.
    auto bytes = static_cast<DWORD>((cmd.size() + 1) * sizeof(wchar_t));
    rc = ::RegSetValueExW(key.get(), runValue, 0, REG_SZ, reinterpret_cast<const BYTE*>(cmd.c_str()), bytes);
    if (rc != ERROR_SUCCESS) logf("autostart: {}", winErrorText(static_cast<DWORD>(rc)));
}

// Best effort: results are ignored, so it can run again when nothing is left. The key is opened,
// not created, as there is nothing to remove without it.
void cleanupOldBrand() {
    HKEY raw = nullptr;
    if (::RegOpenKeyExW(HKEY_CURRENT_USER, runKey, 0, KEY_SET_VALUE, &raw) == ERROR_SUCCESS) {
        UniqueHkey key(raw);
        ::RegDeleteValueW(key.get(), oldRunValue);
    }
    std::wstring appData = envValue(L"APPDATA");
    if (appData.empty()) return;
    auto lnk =
        std::filesystem::path(appData) / L"Microsoft" / L"Windows" / L"Start Menu" / L"Programs" / L"Pelquin.lnk";
    (void)removeFile(lnk);
}

} // namespace orv
