/*
 * Gathers the Windows services of the base layer: error texts, system DLL lookup, paths,
 * environment values, a message loop that also waits on handles, and crash reports. onSignal
 * registers handles in a shared list that getMessageOrSignal copies before each wait, starting a
 * task for each signal. installCrashHandler sets the folder and the filter; from then on unhandled
 * exceptions leave a log and a dump there, while crashExit leaves only a log.
 */
#include "base/log.h"
#include "base/task.h"
#include "base/utf.h"
#include "base/win.h"

#include <dbghelp.h>
#include <fmt/format.h>

#include <map>
#include <mutex>
#include <vector>

namespace orv {

std::string winErrorText(DWORD code) {
    wchar_t* buf = nullptr;
    // With ALLOCATE_BUFFER the call stores a pointer to its own memory in buf, hence the cast of
    // buf's address.
    DWORD n = ::FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM |
                                   FORMAT_MESSAGE_IGNORE_INSERTS,
                               nullptr, code, 0, reinterpret_cast<wchar_t*>(&buf), 0, nullptr);
    UniqueLocal held(buf);
    std::string text;
    if (n && buf) {
        text = narrow(std::wstring_view(buf, n));
        // System texts end in a full stop and a line break. With English texts, code 5 gives
        // "access is denied (code 5)".
        while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ' ||
                                 text.back() == '.'))
            text.pop_back();
    }
    if (text.empty()) text = "error";
    if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
    return fmt::format("{} (code {})", text, code);
}

Error winError(std::string_view what, DWORD code) { return Error(fmt::format("{}: {}", what, winErrorText(code))); }
// Must directly follow the failed call, before anything else can change the thread's last error.
Error lastError(std::string_view what) { return winError(what, ::GetLastError()); }

HMODULE systemModule(const wchar_t* dll) {
    static std::mutex mu;
    static std::map<std::wstring, HMODULE> loaded;
    std::lock_guard lk(mu);
    auto it = loaded.find(dll);
    if (it != loaded.end()) return it->second;
    // Searches only the system folder, so a DLL of the same name beside the program is not picked
    // up.
    HMODULE m = ::LoadLibraryExW(dll, nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
    // A failed load is kept as null too, so it is not tried again. Loaded modules are not freed
    // here, which keeps addresses from systemProc valid.
    loaded.emplace(dll, m);
    return m;
}

void* systemProc(const wchar_t* dll, const char* name) {
    HMODULE m = systemModule(dll);
    if (!m) return nullptr;
    return reinterpret_cast<void*>(::GetProcAddress(m, name));
}

namespace {

struct SignalWait {
    HANDLE h;
    std::string label;
    std::function<void()> fn;
};

struct SignalWaits {
    std::mutex mu;
    std::vector<SignalWait> waits; // under mu
    DWORD loopThread = 0;          // under mu; 0 until the loop runs
};
// Never destroyed: a task may register while the process exits.
SignalWaits& signalWaits = *new SignalWaits;

constexpr std::size_t maxSignalWaits = 60; // MsgWaitForMultipleObjects takes 63 handles

} // namespace

// Entries are never removed, so h must stay open for as long as the loop runs. An object that
// stays signalled starts fn again on each pass.
Status onSignal(HANDLE h, std::string label, std::function<void()> fn) {
    DWORD loop = 0;
    {
        std::lock_guard lk(signalWaits.mu);
        if (signalWaits.waits.size() >= maxSignalWaits) return fail("too many objects to wait on");
        signalWaits.waits.push_back({h, std::move(label), std::move(fn)});
        // Read under the same lock as the push: if it is still 0, the loop has not yet copied the
        // list and its first wait will include this handle.
        loop = signalWaits.loopThread;
    }
    // A loop already waiting takes the new object into its next wait.
    if (loop != 0) ::PostThreadMessageW(loop, WM_NULL, 0, 0);
    return {};
}

// Returns as GetMessage does: 1 for a message, 0 for WM_QUIT, -1 when the wait fails. Signals are
// handled inside and do not end the call.
int getMessageOrSignal(MSG& msg) {
    {
        std::lock_guard lk(signalWaits.mu);
        signalWaits.loopThread = ::GetCurrentThreadId();
    }
    for (;;) {
        // Queued messages go first; handles are waited on only once the queue is empty.
        if (::PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) return msg.message == WM_QUIT ? 0 : 1;
        HANDLE hs[maxSignalWaits];
        DWORD n = 0;
        {
            std::lock_guard lk(signalWaits.mu);
            for (const auto& w : signalWaits.waits)
                hs[n++] = w.h;
        }
        // INPUTAVAILABLE also wakes for input that was seen earlier but is still queued; without
        // it the wait could sleep over such a message.
        DWORD r = ::MsgWaitForMultipleObjectsEx(n, hs, INFINITE, QS_ALLINPUT, MWMO_INPUTAVAILABLE);
        if (r == WAIT_FAILED) return -1;
        // With two handles, results 0 and 1 name a handle and 2 means a message.
        if (r >= WAIT_OBJECT_0 + n) continue; // a message (or an abandoned wait): peek again
        SignalWait w;
        {
            std::lock_guard lk(signalWaits.mu);
            // The list only grows at its end, so the index still names the handle that was waited
            // on. The entry is copied because a push may move the vector's storage once the lock
            // is released.
            w = signalWaits.waits[r - WAIT_OBJECT_0];
        }
        // Only handed on: the loop serves the tray's messages and must never wait for the work.
        startTask(w.label, w.fn);
    }
}

std::wstring systemPath(std::wstring_view file) {
    wchar_t dir[MAX_PATH];
    UINT n = ::GetSystemDirectoryW(dir, MAX_PATH);
    // A result of MAX_PATH or more is the room needed, not a length, so dir then holds no path.
    std::wstring p = (n > 0 && n < MAX_PATH) ? std::wstring(dir, n) : std::wstring(L"C:\\Windows\\System32");
    p += L'\\';
    p += file;
    return p;
}

std::wstring exePath() {
    std::wstring buf(MAX_PATH, L'\0');
    for (;;) {
        DWORD n = ::GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
        if (n == 0) return {};
        // A cut-off path returns the full buffer size, so only a smaller result proves the path
        // whole. The buffer goes from 260 to 520 characters and so on.
        if (n < buf.size()) {
            buf.resize(n);
            return buf;
        }
        buf.resize(buf.size() * 2);
    }
}

std::wstring envValue(const wchar_t* name) {
    std::wstring v;
    for (DWORD size = 0;;) {
        // The first call passes size 0 to learn the room. For "abc" it returns 4 with the
        // terminator, and the second call returns 3, which fits. An unset and an empty variable
        // both give an empty string.
        DWORD n = ::GetEnvironmentVariableW(name, v.data(), size);
        if (n == 0) return {};
        // Fits: n is the length without the terminator; else n is the room it now needs (another
        // thread may have lengthened it between the two calls).
        if (n < size) {
            v.resize(n);
            return v;
        }
        size = n;
        v.resize(size);
    }
}

std::string stackTrace() {
    void* frames[48];
    USHORT n = ::RtlCaptureStackBackTrace(0, 48, frames, nullptr);
    std::string out;
    for (USHORT i = 0; i < n; ++i) {
        HMODULE mod = nullptr;
        char name[MAX_PATH] = "?";
        // Treats the frame as an address inside a module and leaves the reference count alone, so
        // there is nothing to free.
        if (::GetModuleHandleExA(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                                 static_cast<LPCSTR>(frames[i]), &mod)) {
            ::GetModuleFileNameA(mod, name, MAX_PATH);
            const char* base = std::strrchr(name, '\\');
            // An offset from the module's base stays the same between runs, though the load
            // address may change.
            out += fmt::format("  {}+0x{:x}\n", base ? base + 1 : name,
                               reinterpret_cast<std::uintptr_t>(frames[i]) - reinterpret_cast<std::uintptr_t>(mod));
        } else {
            out += fmt::format("  0x{:x}\n", reinterpret_cast<std::uintptr_t>(frames[i]));
        }
    }
    return out;
}

void setThreadName(const std::string& name) {
    using Fn = HRESULT(WINAPI*)(HANDLE, PCWSTR);
    static SysProc<Fn> setDesc(L"kernel32.dll", "SetThreadDescription");
    // Where the system lacks this function the thread simply stays unnamed.
    if (auto f = setDesc.get()) f(::GetCurrentThread(), widen(name).c_str());
}

namespace {

// Set by installCrashHandler and read without a lock, so it must be set before other threads can
// crash.
std::wstring crashDir;

// "<dir>\crash-YYYYMMDD-HHMMSS"; empty before the configuration folder is known.
std::wstring crashBase() {
    if (crashDir.empty()) return {};
    SYSTEMTIME st;
    ::GetLocalTime(&st);
    wchar_t stamp[64];
    ::swprintf(stamp, 64, L"%04u%02u%02u-%02u%02u%02u", st.wYear, st.wMonth, st.wDay, st.wHour, st.wMinute,
               st.wSecond);
    return crashDir + L"\\crash-" + stamp;
}

// Failures are passed over in silence; both callers also send the same text to logLine.
void writeCrashLog(const std::wstring& base, const std::string& text) {
    if (base.empty()) return;
    HANDLE f = ::CreateFileW((base + L".log").c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
    if (f != INVALID_HANDLE_VALUE) {
        DWORD w = 0;
        ::WriteFile(f, text.data(), static_cast<DWORD>(text.size()), &w, nullptr);
        ::CloseHandle(f);
    }
}

LONG WINAPI crashFilter(EXCEPTION_POINTERS* info) {
    std::wstring base = crashBase();
    // The filter runs on the failing thread, on top of its stack, so the handler's own frames come
    // first in the trace.
    std::string text = fmt::format("crash: exception 0x{:08x} at 0x{:x}\n{}",
                                   static_cast<unsigned>(info->ExceptionRecord->ExceptionCode),
                                   reinterpret_cast<std::uintptr_t>(info->ExceptionRecord->ExceptionAddress),
                                   stackTrace());
    writeCrashLog(base, text);
    if (base.empty()) {
        logLine(text);
        return EXCEPTION_EXECUTE_HANDLER;
    }
    using DumpFn = BOOL(WINAPI*)(HANDLE, DWORD, HANDLE, MINIDUMP_TYPE, PMINIDUMP_EXCEPTION_INFORMATION,
                                 PMINIDUMP_USER_STREAM_INFORMATION, PMINIDUMP_CALLBACK_INFORMATION);
    auto dump = reinterpret_cast<DumpFn>(systemProc(L"dbghelp.dll", "MiniDumpWriteDump"));
    if (dump) {
        HANDLE d = ::CreateFileW((base + L".dmp").c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
        if (d != INVALID_HANDLE_VALUE) {
            // FALSE says that info points into this process's own memory.
            MINIDUMP_EXCEPTION_INFORMATION mei{::GetCurrentThreadId(), info, FALSE};
            dump(::GetCurrentProcess(), ::GetCurrentProcessId(), d, MiniDumpNormal, &mei, nullptr, nullptr);
            ::CloseHandle(d);
        }
    }
    // Comes after both files because it takes the log's mutex and may have to wait for it.
    logLine(text);
    // Ends the process without the system's own error dialog.
    return EXCEPTION_EXECUTE_HANDLER;
}

} // namespace

// Does not return. There is no exception record here, so no dump is written.
void crashExit(const std::string& what) {
    std::string text = fmt::format("crash: {}\n{}", what, stackTrace());
    writeCrashLog(crashBase(), text);
    logLine(text);
    ::ExitProcess(3);
}

void installCrashHandler(const std::wstring& dir) {
    // Set before the filter is installed, so the filter finds the folder from its first call.
    crashDir = dir;
    // dbghelp is loaded now: in a crash the loader lock may be unusable.
    systemProc(L"dbghelp.dll", "MiniDumpWriteDump");
    ::SetUnhandledExceptionFilter(crashFilter);
}

} // namespace orv
