#include "base/utf.h"
#include "base/win.h"

#include <aclapi.h>
#include <knownfolders.h>
#include <sddl.h>
#include <shlobj.h>

namespace orv {

std::string sidText(PSID sid) {
    LPWSTR s = nullptr;
    if (!sid || !::ConvertSidToStringSidW(sid, &s)) return {};
    std::string out = narrow(s);
    ::LocalFree(s);
    return out;
}

std::vector<std::uint8_t> tokenUser(HANDLE token) {
    DWORD n = 0;
    ::GetTokenInformation(token, TokenUser, nullptr, 0, &n);
    if (n == 0) return {};
    std::vector<std::uint8_t> buf(n);
    if (!::GetTokenInformation(token, TokenUser, buf.data(), n, &n)) return {};
    return buf;
}

std::string tokenUserSid(HANDLE token) {
    auto user = tokenUser(token);
    return user.empty() ? std::string() : sidText(reinterpret_cast<TOKEN_USER*>(user.data())->User.Sid);
}

std::string processUserSid(HANDLE process) {
    HANDLE t = nullptr;
    if (!::OpenProcessToken(process, TOKEN_QUERY, &t)) return {};
    std::string sid = tokenUserSid(t);
    ::CloseHandle(t);
    return sid;
}

DWORD objectOwnerSid(HANDLE object, std::string& out) {
    PSID owner = nullptr;
    PSECURITY_DESCRIPTOR sd = nullptr;
    DWORD rc =
        ::GetSecurityInfo(object, SE_KERNEL_OBJECT, OWNER_SECURITY_INFORMATION, &owner, nullptr, nullptr, nullptr, &sd);
    if (rc != ERROR_SUCCESS) return rc;
    out = sidText(owner);
    ::LocalFree(sd);
    return ERROR_SUCCESS;
}

std::optional<std::wstring> programDataFolder() {
    wchar_t buf[MAX_PATH];
    DWORD n = ::GetEnvironmentVariableW(L"ProgramData", buf, MAX_PATH);
    if (n > 0 && n < MAX_PATH) return std::wstring(buf, n);
    PWSTR known = nullptr;
    std::wstring dir;
    if (SUCCEEDED(::SHGetKnownFolderPath(FOLDERID_ProgramData, 0, nullptr, &known)) && known) dir = known;
    ::CoTaskMemFree(known);
    if (dir.empty()) return std::nullopt;
    return dir;
}

} // namespace orv
