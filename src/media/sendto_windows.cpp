// The Explorer verb in the registry, the send event between two starts, the open-file dialog and
// the Downloads folder.
#include "media/sendto.h"

#include "base/file.h"
#include "base/log.h"
#include "base/task.h"
#include "base/utf.h"
#include "base/win.h"
#include "commands/notes.h"
#include "core/ui.h"

#include <commdlg.h>
#include <knownfolders.h>
#include <objbase.h>
#include <shlobj.h>

#include <mutex>
#include <thread>

namespace orv {

namespace {
// Loaded on first use: linked, comdlg32 brings the printing stack along at start (under Wine about
// 5 MB of libraries the idle program never uses).
const SysProc<BOOL(WINAPI*)(LPOPENFILENAMEW)> getOpenFileName(L"comdlg32.dll", "GetOpenFileNameW");
} // namespace

std::uint64_t ownProcessId() { return ::GetCurrentProcessId(); }

namespace {

constexpr const wchar_t* sendEvent = L"Local\\OrvalescaSendFile";
constexpr std::size_t pickBufferUnits = 65536;

std::wstring classesPath(const std::string& key) { return L"Software\\Classes\\" + widen(key); }

class UserClasses final : public ClassesKeys {
public:
    Result<std::string> readString(const std::string& key, const std::string& name) override {
        std::wstring sub = classesPath(key), value = widen(name);
        DWORD bytes = 0;
        LSTATUS r = ::RegGetValueW(HKEY_CURRENT_USER, sub.c_str(), value.empty() ? nullptr : value.c_str(),
                                   RRF_RT_REG_SZ, nullptr, nullptr, &bytes);
        if (r != ERROR_SUCCESS) return fail(winError("read " + key, static_cast<DWORD>(r)));
        std::wstring data(bytes / sizeof(wchar_t) + 1, L'\0');
        bytes = static_cast<DWORD>(data.size() * sizeof(wchar_t));
        r = ::RegGetValueW(HKEY_CURRENT_USER, sub.c_str(), value.empty() ? nullptr : value.c_str(), RRF_RT_REG_SZ,
                           nullptr, data.data(), &bytes);
        if (r != ERROR_SUCCESS) return fail(winError("read " + key, static_cast<DWORD>(r)));
        data.resize(wcsnlen(data.c_str(), data.size()));
        return narrow(data);
    }
    Status writeString(const std::string& key, const std::string& name, const std::string& data) override {
        HKEY raw = nullptr;
        LSTATUS r = ::RegCreateKeyExW(HKEY_CURRENT_USER, classesPath(key).c_str(), 0, nullptr, 0, KEY_SET_VALUE,
                                      nullptr, &raw, nullptr);
        if (r != ERROR_SUCCESS) return fail(winError("create " + key, static_cast<DWORD>(r)));
        UniqueHkey k(raw);
        std::wstring value = widen(name), text = widen(data);
        r = ::RegSetValueExW(k.get(), value.empty() ? nullptr : value.c_str(), 0, REG_SZ,
                             reinterpret_cast<const BYTE*>(text.c_str()),
                             static_cast<DWORD>((text.size() + 1) * sizeof(wchar_t)));
        if (r != ERROR_SUCCESS) return fail(winError("write " + key, static_cast<DWORD>(r)));
        return {};
    }
    Status deleteKey(const std::string& key) override {
        LSTATUS r = ::RegDeleteKeyW(HKEY_CURRENT_USER, classesPath(key).c_str());
        if (r != ERROR_SUCCESS && r != ERROR_FILE_NOT_FOUND)
            return fail(winError("delete " + key, static_cast<DWORD>(r)));
        return {};
    }
};

} // namespace

bool handOffSendPath(const std::string& path) {
    UniqueHandle ev(::OpenEventW(EVENT_MODIFY_STATE, FALSE, sendEvent));
    if (!ev) return false;
    if (auto s = stageSendPath(path); !s) {
        logf("send to phone: stage {}: {}", path, s.error().message());
        return false;
    }
    return ::SetEvent(ev.get()) != 0;
}

void sendEventLoop() {
    cleanOutbox();
    // Kept open for the life of the process: the tray's message loop waits on it.
    HANDLE ev = ::CreateEventW(nullptr, FALSE, FALSE, sendEvent);
    if (!ev) {
        logf("send event: {}", winErrorText(::GetLastError()));
        return;
    }
    // One pass at a time, as the starts staged them.
    static std::mutex& passes = *new std::mutex;
    auto st = onSignal(ev, "send to phone", [] {
        // Several starts in quick succession: one pass takes every path staged by then.
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        std::lock_guard lk(passes);
        takeSendPaths(true);
    });
    if (!st) logf("send event: {}", st.error().message());
    std::lock_guard lk(passes);
    takeSendPaths(false);
}

void pickFilesToSend() {
    guard("send file picker", [] {
        // The dialog lives on this task's own thread from start to end; the shell's folder views
        // in it want a single-threaded apartment there.
        HRESULT com = ::CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED | COINIT_DISABLE_OLE1DDE);
        struct Uninit {
            HRESULT hr;
            ~Uninit() {
                if (SUCCEEDED(hr)) ::CoUninitialize();
            }
        } uninit{com};
        std::wstring buffer(pickBufferUnits, L'\0');
        std::wstring initial = downloadsDir().native();
        static constexpr wchar_t filter[] = L"All files\0*.*\0";
        OPENFILENAMEW ofn{};
        ofn.lStructSize = sizeof(ofn);
        ofn.lpstrFilter = filter;
        ofn.nFilterIndex = 1;
        ofn.lpstrFile = buffer.data();
        ofn.nMaxFile = static_cast<DWORD>(buffer.size());
        ofn.lpstrTitle = L"Orvalesca: send to the phone";
        ofn.lpstrInitialDir = initial.c_str();
        ofn.Flags = OFN_EXPLORER | OFN_FILEMUSTEXIST | OFN_PATHMUSTEXIST | OFN_ALLOWMULTISELECT | OFN_NOCHANGEDIR;
        auto open = getOpenFileName.get();
        if (!open) {
            logLine("send file picker: GetOpenFileNameW is missing");
            return;
        }
        if (!open(&ofn)) return;
        std::u16string_view units(reinterpret_cast<const char16_t*>(buffer.data()), buffer.size());
        auto paths = splitPicked(units);
        if (!paths.empty()) sendFilesToPhone(paths);
    });
}

Result<std::filesystem::path> downloadsFolder() {
    PWSTR p = nullptr;
    HRESULT hr = ::SHGetKnownFolderPath(FOLDERID_Downloads, 0, nullptr, &p);
    std::filesystem::path out;
    if (SUCCEEDED(hr) && p) out = p;
    ::CoTaskMemFree(p);
    if (out.empty()) return std::unexpected(winError("SHGetKnownFolderPath", static_cast<DWORD>(hr)));
    return out;
}

std::filesystem::path downloadsDir() {
    auto d = downloadsFolder();
    return d ? *d : documentsDir();
}

void registerSendTo() {
    if (shellPorts().isPackaged()) return;
    std::wstring exe = exePath();
    if (exe.empty()) return;
    UserClasses keys;
    registerSendToIn(keys, narrow(exe));
}

void unregisterSendTo() {
    UserClasses keys;
    unregisterSendToIn(keys);
}

} // namespace orv
