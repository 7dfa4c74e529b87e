/*
 * Answers who owns a token, process, kernel object or folder, and whether others may alter a
 * folder. The token functions build on each other, from process to token to raw user data to SID
 * text, and an empty result means failure at some step. folderFactsAt opens the path once and
 * reads attributes, owner and access list from that one handle, so all its facts describe the same
 * object.
 */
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
    // The system allocated this string, so it is held until narrow has made its own copy.
    UniqueLocal held(s);
    return narrow(s);
}

std::vector<std::uint8_t> tokenUser(HANDLE token) {
    DWORD n = 0;
    ::GetTokenInformation(token, TokenUser, nullptr, 0, &n);
    // The first call has no buffer and is expected to fail; it is made only to learn the size.
    // Zero means not even the size could be had.
    if (n == 0) return {};
    std::vector<std::uint8_t> buf(n);
    if (!::GetTokenInformation(token, TokenUser, buf.data(), n, &n)) return {};
    return buf;
}

std::string tokenUserSid(HANDLE token) {
    auto user = tokenUser(token);
    // The Sid pointer leads into the same buffer, so user must stay alive until sidText has
    // returned.
    return user.empty() ? std::string() : sidText(reinterpret_cast<TOKEN_USER*>(user.data())->User.Sid);
}

std::string processUserSid(HANDLE process) {
    HANDLE t = nullptr;
    if (!::OpenProcessToken(process, TOKEN_QUERY, &t)) return {};
    UniqueHandle token(t);
    return tokenUserSid(token.get());
}

DWORD objectOwnerSid(HANDLE object, std::string& out) {
    PSID owner = nullptr;
    PSECURITY_DESCRIPTOR sd = nullptr;
    DWORD rc =
        ::GetSecurityInfo(object, SE_KERNEL_OBJECT, OWNER_SECURITY_INFORMATION, &owner, nullptr, nullptr, nullptr, &sd);
    if (rc != ERROR_SUCCESS) return rc;
    UniqueLocal held(sd);
    // owner points inside the descriptor that held releases, so its text is taken before this
    // scope ends.
    out = sidText(owner);
    return ERROR_SUCCESS;
}

bool fileOwnersKept() {
    // Wine's ntdll exports this function and the Windows one does not. The answer cannot change
    // while the process runs, so it is looked up once.
    static const bool wine = ::GetProcAddress(::GetModuleHandleW(L"ntdll.dll"), "wine_get_version") != nullptr;
    return !wine;
}

namespace {

bool trustedSid(PSID sid) {
    return ::IsWellKnownSid(sid, WinLocalSystemSid) || ::IsWellKnownSid(sid, WinBuiltinAdministratorsSid);
}

// Whether an ACE that applies to the folder itself lets anyone but SYSTEM and Administrators write
// into it, delete in it or change its security.
bool othersMayChange(PACL dacl, PSID owner) {
    // A null access list grants everyone full access. A list with no entries is the opposite: it
    // grants nothing, so the loop finds nothing and the result is false.
    if (!dacl) return true;
    // Where owners are not kept (Wine), the owner's entry stands for the file system's own user,
    // whom every process runs as.
    bool ownerIsUs = !fileOwnersKept() && owner && ::IsValidSid(owner);
    constexpr DWORD change = FILE_WRITE_DATA | FILE_APPEND_DATA | FILE_WRITE_EA | FILE_WRITE_ATTRIBUTES |
                             FILE_DELETE_CHILD | DELETE | WRITE_DAC | WRITE_OWNER | GENERIC_WRITE | GENERIC_ALL;
    for (DWORD i = 0; i < dacl->AceCount; ++i) {
        ACCESS_ALLOWED_ACE* ace = nullptr;
        // An entry that cannot be read counts as one that lets others in.
        if (!::GetAce(dacl, i, reinterpret_cast<void**>(&ace))) return true;
        // An inherit-only entry shapes what children receive and grants nothing on the folder
        // itself.
        if (ace->Header.AceType != ACCESS_ALLOWED_ACE_TYPE || (ace->Header.AceFlags & INHERIT_ONLY_ACE)) continue;
        if (ownerIsUs && ::EqualSid(&ace->SidStart, owner)) continue;
        if (!trustedSid(&ace->SidStart) && (ace->Mask & change)) return true;
    }
    return false;
}

} // namespace

// Backup semantics are required to open a directory at all, and the reparse flag opens a link
// itself rather than its target. No value means only that nothing exists at the path; other open
// failures still return facts.
std::optional<FolderFacts> folderFactsAt(const std::wstring& path) {
    FileHandle h(::CreateFileW(path.c_str(), READ_CONTROL | FILE_READ_ATTRIBUTES,
                               FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                               FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
    if (!h) {
        DWORD err = ::GetLastError();
        if (err == ERROR_FILE_NOT_FOUND || err == ERROR_PATH_NOT_FOUND) return std::nullopt;
        // Something is there that cannot be read: it is not ours.
        return FolderFacts{.owner = std::string(), .othersMayChange = true};
    }
    FolderFacts f;
    BY_HANDLE_FILE_INFORMATION info{};
    if (::GetFileInformationByHandle(h.get(), &info)) {
        f.directory = (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
        f.reparse = (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
    }
    PSID owner = nullptr;
    PACL dacl = nullptr;
    PSECURITY_DESCRIPTOR sd = nullptr;
    if (::GetSecurityInfo(h.get(), SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION, &owner,
                          nullptr, &dacl, nullptr, &sd) == ERROR_SUCCESS) {
        UniqueLocal held(sd);
        if (fileOwnersKept()) f.owner = sidText(owner);
        f.othersMayChange = othersMayChange(dacl, owner);
    } else {
        // With the security unreadable, the folder is reported with an empty owner and as open to
        // change by others.
        f.owner = std::string();
        f.othersMayChange = true;
    }
    return f;
}

std::optional<std::wstring> programDataFolder() {
    wchar_t buf[MAX_PATH];
    DWORD n = ::GetEnvironmentVariableW(L"ProgramData", buf, MAX_PATH);
    // On success n is the length without the final null. If the buffer is too small, n is the size
    // needed instead and buf is not usable, so the known-folder lookup takes over, as it does for
    // an unset or empty variable.
    if (n > 0 && n < MAX_PATH) return std::wstring(buf, n);
    PWSTR known = nullptr;
    std::wstring dir;
    if (SUCCEEDED(::SHGetKnownFolderPath(FOLDERID_ProgramData, 0, nullptr, &known)) && known) dir = known;
    ::CoTaskMemFree(known);
    if (dir.empty()) return std::nullopt;
    return dir;
}

} // namespace orv
