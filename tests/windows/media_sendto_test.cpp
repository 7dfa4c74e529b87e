// The ways in for files under Wine: the Explorer verb in the current user's registry, the
// hand-off of a second start through the outbox and the named event, and the open-file dialog.
#include "base/file.h"
#include "base/utf.h"
#include "base/win.h"
#include "link/client.h"
#include "media/filesend.h"
#include "media/openwith.h"
#include "media/sendto.h"
#include "media/voice.h"
#include "unit/fakes/fake_conn.h"
#include "unit/fakes/log_capture.h"

#include "windows/tempfolder.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <thread>

namespace orv {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

using test::tempFolder;

// Reads a string value under the current user; a null name reads the key's default value. A
// missing value, another type, or text that does not fit in 1024 characters with its terminator
// gives nullopt. RegGetValueW makes sure the text is terminated, so it can be used as it is.
std::optional<std::wstring> regString(const std::wstring& key, const wchar_t* name) {
    wchar_t buf[1024];
    DWORD bytes = sizeof(buf);
    if (::RegGetValueW(HKEY_CURRENT_USER, key.c_str(), name, RRF_RT_REG_SZ, nullptr, buf, &bytes) != ERROR_SUCCESS)
        return std::nullopt;
    return std::wstring(buf);
}

// Opens the key just to see whether it is there. Any failure to open counts as absent.
bool regKeyExists(const std::wstring& key) {
    HKEY k = nullptr;
    if (::RegOpenKeyExW(HKEY_CURRENT_USER, key.c_str(), 0, KEY_READ, &k) != ERROR_SUCCESS) return false;
    ::RegCloseKey(k);
    return true;
}

TEST(SendToVerb, WrittenForFilesAndFoldersOnceAndRemoved) {
    // Entries left by an earlier run would make registerSendTo find nothing to do, and the log
    // line counted below would be missing.
    unregisterSendTo();
    test::LogCapture log;
    registerSendTo();
    std::wstring exe = exePath();
    // The "*" class covers files of any type and "Directory" covers folders; the verb has to be
    // under both.
    for (const wchar_t* parent : {L"*", L"Directory"}) {
        std::wstring key = std::wstring(L"Software\\Classes\\") + parent + L"\\shell\\Orvalesca.SendToPhone";
        EXPECT_EQ(regString(key, L"MUIVerb"), L"Send to phone (Orvalesca)");
        EXPECT_EQ(regString(key, L"Icon"), L"\"" + exe + L"\",0");
        // The shell puts the clicked path in place of %1. Both parts are quoted so that a path
        // with spaces stays one argument.
        EXPECT_EQ(regString(key + L"\\command", nullptr), L"\"" + exe + L"\" --send-to-phone \"%1\"");
    }
    EXPECT_EQ(log.count("send to phone: added to the right-click menu"), 1);
    // The same program at the next start: nothing is written again.
    registerSendTo();
    EXPECT_EQ(log.count("send to phone: added to the right-click menu"), 1);

    unregisterSendTo();
    EXPECT_FALSE(regKeyExists(L"Software\\Classes\\*\\shell\\Orvalesca.SendToPhone"));
    EXPECT_FALSE(regKeyExists(L"Software\\Classes\\Directory\\shell\\Orvalesca.SendToPhone"));
    // Other programs keep entries under this key too, so removal must stop at the verb's own key.
    EXPECT_TRUE(regKeyExists(L"Software\\Classes\\Directory")) << "only the verb goes";
}

TEST(OpenWithEntries, WrittenForVoiceFilesAndRemovedWhole) {
    // Starts from a clean state, so that the first registration really writes and logs.
    unregisterOpenWith();
    test::LogCapture log;
    registerOpenWith();
    const std::wstring classes = L"Software\\Classes\\";
    // Two entries are written: a ProgID that the file extensions point to, and an application
    // entry under the program's file name. Both must run the same command.
    const std::wstring prog = classes + L"Orvalesca.VoiceMessage", app = classes + L"Applications\\Orvalesca.exe";
    const std::wstring cmd = L"\"" + exePath() + L"\" \"%1\"";
    EXPECT_EQ(regString(prog + L"\\shell\\open\\command", nullptr), cmd);
    EXPECT_EQ(regString(app + L"\\shell\\open\\command", nullptr), cmd);
    EXPECT_EQ(regString(prog + L"\\shell\\open", L"FriendlyAppName"), L"Orvalesca: transcribe the voice message");
    // The extension has two roles: a key of its own under Classes, which lists the ProgID as a
    // value name, and a value name under the application's SupportedTypes.
    for (auto ext : openWithTypes) {
        std::wstring e = widen(std::string(ext));
        EXPECT_EQ(regString(classes + e + L"\\OpenWithProgids", L"Orvalesca.VoiceMessage"), L"") << ext;
        EXPECT_EQ(regString(app + L"\\SupportedTypes", e.c_str()), L"") << ext;
    }
    EXPECT_EQ(log.count("open with: Orvalesca offered for voice message files"), 1);
    // The same program at the next start: nothing is written again.
    registerOpenWith();
    EXPECT_EQ(log.count("open with: Orvalesca offered for voice message files"), 1);

    unregisterOpenWith();
    EXPECT_FALSE(regKeyExists(prog));
    EXPECT_FALSE(regKeyExists(app));
    // The key of an extension is shared with other programs, so the test looks just for this
    // program's value there, while the two keys above must be gone entirely.
    for (auto ext : openWithTypes)
        EXPECT_FALSE(regString(classes + widen(std::string(ext)) + L"\\OpenWithProgids", L"Orvalesca.VoiceMessage"))
            << ext;
}

// The configuration folder (and so the outbox) follows APPDATA, as for the program.
class HandOff : public ::testing::Test {
protected:
    void SetUp() override {
        dir = tempFolder(L"orv-handoff");
        // Has to happen before the first use of outboxDir() in the test, so that the outbox lies
        // in the temporary folder and not in the user's real one.
        ASSERT_EQ(::_wputenv_s(L"APPDATA", (dir / L"AppData").c_str()), 0);
    }
    void TearDown() override { fs::remove_all(dir); }
    // Lists the outbox. A folder that does not exist sets the error code and gives an empty list,
    // which is a normal outcome when nothing was handed off.
    std::vector<fs::path> staged() {
        std::vector<fs::path> out;
        std::error_code ec;
        for (fs::directory_iterator it(outboxDir(), ec), end; !ec && it != end; it.increment(ec))
            out.push_back(it->path());
        return out;
    }
    fs::path dir;
};

TEST_F(HandOff, WithoutARunningInstanceNothingIsStaged) {
    // The named event does not exist in this test, which is how the hand-off sees that no instance
    // is running. The file does not exist either; just its path matters.
    EXPECT_FALSE(handOffSendPath(pathText(dir / L"a.txt")));
    EXPECT_TRUE(staged().empty());
}

TEST_F(HandOff, TheRunningInstanceIsSignalledAndFindsThePath) {
    // Stands in for the running instance, which owns this event. It resets itself after one wait
    // and starts unsignalled, so a successful wait proves that the hand-off set it.
    UniqueHandle ev(::CreateEventW(nullptr, FALSE, FALSE, L"Local\\OrvalescaSendFile"));
    ASSERT_TRUE(ev);
    // Accented and Hebrew letters in the folder name show that the path is not squeezed through
    // the local code page.
    fs::path file = dir / widen("Fotos ünï שלום") / L"b.txt";
    ASSERT_TRUE(handOffSendPath(pathText(file)));
    // With a timeout of zero the event must be set by the time the hand-off returns.
    EXPECT_EQ(::WaitForSingleObject(ev.get(), 0), WAIT_OBJECT_0);
    auto files = staged();
    ASSERT_EQ(files.size(), 1u);
    std::string name = pathText(files[0].filename());
    // The process id in the name keeps files staged by two processes apart; process 4242 would
    // give a name ending in "-4242.path".
    EXPECT_TRUE(name.ends_with("-" + std::to_string(::GetCurrentProcessId()) + ".path")) << name;
    EXPECT_EQ(*readFile(files[0]), pathText(file));
    EXPECT_EQ(u8path(*readFile(files[0])), file) << "the UTF-8 text names the same file";
}

TEST(SendToFolders, DownloadsIsAFolderOfTheUser) {
    fs::path d = downloadsDir();
    EXPECT_FALSE(d.empty());
    EXPECT_TRUE(d.is_absolute()) << pathText(d);
}

// The dialog the tray item and the page open: found by its title, answered as a user would.
class Picker : public ::testing::Test {
protected:
    // Puts a fake, authenticated phone into the shared client list and makes it the last active
    // one, so the pickers have somewhere to send to. The list is shared with the program's
    // threads, hence the lock.
    void SetUp() override {
        std::tie(phone, conn) = test::fakeClient();
        phone->authed = true;
        phone->proto = 7;
        std::lock_guard lk(clientsMu);
        clients = {phone};
        lastActive = phone;
    }
    void TearDown() override {
        // Transfers are stopped and given up to five seconds to finish before the phone is taken
        // out of the list they work with.
        fxStop();
        for (int i = 0; i < 500 && fxBusyNow(); ++i)
            std::this_thread::sleep_for(10ms);
        std::lock_guard lk(clientsMu);
        clients.clear();
        lastActive = nullptr;
    }
    // Polls for up to 15 seconds, since the dialog is opened on another thread. The title must
    // match exactly; the window class does not matter.
    static HWND dialog(const wchar_t* title = L"Orvalesca: send to the phone") {
        for (int i = 0; i < 300; ++i) {
            if (HWND w = ::FindWindowW(nullptr, title)) return w;
            std::this_thread::sleep_for(50ms);
        }
        return nullptr;
    }
    // Collects the names of the files offered to the phone. It runs for the whole time given, even
    // when names have come in, so a file too many is seen as well.
    std::vector<std::string> offered(std::chrono::milliseconds most) {
        std::vector<std::string> names;
        auto end = std::chrono::steady_clock::now() + most;
        while (std::chrono::steady_clock::now() < end) {
            for (const auto& l : conn->take())
                if (auto m = decodeMsg(l); m && m->Key == "start") {
                    names.push_back(m->Name);
                    // Refused at once, so the next file is offered.
                    fxFromPhone(phone, Msg{.T = "fx", .Key = "error", .ID = m->ID, .Error = "space"});
                }
            std::this_thread::sleep_for(10ms);
        }
        return names;
    }
    ClientPtr phone;
    std::shared_ptr<test::FakeConn> conn;
};

TEST_F(Picker, CancelSendsNothing) {
    // The picker blocks until its dialog is closed, so it runs on its own thread while the test
    // answers it.
    std::thread t(pickFilesToSend);
    HWND w = dialog();
    ASSERT_NE(w, nullptr) << "no dialog titled \"Orvalesca: send to the phone\"";
    ::PostMessageW(w, WM_COMMAND, IDCANCEL, 0);
    t.join();
    EXPECT_TRUE(offered(300ms).empty());
}

// The voice message picker: its own title, and a cancel sends nothing.
TEST_F(Picker, VoicePickerCancelSendsNothing) {
    std::thread t(pickVoiceFiles);
    HWND w = dialog(L"Orvalesca: transcribe a voice message");
    ASSERT_NE(w, nullptr) << "no dialog titled \"Orvalesca: transcribe a voice message\"";
    ::PostMessageW(w, WM_COMMAND, IDCANCEL, 0);
    t.join();
    // Anything sent after the dialog closed gets time to arrive. Here any line to the phone is a
    // failure, not just the start of a file.
    std::this_thread::sleep_for(300ms);
    EXPECT_TRUE(conn->take().empty());
}

// Types into the dialog's file name box and presses Open, as a user would.
bool enter(HWND w, const std::wstring& text) {
    bool set = false;
    // The call fails for a control the dialog does not have. It stands before "|| set" so that
    // both ids are tried even when the first one worked.
    for (int id : {0x47c, 0x480}) // the name box: a combo box, or an edit in older dialogs
        set = ::SetDlgItemTextW(w, id, text.c_str()) || set;
    // Posted and not sent, so the test does not wait inside the dialog's own handling of the
    // button.
    if (set) ::PostMessageW(w, WM_COMMAND, IDOK, 0);
    return set;
}

TEST_F(Picker, TheChosenFilesGoToThePhoneInOrder) {
    fs::path dir = tempFolder(L"orv-picker");
    std::ofstream(dir / L"one.txt") << "1";
    std::ofstream(dir / L"two.txt") << "22";
    std::atomic<bool> done{false};
    // The picker's thread id, needed later to find all windows that thread has opened.
    std::atomic<DWORD> tid{0};
    std::thread t([&] {
        tid = ::GetCurrentThreadId();
        pickFilesToSend();
        done = true;
    });
    HWND w = dialog();
    // A failed ASSERT leaves the test body early, and destroying a std::thread that can still be
    // joined ends the process. This object is declared after the thread and so destroyed before
    // it: it cancels the dialog and joins. After the normal join below it does nothing.
    struct JoinAtEnd {
        std::thread& t;
        HWND w;
        ~JoinAtEnd() {
            if (!t.joinable()) return;
            if (w) ::PostMessageW(w, WM_COMMAND, IDCANCEL, 0);
            t.join();
        }
    } joinAtEnd{t, w};
    ASSERT_NE(w, nullptr);
    // A folder typed into the box opens it; two quoted names there are a multiple selection.
    ASSERT_TRUE(enter(w, dir.native())) << "no file name box in the dialog";
    // The dialog changes folder in its own time; names typed too early would be looked up in the
    // old one.
    std::this_thread::sleep_for(1s);
    // The names have no path, so they are found in the folder just opened.
    ASSERT_TRUE(enter(w, L"\"one.txt\" \"two.txt\""));
    // Waits up to ten seconds for the picker to return.
    for (int i = 0; i < 200 && !done; ++i)
        std::this_thread::sleep_for(50ms);
    if (!done) {
        // Never leave the test hanging on a dialog: whatever this process shows is cancelled.
        ::EnumThreadWindows(
            tid.load(),
            [](HWND x, LPARAM) -> BOOL {
                ::PostMessageW(x, WM_COMMAND, IDCANCEL, 0);
                // TRUE goes on to the next window, so a message box shown over the dialog is
                // cancelled as well.
                return TRUE;
            },
            0);
        ::PostMessageW(w, WM_COMMAND, IDCANCEL, 0);
    }
    t.join();
    EXPECT_TRUE(done.load());
    // offered() refuses each file as it is announced, which lets the next one follow; the order of
    // the names is therefore the order of sending.
    auto got = offered(3s);
    EXPECT_EQ(got, (std::vector<std::string>{"one.txt", "two.txt"}));
    fs::remove_all(dir);
}

} // namespace
} // namespace orv
