// mingw-w64 has no appmodel.h: the package procedures are resolved by name from kernel32.
#include "base/win.h"
#include "core/config.h"
#include "core/packaged.h"

#include <mutex>

namespace orv {

namespace {

using PackageNameFn = LONG(WINAPI*)(UINT32*, PWSTR);
const SysProc<PackageNameFn> pFullName(L"kernel32.dll", "GetCurrentPackageFullName");
const SysProc<PackageNameFn> pFamilyName(L"kernel32.dll", "GetCurrentPackageFamilyName");

} // namespace

bool isPackaged() {
    // The static's initialiser runs once, even when several threads make the first call together.
    static const bool packaged = [] {
        if (!pFullName) return packagedFromAnswer(std::nullopt);
        UINT32 len = 0;
        // With length 0 and no buffer the call cannot deliver a name, so a packaged process
        // answers 122 and gets true.
        return packagedFromAnswer(pFullName.get()(&len, nullptr));
    }();
    return packaged;
}

std::filesystem::path packageDataDir() {
    if (!pFamilyName) return configDir();
    wchar_t family[256] = {};
    // In: the buffer's capacity in characters. A name that does not fit fails the call and falls
    // back to configDir().
    UINT32 len = 256;
    if (pFamilyName.get()(&len, family) != ERROR_SUCCESS) return configDir();
    const wchar_t* local = ::_wgetenv(L"LOCALAPPDATA");
    if (!local || !*local) return configDir();
    std::filesystem::path dir =
        std::filesystem::path(local) / L"Packages" / family / L"LocalCache" / L"Roaming" / L"Orvalesca";
    std::error_code ec;
    if (!std::filesystem::is_directory(dir, ec)) return configDir();
    return dir;
}

} // namespace orv
