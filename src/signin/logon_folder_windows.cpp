// Where the sign-in's files are: the program folder under Program Files and the data folder under
// ProgramData, which the set-up makes ours and the service checks before it trusts a name in it.
#include "signin/logon.h"
#include "signin/logon_windows.h"

#include "base/folder.h"
#include "base/log.h"
#include "base/random.h"
#include "base/utf.h"
#include "base/win.h"

#include <aclapi.h>
#include <knownfolders.h>
#include <sddl.h>
#include <shlobj.h>

namespace orv::logonwin {
namespace {

// From the system's known folders, never the environment: a user can set that for an elevation
// of their own, and steer what the set-up writes and the service runs.
std::wstring knownFolder(REFKNOWNFOLDERID id, std::wstring_view fallback) {
    PWSTR known = nullptr;
    std::wstring dir;
    if (SUCCEEDED(::SHGetKnownFolderPath(id, 0, nullptr, &known)) && known) dir = known;
    ::CoTaskMemFree(known);
    return dir.empty() ? std::wstring(fallback) : dir;
}

std::wstring programData() {
    return knownFolder(FOLDERID_ProgramData, L"C:\\ProgramData");
}

// Empties a folder moved aside, one level deep and never through a link: a junction or a link is
// removed itself, a folder inside only when empty. What cannot go stays there, out of the way.
void clearAside(const std::wstring& aside) {
    WIN32_FIND_DATAW fd{};
    if (UniqueFind f(::FindFirstFileW((aside + L"\\*").c_str(), &fd)); f) {
        do {
            std::wstring_view name = fd.cFileName;
            if (name == L"." || name == L"..") continue;
            std::wstring p = aside + L"\\" + fd.cFileName;
            if (fd.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)
                ::RemoveDirectoryW(p.c_str());
            else
                ::DeleteFileW(p.c_str());
        } while (::FindNextFileW(f.get(), &fd));
    }
    if (!::RemoveDirectoryW(aside.c_str())) logf("sign-in: {} left in place", narrow(aside));
}

} // namespace

std::wstring programFiles() {
    return knownFolder(FOLDERID_ProgramFiles, L"C:\\Program Files");
}
std::wstring logonDir() {
    return programFiles() + L"\\" + wide(logonDirName);
}
std::wstring logonExe() {
    return logonDir() + L"\\" + wide(logonExeName);
}
std::wstring credProvPath() {
    return logonDir() + L"\\" + wide(credProvFileName);
}
std::wstring dataDir() {
    return programData() + L"\\" + wide(logonDirName);
}
std::wstring storeMarkerPath() {
    return dataDir() + L"\\" + wide(storeMarkerName);
}

// Any user may create folders under ProgramData, so whatever stands at the data folder's place may
// be a user's: a folder of theirs (its owner may rewrite its DACL; a handle they opened with
// WRITE_DAC survives a reset; files they planted keep their own DACLs), or a junction that would
// lead LocalSystem's reads, writes and deletes anywhere. The set-up (takeOver) moves such a thing
// aside and makes the folder anew; the service refuses it. A folder that is ours gets the
// protected DACL again, with Administrators as its owner.
Status prepareDataFolder(const std::wstring& dir, bool takeOver) {
    PSECURITY_DESCRIPTOR sd = nullptr;
    if (!::ConvertStringSecurityDescriptorToSecurityDescriptorW(wide(dataDirSddl).c_str(), SDDL_REVISION_1, &sd,
                                                                nullptr))
        return fail(lastError("data folder security"));
    UniqueLocal heldSd(sd);
    SECURITY_ATTRIBUTES sa{sizeof sa, sd, FALSE};
    auto facts = folderFactsAt(dir);
    switch (folderStep(facts)) {
    case FolderStep::create:
        break;
    case FolderStep::keep:
        break;
    case FolderStep::takeOver: {
        if (!takeOver) {
            if (auto why = folderRefusal(*facts)) return fail("data folder: " + *why);
            break; // usable, if looser than it should be: reset below
        }
        std::wstring aside = dir + L".taken-" + wide(randomHex(4));
        if (!::MoveFileExW(dir.c_str(), aside.c_str(), 0)) return fail(lastError("data folder: can't move it aside"));
        logf("sign-in: the data folder was not ours ({}): moved aside as {}",
             folderRefusal(*facts).value_or("open to other users"), narrow(aside));
        clearAside(aside);
        facts.reset();
        break;
    }
    }
    if (!facts && !::CreateDirectoryW(dir.c_str(), &sa)) return fail(lastError("data folder"));
    FileHandle h(::CreateFileW(dir.c_str(), READ_CONTROL | WRITE_DAC | WRITE_OWNER | FILE_READ_ATTRIBUTES,
                               FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                               FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
    if (!h) return fail(lastError("data folder"));
    BY_HANDLE_FILE_INFORMATION info{};
    if (!::GetFileInformationByHandle(h.get(), &info)) return fail(lastError("data folder"));
    // Made or kept a moment ago: something that took its place meanwhile is refused.
    if (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) return fail("data folder: is a link, not a folder");
    if (!(info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)) return fail("data folder: not a folder");
    BOOL present = FALSE, defaulted = FALSE;
    PACL dacl = nullptr;
    ::GetSecurityDescriptorDacl(sd, &present, &dacl, &defaulted);
    BYTE admins[SECURITY_MAX_SID_SIZE];
    DWORD adminsSize = sizeof admins;
    if (!::CreateWellKnownSid(WinBuiltinAdministratorsSid, nullptr, admins, &adminsSize))
        return fail(lastError("data folder owner"));
    DWORD rc =
        ::SetSecurityInfo(h.get(), SE_FILE_OBJECT,
                          OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION,
                          admins, nullptr, dacl, nullptr);
    if (rc != ERROR_SUCCESS) return fail(winError("data folder security", rc));
    return {};
}

Status ensureDataDir(bool takeOver) {
    return prepareDataFolder(dataDir(), takeOver);
}

} // namespace orv::logonwin
