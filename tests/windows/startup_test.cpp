// Orvalesca.exe started for real, each run with its own fresh application-data folders. Each
// folder set is a machine where the per-user install has happened: the program runs from its
// install folder, where the firewall rule counts as asked for. The first start from elsewhere
// has a test of its own.
#include "base/utf.h"
#include "base/win.h"
#include "app/startup.h"
#include "core/ui.h"
#include "ui/tray.h"
#include "windows/boxtext.h"
#include "windows/product.h"

#include <objbase.h>
#include <shobjidl.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <deque>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace orv {
namespace {

using namespace std::chrono_literals;
using test::boxText;
using ::testing::HasSubstr;
using ::testing::Not;

// Runs the built executable as a child process and checks what it leaves outside itself: files,
// the Run registry value, a shortcut, windows and exit codes. The fixture gives each test its own
// folder tree and points the child's APPDATA and LOCALAPPDATA at it, while the Run key stays the
// user's own, so tests in this file must not run side by side. A test usually prepares state,
// starts the program, waits for its log banner and its message loop, and only then reads the
// results. The process number in the banner tells one run from another. The last test needs no
// child and opens a box in this process.
constexpr wchar_t runKey[] = L"Software\\Microsoft\\Windows\\CurrentVersion\\Run";

using test::envVar;
using test::productExe;

// Polls every 50 ms and asks once more after the limit, so a condition that turned true during the
// last sleep still counts. The predicate runs many times; several callers use it to store the
// window handle they are looking for.
bool waitFor(const std::function<bool()>& ok, std::chrono::milliseconds limit = 20s) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        if (ok()) return true;
        std::this_thread::sleep_for(50ms);
    }
    return ok();
}

// Sharing write and delete access keeps this read from getting in the way of a program that has
// the file open or renames it. Nullopt means the file could not be opened, an empty file gives an
// empty string, and a read error midway returns what was read so far.
std::optional<std::string> readShared(const std::filesystem::path& p) {
    FileHandle f(::CreateFileW(p.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                               OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!f) return std::nullopt;
    std::string out;
    char buf[4096];
    DWORD n = 0;
    // At the end of a file ReadFile succeeds with zero bytes, so the count has to be tested too or
    // the loop would not end.
    while (::ReadFile(f.h, buf, sizeof buf, &n, nullptr) && n > 0)
        out.append(buf, n);
    return out;
}

std::optional<FILETIME> writeTime(const std::filesystem::path& p) {
    WIN32_FILE_ATTRIBUTE_DATA d{};
    if (!::GetFileAttributesExW(p.c_str(), GetFileExInfoStandard, &d)) return std::nullopt;
    return d.ftLastWriteTime;
}

// Nullopt covers a missing value, a value that is not REG_SZ and one too long for the buffer.
// RegGetValueW makes sure the text ends in a null, which the conversion to a string relies on.
std::optional<std::wstring> runValue(const wchar_t* name) {
    wchar_t buf[2048];
    // Counted in bytes, not characters: 2048 wide characters are 4096 bytes.
    DWORD size = sizeof buf;
    if (::RegGetValueW(HKEY_CURRENT_USER, runKey, name, RRF_RT_REG_SZ, nullptr, buf, &size) != ERROR_SUCCESS)
        return std::nullopt;
    return std::wstring(buf);
}

// The fatal assertions return from this helper only: the test is marked as failed, but its body
// carries on.
void setRunValue(const wchar_t* name, const std::wstring& v) {
    HKEY k = nullptr;
    ASSERT_EQ(::RegCreateKeyExW(HKEY_CURRENT_USER, runKey, 0, nullptr, 0, KEY_SET_VALUE, nullptr, &k, nullptr),
              ERROR_SUCCESS);
    UniqueHkey key(k);
    // The size is in bytes and includes the closing null: a two-letter value is stored as (2 + 1)
    // * 2 = 6 bytes.
    ASSERT_EQ(::RegSetValueExW(k, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(v.c_str()),
                               static_cast<DWORD>((v.size() + 1) * sizeof(wchar_t))),
              ERROR_SUCCESS);
}

// The result is ignored because a value that does not exist is an ordinary case in SetUp and
// TearDown.
void deleteRunValue(const wchar_t* name) {
    ::RegDeleteKeyValueW(HKEY_CURRENT_USER, runKey, name);
}


// A top-level window of the process with the given title.
HWND findWindowOf(DWORD pid, const std::wstring& title) {
    // A lambda passed as a Windows callback cannot capture, so the search terms and the result
    // travel through the LPARAM. The struct may live on the stack because EnumWindows makes its
    // calls before it returns.
    struct Want {
        DWORD pid;
        const std::wstring* title;
        HWND found;
    } want{pid, &title, nullptr};
    ::EnumWindows(
        [](HWND w, LPARAM lp) -> BOOL {
            auto* x = reinterpret_cast<Want*>(lp);
            DWORD p = 0;
            ::GetWindowThreadProcessId(w, &p);
            wchar_t buf[256] = {};
            ::GetWindowTextW(w, buf, 256);
            // The whole title has to match, including case. The buffer holds 255 characters and a
            // null, so a longer title is cut and cannot match.
            if (p == x->pid && *x->title == buf) {
                x->found = w;
                // FALSE ends the enumeration, so the first match is the one returned.
                return FALSE;
            }
            return TRUE;
        },
        reinterpret_cast<LPARAM>(&want));
    return want.found;
}

// A field stays empty when the link object fails to supply it, while a link that cannot be loaded
// gives no struct at all.
struct ShortcutFacts {
    std::wstring target, workDir, description;
};

// A shell link read back through the shell's own link object.
std::optional<ShortcutFacts> readShortcut(const std::filesystem::path& link) {
    HRESULT init = ::CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
    std::optional<ShortcutFacts> out;
    IShellLinkW* sl = nullptr;
    if (SUCCEEDED(::CoCreateInstance(CLSID_ShellLink, nullptr, CLSCTX_INPROC_SERVER, IID_IShellLinkW,
                                     reinterpret_cast<void**>(&sl)))) {
        // The same link object has two interfaces: this one loads the file, and the getters of the
        // other then answer from what was loaded. Each holds its own reference and is released
        // separately.
        IPersistFile* pf = nullptr;
        if (SUCCEEDED(sl->QueryInterface(IID_IPersistFile, reinterpret_cast<void**>(&pf)))) {
            if (SUCCEEDED(pf->Load(link.c_str(), STGM_READ))) {
                wchar_t buf[MAX_PATH] = {};
                ShortcutFacts f;
                if (SUCCEEDED(sl->GetPath(buf, MAX_PATH, nullptr, 0))) f.target = buf;
                // Cleared between getters so that no text of the previous one can be left over.
                buf[0] = 0;
                if (SUCCEEDED(sl->GetWorkingDirectory(buf, MAX_PATH))) f.workDir = buf;
                buf[0] = 0;
                if (SUCCEEDED(sl->GetDescription(buf, MAX_PATH))) f.description = buf;
                out = f;
            }
            pf->Release();
        }
        sl->Release();
    }
    // CoInitializeEx also succeeds, with S_FALSE, when COM is already up on this thread, and that
    // call needs its counterpart too. Only a failed call must go without one.
    if (SUCCEEDED(init)) ::CoUninitialize();
    return out;
}

std::wstring lowered(std::wstring s) {
    for (auto& c : s)
        c = static_cast<wchar_t>(::towlower(c));
    return s;
}

// Finds the window by process and class, so its title plays no part. EnumWindows also visits
// hidden top-level windows, so the window need not be visible.
HWND trayWindowOf(DWORD pid) {
    struct Find {
        DWORD pid;
        HWND found;
    } f{pid, nullptr};
    ::EnumWindows(
        [](HWND w, LPARAM lp) -> BOOL {
            auto* f = reinterpret_cast<Find*>(lp);
            DWORD p = 0;
            ::GetWindowThreadProcessId(w, &p);
            wchar_t cls[64];
            // The buffer is not initialised, so it may be read only after GetClassNameW has
            // returned a length other than zero.
            if (p == f->pid && ::GetClassNameW(w, cls, 64) && std::wstring(cls) == L"SystrayClass") {
                f->found = w;
                return FALSE;
            }
            return TRUE;
        },
        reinterpret_cast<LPARAM>(&f));
    return f.found;
}

// Owns the handles of one child process and ends that process when destroyed. It can be moved but
// not copied, so the handles have one owner; an empty or moved-from object holds null handles, and
// its stop() does nothing.
struct Proc {
    PROCESS_INFORMATION pi{};
    Proc() = default;
    Proc(const Proc&) = delete;
    Proc& operator=(const Proc&) = delete;
    // The source is zeroed, because startExe() moves a local Proc into the list and that local's
    // destructor would otherwise terminate the child it has just started.
    Proc(Proc&& o) noexcept : pi(std::exchange(o.pi, PROCESS_INFORMATION{})) {}
    ~Proc() { stop(); }
    DWORD pid() const { return pi.dwProcessId; }
    // A wait of zero milliseconds only asks for the state: a time-out means that the process has
    // not ended.
    bool running() const { return pi.hProcess && ::WaitForSingleObject(pi.hProcess, 0) == WAIT_TIMEOUT; }
    // The exit code, once the process ended within the limit.
    std::optional<DWORD> waitExit(DWORD ms) const {
        if (::WaitForSingleObject(pi.hProcess, ms) != WAIT_OBJECT_0) return std::nullopt;
        DWORD code = 0;
        ::GetExitCodeProcess(pi.hProcess, &code);
        return code;
    }
    // May be called more than once, since the cleared handles make a later call return at once.
    // TerminateProcess does not wait for the end, hence the wait after it: until then the process
    // may still hold its files and named objects.
    void stop() {
        if (!pi.hProcess) return;
        if (running()) {
            ::TerminateProcess(pi.hProcess, 1);
            ::WaitForSingleObject(pi.hProcess, 10000);
        }
        ::CloseHandle(pi.hProcess);
        ::CloseHandle(pi.hThread);
        // This also resets pid() to 0, so a banner that is needed after stop() has to be built
        // before it.
        pi = {};
    }
};

// GoogleTest builds a new fixture object for each test, so only the folder counter and the
// registry outlive one. Children started through start() or startExe() land in procs, where
// TearDown finds them even after a failed assertion.
class ProductStart : public ::testing::Test {
protected:
    void SetUp() override {
        wchar_t tmp[MAX_PATH];
        ::GetTempPathW(MAX_PATH, tmp);
        // The counter separates the tests of one run and the process number separates runs:
        // process 4711 gives names ending in 4711-1, 4711-2 and so on.
        static int n = 0;
        // A name outside every ANSI code page: paths must never pass through narrow text.
        root = std::filesystem::path(tmp) / (L"orv-start-\u05E9\u05DC\u05D5\u05DD-" +
                                             std::to_wstring(::GetCurrentProcessId()) + L"-" + std::to_wstring(++n));
        // Process numbers come round again, so a tree of the same name may be left from an earlier
        // run.
        std::filesystem::remove_all(root);
        std::filesystem::create_directories(root / L"Roaming");
        std::filesystem::create_directories(root / L"Local");
        // Named but not created, so that tests can take its absence as a sign that a start wrote
        // nothing there.
        configDir = root / L"Roaming" / L"Orvalesca";
        installDir = root / L"Local" / L"Programs" / L"Orvalesca";
        installedExe = installDir / L"Orvalesca.exe";
        std::filesystem::create_directories(installDir);
        // A fatal failure here skips the test body, while TearDown still runs.
        ASSERT_TRUE(::CopyFileW(productExe().c_str(), installedExe.c_str(), FALSE))
            << "copy " << narrow(productExe()) << ": " << winErrorText(::GetLastError());
        { FileHandle marker(::CreateFileW((installDir / L"firewall.asked").c_str(), GENERIC_WRITE, 0, nullptr,
                                          CREATE_ALWAYS, 0, nullptr)); }
        // The registry is not part of the folder tree, so a value left by an earlier test would be
        // seen by this one.
        deleteRunValue(L"Orvalesca");
        deleteRunValue(L"Pelquin");
    }
    void TearDown() override {
        // The processes end first, as a live one could write its Run value again or keep files
        // open that are about to be deleted.
        for (auto& p : procs)
            p.stop();
        procs.clear();
        // Wine starts Run entries when a prefix boots: never leave one behind.
        deleteRunValue(L"Orvalesca");
        deleteRunValue(L"Pelquin");
        // With an error code the removal does not throw, so a file still in use leaves a remainder
        // but does not fail the test.
        std::error_code ec;
        std::filesystem::remove_all(root, ec);
    }

    // Copies this process's environment with the two folder variables replaced. The block is a row
    // of null-terminated NAME=value entries closed by one more null, which a std::wstring can hold
    // because it keeps its own length.
    std::wstring environmentBlock() const {
        std::wstring block;
        wchar_t* env = ::GetEnvironmentStringsW();
        // Each step passes the entry and its null; an empty entry marks the end of the block.
        for (const wchar_t* e = env; *e; e += ::lstrlenW(e) + 1) {
            std::wstring entry(e);
            // Windows keeps hidden entries such as =C:=C:\dir. Their first equals sign is at
            // position 0, so the name comes out empty and the entry is copied unchanged.
            auto upper = entry.substr(0, entry.find(L'='));
            for (auto& c : upper)
                c = static_cast<wchar_t>(::towupper(c));
            // Names ignore case on Windows. Both are dropped here, or the child would get two
            // entries for one name.
            if (upper == L"APPDATA" || upper == L"LOCALAPPDATA") continue;
            block += entry;
            block += L'\0';
        }
        ::FreeEnvironmentStringsW(env);
        // The null is added as a character; as a string literal it would count as empty text and
        // add nothing.
        block += L"APPDATA=" + (root / L"Roaming").native() + L'\0';
        block += L"LOCALAPPDATA=" + (root / L"Local").native() + L'\0';
        block += L'\0';
        return block;
    }

    Proc& start(const std::wstring& args = L"") { return startExe(installedExe.native(), args); }
    // The reference stays valid until TearDown clears procs. A failed start is reported but still
    // returns a Proc, with null handles, for which running() is false.
    Proc& startExe(const std::wstring& exe, const std::wstring& args = L"") {
        // The quotes keep a path with spaces together as the first argument.
        std::wstring cmd = L"\"" + exe + L"\"" + (args.empty() ? L"" : L" " + args);
        std::wstring env = environmentBlock();
        STARTUPINFOW si{};
        si.cb = sizeof si;
        Proc p;
        // CreateProcessW may write into the command line, so it gets the buffer of a local string.
        // CREATE_UNICODE_ENVIRONMENT is required because the block is wide text.
        BOOL ok = ::CreateProcessW(exe.c_str(), cmd.data(), nullptr, nullptr, FALSE, CREATE_UNICODE_ENVIRONMENT,
                                   env.data(), nullptr, &si, &p.pi);
        EXPECT_TRUE(ok) << "start " << narrow(exe) << ": " << winErrorText(::GetLastError());
        procs.push_back(std::move(p));
        return procs.back();
    }

    std::filesystem::path file(const wchar_t* name) const { return configDir / name; }
    // A log that does not exist yet reads as empty, so waits simply go on. previousLog() returns a
    // marker instead, which keeps an absent file apart from an empty one.
    std::string log() const { return readShared(file(L"orvalesca.log")).value_or(""); }
    std::string previousLog() const { return readShared(file(L"orvalesca.previous.log")).value_or("<missing>"); }
    // The closing bracket makes the number match as a whole: process 47 is not found in the banner
    // of process 4711.
    static std::string banner(const Proc& p) { return "started (process " + std::to_string(p.pid()) + ")"; }

    // Start-up has run to the tray loop: the main thread waits for messages.
    static void waitStarted(const Proc& p) {
        ASSERT_EQ(::WaitForInputIdle(p.pi.hProcess, 20000), 0u) << "start-up did not reach its message loop";
    }

    std::filesystem::path root, configDir, installDir, installedExe;
    std::deque<Proc> procs; // references stay valid as starts are added
};

TEST_F(ProductStart, SecondStartSignalsTheFirstAndWritesNothing) {
    Proc& first = start(L"--autostart");
    ASSERT_TRUE(waitFor([&] { return log().find(banner(first)) != std::string::npos; })) << log();
    waitStarted(first);
    ASSERT_TRUE(waitFor([] {
        // The second start needs this event to reach the first, so it has to exist before that
        // start; a mutex without it leads to the box tested further down.
        UniqueHandle ev(::OpenEventW(SYNCHRONIZE, FALSE, L"Local\\OrvalescaShowWindow"));
        return bool(ev);
    }));
    auto cfgBefore = readShared(file(L"config.json"));
    ASSERT_TRUE(cfgBefore) << "config.json was not written by the first start";
    auto timeBefore = writeTime(file(L"config.json"));
    ASSERT_TRUE(timeBefore);
    // Leaves a gap in time, so that a rewrite with identical text would still show as a different
    // write time.
    std::this_thread::sleep_for(300ms);

    Proc& second = start();
    auto code = second.waitExit(20000);
    ASSERT_TRUE(code) << "the second start did not end";
    EXPECT_EQ(*code, 0u);
    EXPECT_TRUE(waitFor([&] { return log().find("show event: opening the window") != std::string::npos; }, 10s))
        << log();
    EXPECT_TRUE(first.running());

    EXPECT_EQ(readShared(file(L"config.json")), cfgBefore);
    auto timeAfter = writeTime(file(L"config.json"));
    ASSERT_TRUE(timeAfter);
    EXPECT_EQ(::CompareFileTime(&*timeBefore, &*timeAfter), 0) << "config.json was rewritten";
    // The second start never reached the log: the first run's log is neither moved nor cut.
    EXPECT_EQ(previousLog(), "<missing>");
    EXPECT_THAT(log(), HasSubstr(banner(first)));
    EXPECT_THAT(log(), Not(HasSubstr(banner(second))));
}

TEST_F(ProductStart, SettingsFileOfTheFirstStart) {
    Proc& p = start(L"--autostart");
    waitStarted(p);
    auto text = readShared(file(L"config.json"));
    ASSERT_TRUE(text);
    // Two-space indentation, fields in record order, a missing file's defaults, the first start done.
    const std::string head = "{\n  \"id\": \"";
    ASSERT_THAT(*text, ::testing::StartsWith(head));
    // The prefix is 11 characters long, so the digits are at 11 to 26. The check at 27 finds the
    // closing quote there, which fixes the length at exactly 16.
    std::string id = text->substr(head.size(), 16);
    EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos) << id;
    EXPECT_EQ(text->substr(head.size() + 16, 3), "\",\n");
    const std::vector<std::string> inOrder = {"\n  \"id\": ",
                                              "\n  \"mode\": \"auto\",",
                                              "\n  \"phones\": [],",
                                              "\n  \"setup\": true,",
                                              "\n  \"confirmDangerous\": true,",
                                              "\n  \"keysMode\": true,",
                                              "\n  \"autoMode\": true,",
                                              "\n  \"hotkey\": ",
                                              "\n  \"remoteHotkey\": ",
                                              "\n}\n"};
    std::size_t at = 0;
    // Each search begins at the previous hit, so a field that stands too early counts as missing.
    // The newline and two spaces tie a match to the outermost level, as deeper ones would be
    // indented further.
    for (const auto& k : inOrder) {
        auto pos = text->find(k, at);
        EXPECT_NE(pos, std::string::npos) << "missing or out of order: " << k << "\n" << *text;
        if (pos != std::string::npos) at = pos;
    }
    for (const char* leftOut : {"\"trayTipSeen\"", "\"updateCheckOff\"", "\"uiLang\"", "\"firstSeen\""})
        EXPECT_EQ(text->find(leftOut), std::string::npos) << leftOut << " should be left out";
    EXPECT_EQ(text->find("\t"), std::string::npos);
}

TEST_F(ProductStart, BoxWhenTheRunningInstanceCannotBeSignalled) {
    // Holding the mutex without the show-window event: an instance that cannot be signalled.
    UniqueHandle mutex(::CreateMutexW(nullptr, FALSE, L"Local\\OrvalescaCompanion"));
    ASSERT_TRUE(mutex);
    Proc& p = start();
    HWND box = nullptr;
    ASSERT_TRUE(waitFor([&] { return (box = findWindowOf(p.pid(), L"Orvalesca")) != nullptr; }))
        << "no box titled Orvalesca";
    EXPECT_EQ(narrow(boxText(box)), olderRunningText);
    // Nothing of this start may reach the settings or the log.
    EXPECT_FALSE(std::filesystem::exists(file(L"config.json")));
    EXPECT_FALSE(std::filesystem::exists(file(L"orvalesca.log")));

    ::PostMessageW(box, WM_COMMAND, IDOK, 0);
    // The posted OK closes the box. The settings file is looked for again afterwards, to cover
    // what runs after the box as well.
    auto code = p.waitExit(10000);
    ASSERT_TRUE(code) << "the start did not end after its box";
    EXPECT_EQ(*code, 0u);
    EXPECT_FALSE(std::filesystem::exists(file(L"config.json")));
}

TEST_F(ProductStart, LogRotatesAndTheStartEntryFollowsTheProgram) {
    auto shortcutDir = root / L"Roaming" / L"Microsoft" / L"Windows" / L"Start Menu" / L"Programs";
    std::filesystem::create_directories(shortcutDir);
    {
        // An empty file will do, as only its presence is checked. The handle shares nothing, so it
        // has to be closed by the end of this block or the program could not delete the file.
        FileHandle f(
            ::CreateFileW((shortcutDir / L"Pelquin.lnk").c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, 0, nullptr));
    }
    ASSERT_TRUE(std::filesystem::exists(shortcutDir / L"Pelquin.lnk"));
    setRunValue(L"Pelquin", L"\"C:\\Old\\Pelquin.exe\" --autostart");

    // Orvalesca.exe as the product sees itself (its full path, as the system gives it).
    std::wstring expected;
    std::string b1, b2;

    // First start: the entry is created; the old name's leftovers go.
    {
        Proc& p1 = start(L"--autostart");
        b1 = banner(p1);
        ASSERT_TRUE(waitFor([&] { return log().find(banner(p1)) != std::string::npos; })) << log();
        waitStarted(p1);
        wchar_t img[MAX_PATH];
        DWORD n = MAX_PATH;
        // The expected path is asked of the running process, since installedExe may spell the same
        // file differently. n goes in as the buffer size and comes back as the length without the
        // null.
        ASSERT_TRUE(::QueryFullProcessImageNameW(p1.pi.hProcess, 0, img, &n));
        expected = L"\"" + std::wstring(img, n) + L"\" --autostart";
        EXPECT_EQ(runValue(L"Orvalesca"), expected);
        EXPECT_EQ(runValue(L"Pelquin"), std::nullopt);
        EXPECT_FALSE(std::filesystem::exists(shortcutDir / L"Pelquin.lnk"));
        EXPECT_EQ(previousLog(), "<missing>");
        // The run has to be over before its log is saved and the next one starts, or that start
        // would only signal this instance and end.
        p1.stop();
    }
    // Holds the whole log of the first run, which must turn up unchanged as the previous log of
    // the second.
    std::string firstBanner = log();
    ASSERT_THAT(firstBanner, HasSubstr(b1));

    // A later start rewrites an entry that a copy elsewhere wrote.
    setRunValue(L"Orvalesca", L"\"C:\\Elsewhere\\Orvalesca.exe\" --autostart");
    {
        Proc& p2 = start(L"--autostart");
        b2 = banner(p2);
        ASSERT_TRUE(waitFor([&] { return log().find(banner(p2)) != std::string::npos; })) << log();
        waitStarted(p2);
        EXPECT_EQ(previousLog(), firstBanner);
        EXPECT_THAT(log(), Not(HasSubstr(b1)));
        EXPECT_EQ(runValue(L"Orvalesca"), expected);
        p2.stop();
    }
    std::string secondLog = log();

    // A user who removed the entry does not get it back.
    deleteRunValue(L"Orvalesca");
    {
        Proc& p3 = start(L"--autostart");
        ASSERT_TRUE(waitFor([&] { return log().find(banner(p3)) != std::string::npos; })) << log();
        waitStarted(p3);
        // One older log is kept: the second run's takes the place of the first's, so b1 is gone
        // from it.
        EXPECT_EQ(previousLog(), secondLog);
        EXPECT_THAT(previousLog(), Not(HasSubstr(b1)));
        EXPECT_THAT(log(), Not(HasSubstr(b2)));
        EXPECT_EQ(runValue(L"Orvalesca"), std::nullopt);
        p3.stop();
    }
}

TEST_F(ProductStart, FirstStartElsewhereInstallsStartsTheCopyAndUninstallRemovesIt) {
    // Nothing installed yet; the firewall rule was asked for before (its marker stays in place).
    std::filesystem::remove(installedExe);
    const auto link = root / L"Roaming" / L"Microsoft" / L"Windows" / L"Start Menu" / L"Programs" / L"Orvalesca.lnk";

    Proc& launcher = startExe(productExe());
    auto code = launcher.waitExit(30000);
    ASSERT_TRUE(code) << "the first start did not end after starting the installed copy\n" << log();
    EXPECT_EQ(*code, 0u);
    ASSERT_TRUE(std::filesystem::exists(installedExe));
    EXPECT_EQ(std::filesystem::file_size(installedExe), std::filesystem::file_size(productExe()));
    EXPECT_FALSE(std::filesystem::exists(installedExe.native() + L".new"));

    auto facts = readShortcut(link);
    ASSERT_TRUE(facts) << "no readable shortcut at " << narrow(link.native());
    // Wine reads a link's paths back through the ANSI code page: a character outside it comes back
    // as '?'.
    auto samePath = [](const std::wstring& got, const std::wstring& want) {
        std::wstring g = lowered(got), w = lowered(want);
        if (g.size() != w.size()) return false;
        for (std::size_t i = 0; i < g.size(); ++i)
            if (g[i] != w[i] && !(g[i] == L'?' && w[i] > 0x7F)) return false;
        return true;
    };
    EXPECT_PRED2(samePath, facts->target, installedExe.native());
    EXPECT_PRED2(samePath, facts->workDir, installDir.native());
    EXPECT_EQ(narrow(facts->description), "Orvalesca - dictate from your phone");

    // The installed copy runs on: its banner names its process, whose image is the installed file.
    DWORD pid = 0;
    ASSERT_TRUE(waitFor([&] {
        std::string text = log();
        auto at = text.find("started (process ");
        if (at == std::string::npos) return false;
        // The searched text is 17 characters long, so the number starts right behind it, and stoul
        // stops at the closing bracket.
        pid = static_cast<DWORD>(std::stoul(text.substr(at + 17)));
        return true;
    })) << log();
    EXPECT_NE(pid, launcher.pid());
    Proc copy;
    // The launcher started this process, so the test holds no handle to it yet. The rights serve
    // waiting, stop(), and reading the image name and exit code.
    copy.pi.hProcess =
        ::OpenProcess(SYNCHRONIZE | PROCESS_TERMINATE | PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid);
    ASSERT_TRUE(copy.pi.hProcess) << "process " << pid << ": " << winErrorText(::GetLastError());
    copy.pi.dwProcessId = pid;
    // From here on TearDown ends the copy too if a later assertion fails.
    procs.push_back(std::move(copy));
    Proc& installed = procs.back();
    wchar_t img[MAX_PATH];
    DWORD n = MAX_PATH;
    ASSERT_TRUE(::QueryFullProcessImageNameW(installed.pi.hProcess, 0, img, &n));
    EXPECT_EQ(lowered(std::wstring(img, n)), lowered(installedExe.native()));

    // The first start opens the window; this machine has no runtime for it, so the copy offers the
    // download in a box. Declined.
    auto offerBox = [&] {
        HWND w = findWindowOf(pid, L"Orvalesca");
        wchar_t cls[16] = {};
        // #32770 is the class of system dialogs and message boxes, so another kind of window with
        // this title does not count.
        return w && ::GetClassNameW(w, cls, 16) && std::wstring(cls) == L"#32770" ? w : nullptr;
    };
    HWND offer = nullptr;
    ASSERT_TRUE(waitFor([&] { return (offer = offerBox()) != nullptr; })) << log();
    EXPECT_THAT(narrow(boxText(offer)), HasSubstr("WebView2"));
    ::PostMessageW(offer, WM_COMMAND, IDNO, 0);
    ASSERT_TRUE(waitFor([&] { return offerBox() == nullptr; })) << narrow(boxText(offerBox()));

    // Uninstall from the tray: the process ends, and its files go with it.
    HWND tray = nullptr;
    ASSERT_TRUE(waitFor([&] { return (tray = trayWindowOf(pid)) != nullptr; })) << "no tray window\n" << log();
    // Posts the command number for the menu item, 1000 plus its TrayItem value, so no menu has to
    // be opened.
    ASSERT_TRUE(::PostMessageW(tray, WM_COMMAND, 1000 + static_cast<UINT>(TrayItem::uninstall), 0));
    // If the process is still there, the text of its open box goes into the failure message to
    // show what it is waiting for.
    if (!installed.waitExit(20000)) {
        HWND box = findWindowOf(pid, L"Orvalesca");
        FAIL() << "the installed copy did not end after Uninstall; its box: "
               << (box ? narrow(boxText(box)) : std::string("none")) << "\n"
               << log();
    }
    EXPECT_FALSE(std::filesystem::exists(configDir));
    EXPECT_FALSE(std::filesystem::exists(link));
    EXPECT_EQ(runValue(L"Orvalesca"), std::nullopt);
    // The install folder goes a few seconds after the process, through the clean-up command.
    EXPECT_TRUE(waitFor([&] { return !std::filesystem::exists(installDir); }, 20s))
        << narrow(installDir.native()) << " is still there";
}

TEST_F(ProductStart, FirewallRunEndsBeforeTheSettings) {
    Proc& p = start(L"--autostart --firewall");
    auto code = p.waitExit(20000);
    ASSERT_TRUE(code) << "the firewall run did not end";
    EXPECT_EQ(*code, 0u);
    // The log and the settings both lie in this folder, so its absence shows that neither was
    // written.
    EXPECT_FALSE(std::filesystem::exists(configDir)) << "the firewall run touched the configuration folder";
}

// In this process: the pairing-code box appears while no window is open and closePairCode ends it.
TEST(PairCodeBox, ShownAndClosed) {
    // Runs on a thread of its own, so that this one is free to look for the box and close it.
    std::thread t([] { showPairCode("Pixel 8", "123456"); });
    HWND box = nullptr;
    // The results are kept and checked after the join: leaving the test early would destroy a
    // joinable thread, which ends the whole program.
    bool shown = waitFor([&] { return (box = findWindowOf(::GetCurrentProcessId(), L"Orvalesca - pair phone")); });
    if (shown) {
        EXPECT_EQ(narrow(boxText(box)), pairCodeText("Pixel 8", "123456"));
    }
    closePairCode();
    bool closed = waitFor([] { return findWindowOf(::GetCurrentProcessId(), L"Orvalesca - pair phone") == nullptr; });
    // If closePairCode() had no effect, an OK closes the box instead, as the join would otherwise
    // wait on it.
    if (!closed && box) ::PostMessageW(box, WM_COMMAND, IDOK, 0);
    t.join();
    EXPECT_TRUE(shown);
    EXPECT_TRUE(closed);
}

} // namespace
} // namespace orv
