/*
 * Walks the subkeys of the per-user NotifyIconSettings key and sets IsPromoted to 1 in the first
 * whose ExecutablePath names exe by sameExe. The result steers the retries in promote.cpp: found
 * ends them, while changed is true only when this call wrote the value.
 */
#include "ui/promote.h"

#include "base/utf.h"
#include "base/win.h"

namespace orv {

namespace {

// The first query fetches just type and size. Another type, a missing value or more than 65536
// bytes gives an empty string, which sameExe refuses for a non-empty exe, so the entry is passed
// over.
std::wstring stringValue(HKEY key, const wchar_t* name) {
    DWORD type = 0, size = 0;
    if (RegQueryValueExW(key, name, nullptr, &type, nullptr, &size) != ERROR_SUCCESS || type != REG_SZ) return {};
    if (size > 65536) return {};
    // size counts bytes, and the extra unit covers an odd count: 7 bytes give 3 + 1 units, room
    // for 8.
    std::wstring v(size / sizeof(wchar_t) + 1, L'\0');
    if (RegQueryValueExW(key, name, nullptr, &type, reinterpret_cast<BYTE*>(v.data()), &size) != ERROR_SUCCESS)
        return {};
    v.resize(size / sizeof(wchar_t));
    // Registry strings may be stored with or without their ending zero; one left in would spoil
    // the comparison.
    while (!v.empty() && v.back() == L'\0')
        v.pop_back();
    return v;
}

} // namespace

PromoteResult setPromoted(const std::string& exe) {
    HKEY raw = nullptr;
    if (RegOpenKeyExW(HKEY_CURRENT_USER, L"Control Panel\\NotifyIconSettings", 0, KEY_ENUMERATE_SUB_KEYS, &raw) !=
        ERROR_SUCCESS)
        return {};
    UniqueHkey root(raw);
    for (DWORD i = 0;; ++i) {
        wchar_t name[256];
        DWORD len = 256;
        LONG r = RegEnumKeyExW(root.get(), i, name, &len, nullptr, nullptr, nullptr, nullptr);
        if (r == ERROR_NO_MORE_ITEMS) break;
        if (r != ERROR_SUCCESS) continue;
        HKEY sub = nullptr;
        if (RegOpenKeyExW(root.get(), name, 0, KEY_QUERY_VALUE | KEY_SET_VALUE, &sub) != ERROR_SUCCESS) continue;
        UniqueHkey entry(sub);
        if (!sameExe(narrow(stringValue(entry.get(), L"ExecutablePath")), exe)) continue;
        DWORD type = 0, value = 0, size = sizeof value;
        if (RegQueryValueExW(entry.get(), L"IsPromoted", nullptr, &type, reinterpret_cast<BYTE*>(&value), &size) ==
                ERROR_SUCCESS &&
            type == REG_DWORD && value == 1)
            return {true, false};
        DWORD one = 1;
        bool ok = RegSetValueExW(entry.get(), L"IsPromoted", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&one),
                                 sizeof one) == ERROR_SUCCESS;
        return {true, ok};
    }
    return {};
}

} // namespace orv
