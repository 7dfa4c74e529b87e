#pragma once
// Windows-only helpers for the *_windows.cpp adapters: RAII handles, lazy system procedures,
// error texts. Never included by portable code.
#ifndef _WIN32
#error "base/win.h is for the Windows build only"
#endif
#include "base/error.h"
#include "base/folder.h"

#include <windows.h>

#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace orv {

// Move-only owner of a handle-like value.
template <class T, class Deleter, T Invalid = T{}> class UniqueResource {
public:
    UniqueResource() = default;
    explicit UniqueResource(T v) : v_(v) {}
    UniqueResource(const UniqueResource&) = delete;
    UniqueResource& operator=(const UniqueResource&) = delete;
    UniqueResource(UniqueResource&& o) noexcept : v_(std::exchange(o.v_, Invalid)) {}
    UniqueResource& operator=(UniqueResource&& o) noexcept {
        if (this != &o) reset(std::exchange(o.v_, Invalid));
        return *this;
    }
    ~UniqueResource() { reset(); }
    T get() const { return v_; }
    T release() { return std::exchange(v_, Invalid); }
    void reset(T v = Invalid) {
        if (v_ != Invalid) Deleter{}(v_);
        v_ = v;
    }
    explicit operator bool() const { return v_ != Invalid; }

private:
    T v_ = Invalid;
};

struct CloseHandleDeleter {
    void operator()(HANDLE h) const { ::CloseHandle(h); }
};
struct DestroyWindowDeleter {
    void operator()(HWND h) const { ::DestroyWindow(h); }
};
struct UnhookDeleter {
    void operator()(HHOOK h) const { ::UnhookWindowsHookEx(h); }
};
struct DestroyMenuDeleter {
    void operator()(HMENU h) const { ::DestroyMenu(h); }
};
struct DestroyIconDeleter {
    void operator()(HICON h) const { ::DestroyIcon(h); }
};
struct DeleteObjectDeleter {
    void operator()(HGDIOBJ h) const { ::DeleteObject(h); }
};
struct RegCloseKeyDeleter {
    void operator()(HKEY h) const { ::RegCloseKey(h); }
};
struct CloseServiceHandleDeleter {
    void operator()(SC_HANDLE h) const { ::CloseServiceHandle(h); }
};
// Memory the system allocated for the caller with LocalAlloc (descriptors, SID texts, blobs).
struct LocalFreeDeleter {
    void operator()(void* p) const { ::LocalFree(p); }
};
// A module reference of LoadLibrary or GetModuleHandleEx.
struct FreeLibraryDeleter {
    void operator()(HMODULE h) const { ::FreeLibrary(h); }
};
struct CloseDesktopDeleter {
    void operator()(HDESK h) const { ::CloseDesktop(h); }
};
// A memory DC of CreateCompatibleDC.
struct DeleteDcDeleter {
    void operator()(HDC h) const { ::DeleteDC(h); }
};
// The whole screen's DC of GetDC(nullptr).
struct ReleaseScreenDcDeleter {
    void operator()(HDC h) const { ::ReleaseDC(nullptr, h); }
};

using UniqueHandle = UniqueResource<HANDLE, CloseHandleDeleter, nullptr>;
using UniqueHwnd = UniqueResource<HWND, DestroyWindowDeleter, nullptr>;
using UniqueHhook = UniqueResource<HHOOK, UnhookDeleter, nullptr>;
using UniqueHmenu = UniqueResource<HMENU, DestroyMenuDeleter, nullptr>;
using UniqueHicon = UniqueResource<HICON, DestroyIconDeleter, nullptr>;
using UniqueGdiObj = UniqueResource<HGDIOBJ, DeleteObjectDeleter, nullptr>;
using UniqueHkey = UniqueResource<HKEY, RegCloseKeyDeleter, nullptr>;
using UniqueScHandle = UniqueResource<SC_HANDLE, CloseServiceHandleDeleter, nullptr>;
using UniqueLocal = UniqueResource<void*, LocalFreeDeleter, nullptr>;
using UniqueHmodule = UniqueResource<HMODULE, FreeLibraryDeleter, nullptr>;
using UniqueHdesk = UniqueResource<HDESK, CloseDesktopDeleter, nullptr>;
using UniqueMemDc = UniqueResource<HDC, DeleteDcDeleter, nullptr>;
using UniqueScreenDc = UniqueResource<HDC, ReleaseScreenDcDeleter, nullptr>;

// Move-only owner of a handle whose invalid value is INVALID_HANDLE_VALUE, not null (a file's,
// a directory search's).
template <class Deleter> class UniqueInvalidHandle {
public:
    UniqueInvalidHandle() = default;
    explicit UniqueInvalidHandle(HANDLE v) : h_(v) {}
    UniqueInvalidHandle(const UniqueInvalidHandle&) = delete;
    UniqueInvalidHandle& operator=(const UniqueInvalidHandle&) = delete;
    UniqueInvalidHandle(UniqueInvalidHandle&& o) noexcept : h_(std::exchange(o.h_, INVALID_HANDLE_VALUE)) {}
    UniqueInvalidHandle& operator=(UniqueInvalidHandle&& o) noexcept {
        if (this != &o) reset(std::exchange(o.h_, INVALID_HANDLE_VALUE));
        return *this;
    }
    ~UniqueInvalidHandle() { reset(); }
    HANDLE get() const { return h_; }
    HANDLE release() { return std::exchange(h_, INVALID_HANDLE_VALUE); }
    void reset(HANDLE v = INVALID_HANDLE_VALUE) {
        if (h_ != INVALID_HANDLE_VALUE) Deleter{}(h_);
        h_ = v;
    }
    explicit operator bool() const { return h_ != INVALID_HANDLE_VALUE; }

private:
    HANDLE h_ = INVALID_HANDLE_VALUE;
};

struct FindCloseDeleter {
    void operator()(HANDLE h) const { ::FindClose(h); }
};

using FileHandle = UniqueInvalidHandle<CloseHandleDeleter>;
using UniqueFind = UniqueInvalidHandle<FindCloseDeleter>;

// "the system message (code N)" for a Win32 error code.
std::string winErrorText(DWORD code);
// An Error "<what>: <system message>" for GetLastError() or a given code.
Error lastError(std::string_view what);
Error winError(std::string_view what, DWORD code);

// A SID in text form ("S-1-5-18"); empty for none.
std::string sidText(PSID sid);
// A token's TOKEN_USER block (the user's SID inside it); empty when it cannot be read.
std::vector<std::uint8_t> tokenUser(HANDLE token);
// A token's user in text form; empty when it cannot be read.
std::string tokenUserSid(HANDLE token);
// The user of a process (from its token) in text form; empty when it cannot be read.
std::string processUserSid(HANDLE process);
// The owner of a kernel object (a pipe, say) in text form into out; the Win32 error, or
// ERROR_SUCCESS.
DWORD objectOwnerSid(HANDLE object, std::string& out);

// What stands at path, read through a handle on it (a link is never followed); nothing when nothing
// does. Where the file system keeps no owners (Wine), the owner is left unknown; where the facts
// cannot be read, they refuse.
std::optional<FolderFacts> folderFactsAt(const std::wstring& path);
// Whether the file system keeps owners as they were set (Wine reports its Unix user for every file).
bool fileOwnersKept();

// The machine-wide program-data folder: the environment's, else the system's known folder. The
// service and the credential provider both find it this way, so they meet in one folder.
std::optional<std::wstring> programDataFolder();

// A DLL from the Windows system folder only, loaded once.
HMODULE systemModule(const wchar_t* dll);
// A procedure of a system DLL, or null when the system lacks it.
void* systemProc(const wchar_t* dll, const char* name);

// A system procedure resolved by name on first use; a missing one fails only its caller.
template <class F> class SysProc {
public:
    SysProc(const wchar_t* dll, const char* name) : dll_(dll), name_(name) {}
    F get() const {
        std::call_once(once_, [this] { fn_ = reinterpret_cast<F>(systemProc(dll_, name_)); });
        return fn_;
    }
    explicit operator bool() const { return get() != nullptr; }

private:
    const wchar_t* dll_;
    const char* name_;
    mutable std::once_flag once_;
    mutable F fn_ = nullptr;
};

// The full path of a file in the Windows system folder ("C:\Windows\System32\netsh.exe").
std::wstring systemPath(std::wstring_view file);

// This program's own executable, however long its path; empty when it cannot be read.
std::wstring exePath();

// An environment variable of this process; empty when it is not set.
std::wstring envValue(const wchar_t* name);

// Calls fn on a task of its own each time the waitable object is signalled (an auto-reset event
// signals once per SetEvent). The thread that runs getMessageOrSignal (the tray's message loop)
// watches every such object beside its messages, so an event that waits all day holds no thread:
// a thread of the system's pool would cost two under Wine. The object must stay open for the
// process's life; at most 60 are watched.
Status onSignal(HANDLE h, std::string label, std::function<void()> fn);
// GetMessageW for the loop that watches the onSignal objects: 1 with a message, 0 on WM_QUIT,
// -1 on an error. Work of a signalled object starts meanwhile.
int getMessageOrSignal(MSG& msg);

// Writes a crash log and a minidump beside the log when a fault no task can survive happens.
void installCrashHandler(const std::wstring& dir);
// An exception that reached the entry: the crash log (no minidump), the log line, the end.
[[noreturn]] void crashExit(const std::string& what);

} // namespace orv
