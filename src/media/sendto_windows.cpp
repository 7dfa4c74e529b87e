// The Explorer verb in the registry, the send event between two starts, the open-file dialog and
// the Downloads folder.
#include "media/sendto.h"

#include "media/openwith.h"
#include "media/voice.h"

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
#include <shellapi.h>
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

// The Local prefix keeps the event within one logon session, so a start in another user's session
// does not find it.
constexpr const wchar_t* sendEvent = L"Local\\OrvalescaSendFile";
// Counted in UTF-16 units; the folder and all the chosen names must fit in it together.
constexpr std::size_t pickBufferUnits = 65536;

std::wstring classesPath(const std::string& key) { return L"Software\\Classes\\" + widen(key); }

// Holds no state: each call opens the key it needs below the current user's classes and closes it
// before returning.
class UserClasses final : public ClassesKeys {
public:
    Result<std::string> readString(const std::string& key, const std::string& name) override {
        std::wstring sub = classesPath(key), value = widen(name);
        DWORD bytes = 0;
        // The first call asks only for the size in bytes. A null value name means the key's
        // default value, and a value of a type other than REG_SZ is an error.
        LSTATUS r = ::RegGetValueW(HKEY_CURRENT_USER, sub.c_str(), value.empty() ? nullptr : value.c_str(),
                                   RRF_RT_REG_SZ, nullptr, nullptr, &bytes);
        if (r != ERROR_SUCCESS) return fail(winError("read " + key, static_cast<DWORD>(r)));
        // One unit more than reported: "abc" with its terminator is 8 bytes, which gives 8 / 2 + 1
        // = 5 units.
        std::wstring data(bytes / sizeof(wchar_t) + 1, L'\0');
        // The second call reads this as the room available, so it must hold the buffer's size. A
        // value that has outgrown it since the first call comes back as an error, not cut short.
        bytes = static_cast<DWORD>(data.size() * sizeof(wchar_t));
        r = ::RegGetValueW(HKEY_CURRENT_USER, sub.c_str(), value.empty() ? nullptr : value.c_str(), RRF_RT_REG_SZ,
                           nullptr, data.data(), &bytes);
        if (r != ERROR_SUCCESS) return fail(winError("read " + key, static_cast<DWORD>(r)));
        // Drops the terminator and the spare unit, which would otherwise stay in the text as NULs.
        data.resize(wcsnlen(data.c_str(), data.size()));
        return narrow(data);
    }
    Status writeString(const std::string& key, const std::string& name, const std::string& data) override {
        HKEY raw = nullptr;
        // Opens the key if it exists and creates it, with missing parents, if not. Only the right
        // to set values is asked for.
        LSTATUS r = ::RegCreateKeyExW(HKEY_CURRENT_USER, classesPath(key).c_str(), 0, nullptr, 0, KEY_SET_VALUE,
                                      nullptr, &raw, nullptr);
        if (r != ERROR_SUCCESS) return fail(winError("create " + key, static_cast<DWORD>(r)));
        UniqueHkey k(raw);
        std::wstring value = widen(name), text = widen(data);
        // The length is in bytes and includes the terminator: "abc" is written as 8 bytes.
        r = ::RegSetValueExW(k.get(), value.empty() ? nullptr : value.c_str(), 0, REG_SZ,
                             reinterpret_cast<const BYTE*>(text.c_str()),
                             static_cast<DWORD>((text.size() + 1) * sizeof(wchar_t)));
        if (r != ERROR_SUCCESS) return fail(winError("write " + key, static_cast<DWORD>(r)));
        return {};
    }
    // A missing key counts as deleted, so removing the verb twice succeeds. Windows refuses a key
    // that still has subkeys, hence callers delete from the bottom up.
    Status deleteKey(const std::string& key) override {
        LSTATUS r = ::RegDeleteKeyW(HKEY_CURRENT_USER, classesPath(key).c_str());
        if (r != ERROR_SUCCESS && r != ERROR_FILE_NOT_FOUND)
            return fail(winError("delete " + key, static_cast<DWORD>(r)));
        return {};
    }
    Status deleteValue(const std::string& key, const std::string& name) override {
        HKEY raw = nullptr;
        // Opens and never creates, unlike writeString: deleting a value must not leave a new empty
        // key behind.
        LSTATUS r = ::RegOpenKeyExW(HKEY_CURRENT_USER, classesPath(key).c_str(), 0, KEY_SET_VALUE, &raw);
        if (r != ERROR_SUCCESS) return fail(winError("open " + key, static_cast<DWORD>(r)));
        UniqueHkey k(raw);
        std::wstring value = widen(name);
        r = ::RegDeleteValueW(k.get(), value.c_str());
        if (r != ERROR_SUCCESS && r != ERROR_FILE_NOT_FOUND)
            return fail(winError("delete " + key + "|" + name, static_cast<DWORD>(r)));
        return {};
    }
};

// A name of its own, so a voice hand-off does not wake the send handler or the other way round.
constexpr const wchar_t* voiceEvent = L"Local\\OrvalescaVoiceFile";

// The multi-select open-file dialog on this task's own thread; the chosen paths, none when cancelled.
std::vector<std::string> pickFiles(const wchar_t* title, const std::wstring& filter, std::size_t units,
                                   const char* who) {
    // The shell's folder views in the dialog want a single-threaded apartment on its thread.
    HRESULT com = ::CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED | COINIT_DISABLE_OLE1DDE);
    // Each successful CoInitializeEx needs one CoUninitialize, also when the apartment already
    // existed. A failed one, as on a thread set up with another threading model, must not be
    // paired. The destructor covers every return below.
    struct Uninit {
        HRESULT hr;
        ~Uninit() {
            if (SUCCEEDED(hr)) ::CoUninitialize();
        }
    } uninit{com};
    // Filled with zeros: a leading NUL tells the dialog that there is no preset file name.
    std::wstring buffer(units, L'\0');
    // Kept in a local because the dialog structure stores bare pointers; this text, the filter and
    // the buffer must outlive the call.
    std::wstring initial = downloadsDir().native();
    OPENFILENAMEW ofn{};
    ofn.lStructSize = sizeof(ofn);
    ofn.lpstrFilter = filter.c_str();
    ofn.nFilterIndex = 1;
    ofn.lpstrFile = buffer.data();
    ofn.nMaxFile = static_cast<DWORD>(buffer.size());
    ofn.lpstrTitle = title;
    ofn.lpstrInitialDir = initial.c_str();
    // OFN_EXPLORER together with multi-select makes the dialog separate the names with NULs, the
    // form splitPicked expects.
    ofn.Flags = OFN_EXPLORER | OFN_FILEMUSTEXIST | OFN_PATHMUSTEXIST | OFN_ALLOWMULTISELECT | OFN_NOCHANGEDIR;
    auto open = getOpenFileName.get();
    if (!open) {
        logf("{}: GetOpenFileNameW is missing", who);
        return {};
    }
    // Zero means cancelled or failed, for instance when the selection does not fit the buffer;
    // both give no paths.
    if (!open(&ofn)) return {};
    // wchar_t has 16 bits on Windows, so the same units can be viewed as char16_t without a copy.
    std::u16string_view all(reinterpret_cast<const char16_t*>(buffer.data()), buffer.size());
    return splitPicked(all);
}

} // namespace

// The event is opened first: without one no instance is listening, and nothing is staged. The path
// is staged before the signal, since an instance woken earlier could find the outbox still empty.
bool handOffSendPath(const std::string& path) {
    UniqueHandle ev(::OpenEventW(EVENT_MODIFY_STATE, FALSE, sendEvent));
    if (!ev) return false;
    if (auto s = stageSendPath(path); !s) {
        logf("send to phone: stage {}: {}", path, s.error().message());
        return false;
    }
    return ::SetEvent(ev.get()) != 0;
}

// The event resets itself when a wait takes it, so several quick signals can merge into one.
// Nothing is lost by that, because a pass takes every path in the outbox and not one per signal.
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
    // Set up before the first pass below, so a path staged while that pass runs still has a signal
    // to fetch it.
    auto st = onSignal(ev, "send to phone", [] {
        // Several starts in quick succession: one pass takes every path staged by then.
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        std::lock_guard lk(passes);
        takeSendPaths(true);
    });
    if (!st) logf("send event: {}", st.error().message());
    // Held through the wait for a phone, up to 20 s. A signal in that time waits for the lock and
    // then takes whatever was staged in between.
    std::lock_guard lk(passes);
    takeSendPaths(false);
}

void pickFilesToSend() {
    guard("send file picker", [] {
        // The length is given because the text contains NULs: 9 + 1 + 3 + 1 = 14. Without it the
        // string would end after "All files". The string's own terminator supplies the second NUL
        // that closes the list.
        static const std::wstring filter(L"All files\0*.*\0", 14);
        auto paths = pickFiles(L"Orvalesca: send to the phone", filter, pickBufferUnits, "send file picker");
        if (!paths.empty()) sendFilesToPhone(paths);
    });
}

void pickVoiceFiles() {
    guard("voice message picker", [] {
        // With the extensions ".x" and ".y", names becomes ".x, .y" for the label and patterns
        // "*.x;*.y" for the dialog.
        std::string names, patterns;
        for (auto e : voiceExts) {
            names += (names.empty() ? "" : ", ") + std::string(e);
            patterns += (patterns.empty() ? "*" : ";*") + std::string(e);
        }
        std::wstring filter = widen("Voice messages (" + names + ")");
        // NULs are appended as single characters, since appending a literal would stop at its
        // first NUL. The list is pairs of label and pattern, each part closed by one.
        filter += L'\0';
        filter += widen(patterns);
        filter += L'\0';
        filter += L"All files";
        filter += L'\0';
        filter += L"*.*";
        filter += L'\0';
        auto paths = pickFiles(L"Orvalesca: transcribe a voice message", filter, 32768, "voice message picker");
        if (!paths.empty()) transcribeFiles(paths);
    });
}

Result<std::filesystem::path> downloadsFolder() {
    PWSTR p = nullptr;
    HRESULT hr = ::SHGetKnownFolderPath(FOLDERID_Downloads, 0, nullptr, &p);
    std::filesystem::path out;
    // Copied before the shell's buffer is freed. The free below runs on failure too, where a null
    // pointer is allowed.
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
    // Without a path the verb's command would name no program, so nothing is written.
    if (exe.empty()) return;
    UserClasses keys;
    registerSendToIn(keys, narrow(exe));
}

void unregisterSendTo() {
    UserClasses keys;
    unregisterSendToIn(keys);
}

namespace {
// Tells Explorer that file associations changed, so it reads them again. It is handed over as a
// callback, which leaves the registry steps free of shell calls.
void assocChanged() { ::SHChangeNotify(SHCNE_ASSOCCHANGED, SHCNF_IDLIST, nullptr, nullptr); }
} // namespace

void registerOpenWith() {
    if (shellPorts().isPackaged()) return;
    std::wstring exe = exePath();
    if (exe.empty()) return;
    UserClasses keys;
    registerOpenWithIn(keys, narrow(exe), assocChanged);
}

void unregisterOpenWith() {
    UserClasses keys;
    unregisterOpenWithIn(keys, assocChanged);
}

// Windows' own splitting of the command line keeps the UTF-16 text and the quoting rules. The
// first element is the program itself and is skipped; the array is one block that LocalFree
// releases.
std::string openedFile() {
    std::vector<std::string> args;
    int n = 0;
    wchar_t** argv = ::CommandLineToArgvW(::GetCommandLineW(), &n);
    if (!argv) return {};
    for (int i = 1; i < n; ++i)
        args.push_back(narrow(argv[i]));
    ::LocalFree(argv);
    return openedFileIn(args);
}

// Stages before it signals, for the same reason as handOffSendPath.
bool handOffVoiceFile(const std::string& path) {
    UniqueHandle ev(::OpenEventW(EVENT_MODIFY_STATE, FALSE, voiceEvent));
    if (!ev) return false;
    if (auto s = stageVoiceFile(path); !s) return false;
    return ::SetEvent(ev.get()) != 0;
}

void voiceEventLoop() {
    // Kept open for the life of the process: the tray's message loop waits on it.
    HANDLE ev = ::CreateEventW(nullptr, FALSE, FALSE, voiceEvent);
    if (!ev) {
        logf("voice event: {}", winErrorText(::GetLastError()));
        return;
    }
    // One pass at a time: a signal during a pass is taken by the next.
    static std::mutex& passes = *new std::mutex;
    // In place before the first pass, so an item staged during that pass is fetched by a signal
    // after it.
    auto st = onSignal(ev, "open with", [] {
        std::lock_guard lk(passes);
        takeIncoming(true);
    });
    if (!st) logf("voice event: {}", st.error().message());
    std::lock_guard lk(passes);
    takeIncoming(false);
}

} // namespace orv
