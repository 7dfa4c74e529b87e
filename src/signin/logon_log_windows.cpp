// The roles' own logs: the service's and the helper's in the data folder, the set-up's beside the
// app's, each bounded.
#include "signin/logon.h"
#include "signin/logon_windows.h"
#include "signin/pipe.h"
#include "signin/unlock_store.h"

#include "base/file.h"
#include "base/log.h"
#include "base/utf.h"
#include "base/win.h"
#include "core/config.h"

#include <aclapi.h>
#include <sddl.h>

#include <memory>
#include <mutex>

namespace orv {
namespace logonwin {
namespace {

// The role's log, bounded: past the limit it is moved aside as ".old" at the role's start and
// again while the role runs, so a service that runs for months keeps at most two limits on disk.
class RoleLog {
public:
    RoleLog(std::wstring path, std::string_view sddl) : path_(std::move(path)), sddl_(sddl) {}
    ~RoleLog() { closeFile(); }
    RoleLog(const RoleLog&) = delete;
    RoleLog& operator=(const RoleLog&) = delete;
    bool open() {
        WIN32_FILE_ATTRIBUTE_DATA a{};
        if (::GetFileAttributesExW(path_.c_str(), GetFileExInfoStandard, &a)) {
            std::uintmax_t size = (std::uintmax_t(a.nFileSizeHigh) << 32) | a.nFileSizeLow;
            if (roleLogRotates(size))
                rotate();
            else
                size_ = size;
        }
        return reopen();
    }
    void write(std::string_view line) {
        std::lock_guard lk(mu_);
        if (size_ + line.size() > roleLogLimit) {
            closeFile();
            rotate();
            if (!reopen()) return;
        }
        DWORD n = 0;
        if (f_ && ::WriteFile(f_.get(), line.data(), static_cast<DWORD>(line.size()), &n, nullptr)) size_ += n;
    }

private:
    void closeFile() { f_.reset(); }
    void rotate() {
        std::wstring old = path_ + L".old";
        ::MoveFileExW(path_.c_str(), old.c_str(), MOVEFILE_REPLACE_EXISTING);
        size_ = 0;
    }
    bool reopen() {
        if (sddl_.empty()) {
            f_.reset(::CreateFileW(path_.c_str(), FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr,
                                   OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
            return static_cast<bool>(f_);
        }
        // A log that only SYSTEM and Administrators may read: made with that DACL, and an older file
        // of that name given it again.
        PSECURITY_DESCRIPTOR sd = nullptr;
        if (!::ConvertStringSecurityDescriptorToSecurityDescriptorW(widen(sddl_).c_str(), SDDL_REVISION_1, &sd,
                                                                    nullptr))
            return false;
        UniqueLocal heldSd(sd);
        SECURITY_ATTRIBUTES sa{sizeof sa, sd, FALSE};
        HANDLE made = ::CreateFileW(path_.c_str(), FILE_APPEND_DATA | WRITE_DAC, FILE_SHARE_READ | FILE_SHARE_DELETE,
                                    &sa, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
        bool existed = ::GetLastError() == ERROR_ALREADY_EXISTS;
        f_.reset(made);
        if (f_ && existed) {
            BOOL present = FALSE, defaulted = FALSE;
            PACL dacl = nullptr;
            if (::GetSecurityDescriptorDacl(sd, &present, &dacl, &defaulted) && present)
                ::SetSecurityInfo(f_.get(), SE_FILE_OBJECT,
                                  DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION, nullptr, nullptr,
                                  dacl, nullptr);
        }
        return static_cast<bool>(f_);
    }
    std::mutex mu_;
    std::wstring path_;
    std::string sddl_;
    FileHandle f_;
    std::uintmax_t size_ = 0;
};

} // namespace
} // namespace logonwin

std::function<void(std::string_view)> boundedLogFile(const std::wstring& path, std::string_view sddl) {
    auto log = std::make_shared<logonwin::RoleLog>(path, sddl);
    if (!log->open()) return {};
    return [log](std::string_view line) { log->write(line); };
}

namespace logonwin {

void logonToFile(std::string_view role) {
    std::wstring dir;
    if (role == "setup") {
        dir = configDir().native();
        if (!makeDirs(configDir())) return;
    } else {
        if (auto st = ensureDataDir(); !st) {
            logf("sign-in: {}", st.error().message());
            return;
        }
        dir = dataDir();
    }
    // The helper's log tells when typing happened on the sign-in screen: not for every user's eyes.
    auto sink = boundedLogFile(dir + L"\\" + wide(roleLogName(role)),
                               role == "helper" ? std::string_view(unlockFileSddl) : std::string_view());
    if (!sink) return;
    setLogFileSink(std::move(sink));
    setLogToStderr(false);
    logLine(roleBanner(ORV_VERSION, role, ::GetCurrentProcessId()));
}

} // namespace logonwin
} // namespace orv
