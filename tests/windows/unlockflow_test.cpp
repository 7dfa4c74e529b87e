// The unlock flow's Windows side on Wine: the Microsoft-account names from the user's registry,
// the name the prompt opens with, the yes/no box, what comes of the credential prompt's answers
// (Wine's own, which has no prompt, and stand-ins that answer success with nothing in it), and the
// flow over the real unlock pipe to the service side in this process (DPAPI in machine scope,
// Wine's LogonUserW), the phone played by a P-256 key of its own. Wine shows no lock screen: those
// paths are host tests with fakes.
#include "base/utf.h"
#include "base/win.h"
#include "link/status.h"
#include "signin/pipe.h"
#include "signin/unlock.h"
#include "signin/unlockflow.h"
#include "unit/fakes/fake_conn.h"
#include "unit/fakes/log_capture.h"
#include "unit/signin/unlock_fakes.h"
#include "windows/boxtext.h"
#include "windows/credprov_fakes.h"
#include "windows/pipetrust.h"
#include "windows/uihook.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <wincred.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <cwchar>
#include <filesystem>
#include <future>
#include <thread>
#include <type_traits>

namespace orv {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

const wchar_t* const identityKey = L"Software\\Microsoft\\IdentityCRL\\UserExtendedProperties";

// The user's identity list with these subkeys for the test's length, as it was before afterwards.
class IdentityList {
public:
    // Whether the key was there is noted first, because RegCreateKeyExW also creates missing
    // parent keys: asked after the loop, the answer would be yes for any non-empty list.
    explicit IdentityList(std::initializer_list<const wchar_t*> names) {
        HKEY k = nullptr;
        existed_ = ::RegOpenKeyExW(HKEY_CURRENT_USER, identityKey, 0, KEY_READ, &k) == ERROR_SUCCESS;
        if (k) ::RegCloseKey(k);
        for (const wchar_t* n : names) {
            std::wstring path = std::wstring(identityKey) + L"\\" + n;
            HKEY sub = nullptr;
            if (::RegCreateKeyExW(HKEY_CURRENT_USER, path.c_str(), 0, nullptr, 0, KEY_WRITE, nullptr, &sub, nullptr) ==
                ERROR_SUCCESS)
                ::RegCloseKey(sub);
            // Kept even if the key could not be created; the destructor ignores the error from
            // deleting a path that is not there.
            made_.push_back(path);
        }
    }
    // Removes the test's own subkeys, and the whole list only if it was absent at the start, so
    // other accounts of the user stay.
    ~IdentityList() {
        for (const auto& p : made_) ::RegDeleteTreeW(HKEY_CURRENT_USER, p.c_str());
        if (!existed_) ::RegDeleteTreeW(HKEY_CURRENT_USER, identityKey);
    }
    // A copy's destructor would delete the keys while the original still counts on them.
    IdentityList(const IdentityList&) = delete;
    IdentityList& operator=(const IdentityList&) = delete;

private:
    bool existed_ = false;
    std::vector<std::wstring> made_;
};

std::string userName() {
    wchar_t buf[256];
    DWORD n = 256;
    if (!::GetUserNameW(buf, &n)) return {};
    // On success GetUserNameW counts the terminating null in n: "dana" gives 5, and the view takes
    // 4 characters.
    return narrow(std::wstring_view(buf, n > 0 ? n - 1 : 0));
}

TEST(UnlockFlowWine, MicrosoftAccountsAreTheIdentityListsNamesWithAnAtSign) {
    {
        IdentityList none({});
        EXPECT_THAT(msaEmails(), IsEmpty());
    }
    // Three subkeys, two results: the SID has no at sign and must be left out.
    IdentityList list({L"dana@example.com", L"S-1-5-21-11-22-33-1001", L"d.levi@work.example"});
    auto names = msaEmails();
    // Registry enumeration promises no order, so the names are sorted before the comparison; "d."
    // comes before "da" because '.' sorts below the letters.
    std::sort(names.begin(), names.end());
    EXPECT_THAT(names, ElementsAre("d.levi@work.example", "dana@example.com"));
}

TEST(UnlockFlowWine, ThePromptOpensWithTheOnlyMicrosoftAccountElseDomainAndUser) {
    {
        // The inner scope matters: this list's destructor deletes the dana subkey, which has to
        // happen before the next list creates it again.
        IdentityList one({L"dana@example.com"});
        EXPECT_EQ(currentAccountName(), "dana@example.com");
    }
    IdentityList two({L"dana@example.com", L"d.levi@work.example"});
    std::string name = currentAccountName();
    auto slash = name.find('\\');
    // Fatal, because with npos the slash + 1 below would wrap to 0 and compare the whole name.
    ASSERT_NE(slash, std::string::npos) << name;
    EXPECT_GT(slash, 0u) << "a domain (the computer's name for a local account)";
    EXPECT_EQ(name.substr(slash + 1), userName());
}

// "#32770" is the window class of system dialogs, message boxes included. The title is compared as
// well, to pass over other dialogs.
std::vector<HWND> questionBoxes() {
    return test::ownTopWindows([](HWND w) {
        wchar_t cls[16] = {}, title[64] = {};
        ::GetClassNameW(w, cls, 16);
        ::GetWindowTextW(w, title, 64);
        return ::IsWindowVisible(w) && std::wstring(cls) == L"#32770" && std::wstring(title) == L"Orvalesca";
    });
}

TEST(UnlockFlowWine, YesNoIsTrueOnlyForYes) {
    for (int button : {IDYES, IDNO}) {
        // yesNo returns only once the box is answered, so it runs on a second thread while this
        // one finds the box and presses the button.
        auto answer = std::async(std::launch::async, [] { return yesNo("Turn it off?"); });
        ASSERT_TRUE(wintest::waitFor([] { return questionBoxes().size() == 1; }, 15s)) << "no box";
        HWND box = questionBoxes()[0];
        EXPECT_EQ(narrow(test::boxText(box)), "Turn it off?");
        EXPECT_TRUE(::GetDlgItem(box, IDYES) && ::GetDlgItem(box, IDNO)) << "yes and no buttons";
        ::PostMessageW(box, WM_COMMAND, button, 0);
        // The WM_COMMAND posted above carries the button's ID, as a click on it would; the box
        // then closes and the waiting call returns.
        ASSERT_EQ(answer.wait_for(10s), std::future_status::ready);
        EXPECT_EQ(answer.get(), button == IDYES);
    }
}

// Wine has no credential prompt (it answers ERROR_CALL_NOT_IMPLEMENTED at once): no password
// comes of it, nothing hangs, and the log says why.
TEST(UnlockFlowWine, WinesMissingPromptIsNoPasswordAndIsLogged) {
    test::LogCapture log;
    // Run on another thread so that the wait below can put a limit on it.
    auto got = std::async(std::launch::async, [] { return askWindowsPassword(); });
    ASSERT_EQ(got.wait_for(30s), std::future_status::ready) << "the prompt still waits";
    WindowsPassword pw = got.get();
    EXPECT_FALSE(pw.ok);
    EXPECT_EQ(pw.password, "");
    EXPECT_TRUE(log.has("unlock: the credential prompt failed: ")) << log.text();
}

// Stand-ins for credui's prompt and unpacker: the prompt gives the answer set here (its buffer from
// CoTaskMemAlloc, as the real one's), the unpacker counts its calls and finds a password in
// whatever it is given, so only the caller's own checks keep an empty answer from becoming one.
struct PromptAnswer {
    DWORD rc = ERROR_SUCCESS;
    // Set apart from size so that a case can claim 64 bytes with no buffer, or hand over a buffer
    // while reporting 0 bytes.
    bool buffer = false;
    ULONG size = 0;
};
PromptAnswer promptAnswer;
std::atomic<int> unpackCalls{0};

DWORD WINAPI standInPrompt(PCREDUI_INFOW, DWORD, ULONG*, LPCVOID, ULONG, LPVOID* out, ULONG* outSize, BOOL*, DWORD) {
    constexpr std::size_t bytes = 64;
    // Without a buffer *out is left as the caller set it, while the size may still be above zero.
    // The reported size is capped at what is allocated here.
    if (promptAnswer.buffer) {
        *out = ::CoTaskMemAlloc(bytes);
        if (*out) std::memset(*out, 0x5A, bytes);
    }
    *outSize = std::min<ULONG>(promptAnswer.size, bytes);
    return promptAnswer.rc;
}
// The detour takes plain void pointers, so the compiler would not notice a wrong signature there;
// this check does it instead.
static_assert(std::is_same_v<decltype(&standInPrompt), decltype(&::CredUIPromptForWindowsCredentialsW)>);

BOOL WINAPI standInUnpack(DWORD, PVOID, DWORD, LPWSTR user, DWORD* nUser, LPWSTR domain, DWORD* nDomain, LPWSTR pw,
                          DWORD* nPw) {
    ++unpackCalls;
    // Follows the API's counting: *n is the room in characters on entry and the length with its
    // null on return. "CORP\dana" has 9 characters, so it needs room for 10 and sets *n to 10.
    auto put = [](std::wstring_view text, LPWSTR to, DWORD* n) {
        if (text.size() + 1 > *n) return false;
        std::wmemcpy(to, text.data(), text.size());
        to[text.size()] = L'\0';
        *n = static_cast<DWORD>(text.size() + 1);
        return true;
    };
    // The domain comes back empty and the user name carries it, so the caller has to split
    // "CORP\dana" itself.
    return put(L"CORP\\dana", user, nUser) && put(L"", domain, nDomain) && put(L"from the prompt", pw, nPw);
}
static_assert(std::is_same_v<decltype(&standInUnpack), decltype(&::CredUnPackAuthenticationBufferW)>);

// Looks in System32 only. The library is not freed, so the address stays valid while a detour is
// on it. Null if the library or the function is missing.
void* credProc(const char* name) {
    HMODULE credui = ::LoadLibraryExW(L"credui.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
    return credui ? reinterpret_cast<void*>(::GetProcAddress(credui, name)) : nullptr;
}

TEST(UnlockFlowWine, OnlyAPromptAnswerWithBytesInItIsUnpacked) {
    test::Detour prompt(credProc("CredUIPromptForWindowsCredentialsW"), reinterpret_cast<void*>(&standInPrompt));
    test::Detour unpack(credProc("CredUnPackAuthenticationBufferW"), reinterpret_cast<void*>(&standInUnpack));
    // Without both detours the loop would reach the real functions and prove nothing.
    ASSERT_TRUE(prompt && unpack);
    struct Case {
        const char* what;
        PromptAnswer answer;
        bool password;
        // The log line expected, or null if the prompt must leave no line at all, as when the user
        // cancels.
        const char* logged;
    };
    const Case cases[] = {
        {"success with a buffer of no bytes", {ERROR_SUCCESS, true, 0}, false, nullptr},
        {"success with no buffer", {ERROR_SUCCESS, false, 64}, false, nullptr},
        {"cancelled", {ERROR_CANCELLED, false, 0}, false, nullptr},
        {"failed", {ERROR_NOT_ENOUGH_MEMORY, false, 0}, false, "unlock: the credential prompt failed: "},
        {"a password", {ERROR_SUCCESS, true, 64}, true, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // A fresh capture for each case, so that the "failed" case's line cannot be found in the
        // one after it.
        test::LogCapture log;
        promptAnswer = c.answer;
        unpackCalls = 0;
        WindowsPassword pw = askWindowsPassword();
        // The unpacker would hand out a password for any input, so a count of 0 shows that the
        // empty answers were stopped before it.
        EXPECT_EQ(unpackCalls.load(), c.password ? 1 : 0);
        EXPECT_EQ(pw.ok, c.password);
        if (c.password) {
            EXPECT_EQ(pw.user, "dana");
            EXPECT_EQ(pw.domain, "CORP");
            EXPECT_EQ(pw.password, "from the prompt");
        } else {
            EXPECT_EQ(pw.password, "");
        }
        if (c.logged)
            EXPECT_TRUE(log.has(c.logged)) << log.text();
        else
            EXPECT_FALSE(log.has("unlock: the credential prompt")) << log.text();
    }
}

// ---- The flow over the real pipe ----

// The service side in this process, on a pipe and a folder of the test's own; its pipe is owned by
// this test's account, which stands in for LocalSystem (Wine has none).
class InProcessService {
public:
    // Everything the thread uses (folder, name, files, state) is set up before it starts. The
    // constructor then waits up to 5 s for the pipe but does not report a timeout: a test must
    // check ready itself.
    InProcessService() {
        wchar_t tmp[MAX_PATH];
        ::GetTempPathW(MAX_PATH, tmp);
        // The process ID keeps the folder and the pipe apart from those of another run at the same
        // time.
        dir = std::wstring(tmp) + L"orv-unlockflow-" + std::to_wstring(::GetCurrentProcessId());
        ::CreateDirectoryW(dir.c_str(), nullptr);
        name = L"\\\\.\\pipe\\OrvalescaUnlockFlowTest-" + std::to_wstring(::GetCurrentProcessId());
        files_ = unlockFilesIn(dir, false);
        state_ = std::make_shared<UnlockState>(windowsUnlockPorts(*files_));
        std::string me = currentUserSid();
        // Owner and group are this account; the protected DACL inherits nothing and grants full
        // access to LocalSystem and this account alone.
        std::string sddl = "O:" + me + "G:" + me + "D:P(A;;GA;;;SY)(A;;GA;;;" + me + ")";
        // The descriptor string is copied into the thread because it is a local that ends with the
        // constructor; the rest is reached through this.
        t_ = std::thread([this, sddl] { (void)serveUnlockPipe(name, state_, &stop_, [this] { ready = true; }, sddl); });
        wintest::waitFor([this] { return ready.load(); }, 5s);
    }
    // The order counts: the server is told to stop and joined before its folder is deleted, and a
    // thread still joinable at its destruction would end the program.
    ~InProcessService() {
        stop_ = true;
        t_.join();
        std::error_code ec;
        std::filesystem::remove_all(std::filesystem::path(dir), ec);
    }
    // The running thread holds this object's address, so it must not be copied.
    InProcessService(const InProcessService&) = delete;
    InProcessService& operator=(const InProcessService&) = delete;

    Result<ulResp> call(const ulReq& r) {
        return ulCallOn(name, test::trustMe(), r);
    }
    bool stored() const { return ::GetFileAttributesW((dir + L"\\unlock.dat").c_str()) != INVALID_FILE_ATTRIBUTES; }

    std::wstring dir, name;
    std::atomic<bool> ready{false};

private:
    // Declared before state_, so it is destroyed after it: the state's ports are built over these
    // files.
    std::unique_ptr<UnlockFiles> files_;
    std::shared_ptr<UnlockState> state_;
    std::atomic<bool> stop_{false};
    std::thread t_;
};

TEST(UnlockFlowWine, SetUpUnlockAndTurnOffOverTheRealPipe) {
    test::LogCapture log;
    InProcessService service;
    ASSERT_TRUE(service.ready.load());
    auto [phone, conn] = test::fakeClient();
    std::atomic<bool> locked{false};
    std::vector<std::string> boxes;

    // Starts from the real ports and replaces those that would need a tray, a user at the screen,
    // a phone or a lock screen. The lambdas refer to locals declared above the flow, which
    // therefore outlive it.
    UnlockFlowPorts p = unlockFlowPorts();
    p.call = [&service](const ulReq& r) { return service.call(r); };
    p.pcLocked = [&locked] { return locked.load(); };
    p.logonRoute = [](const ClientPtr&, const Msg&) { return true; };
    p.credProvRegistered = [] { return true; };
    p.askWindowsPassword = [] {
        return WindowsPassword{.user = userName(), .domain = "", .password = "Wine takes any", .ok = true};
    };
    p.msaEmails = [] { return std::vector<std::string>{}; };
    p.yesNo = [](const std::string&) { return true; };
    p.messageBox = [&boxes](const std::string& t) { boxes.push_back(t); };
    p.lastActive = [phone] { return phone; };
    p.statusText = [](std::string_view k) { return uiTextFor(k, "en"); };
    // No time passes: the first sleep unlocks the PC, so a wait that polls pcLocked sees it
    // unlocked on its next look. Each round must therefore set locked again.
    p.sleep = [&locked](Duration) { locked = false; };
    UnlockFlow flow(p);

    // What the flow sends goes to the fake connection; the phone reads it from there.
    std::size_t seen = 0;
    // Reads on from where the last call stopped and drops messages of other kinds on the way, so
    // the calls must follow the order of sending. It gives up after 1000 rounds of 10 ms, about 10
    // s, with a failure and an empty message.
    auto next = [&conn, &seen](std::string_view kind) -> Msg {
        for (int i = 0; i < 1000; ++i) {
            auto lines = conn->lines();
            for (; seen < lines.size(); ++seen) {
                auto m = decodeMsg(lines[seen]);
                if (m && m->T == kind) {
                    // The return skips the loop's own step; without this, the second wait for
                    // "ul_done" would find the first one again.
                    ++seen;
                    return *m;
                }
            }
            std::this_thread::sleep_for(10ms);
        }
        ADD_FAILURE() << "no " << kind;
        return {};
    };

    test::TestPhone key;
    // Set-up waits for the phone's messages, which this thread supplies below, so it needs a
    // thread of its own.
    auto setUp = std::async(std::launch::async, [&flow] { return flow.setEnabled(true); });
    next("ul_keys");
    flow.fromPhone(phone, Msg{.T = "ul_pub", .Text = key.pub()});
    Msg store = next("ul_store");
    ASSERT_EQ(store.Text.size(), 44u);
    EXPECT_FALSE(service.stored()) << "saved before the phone kept its key";
    flow.fromPhone(phone, Msg{.T = "ul_stored", .Ok = true});
    // get() waits for the set-up to end, so its thread no longer writes to boxes when the message
    // reads it.
    ASSERT_TRUE(setUp.get()) << (boxes.empty() ? "" : boxes.back());
    EXPECT_TRUE(service.stored());
    EXPECT_TRUE(flow.enabled());

    locked = true;
    flow.ask(phone);
    Msg ask = next("ul_ask");
    ASSERT_FALSE(ask.Text.empty());
    // The phone signs the challenge it was just sent and returns the key that it got in
    // "ul_store".
    flow.go(phone, Msg{.T = "ul_go", .Text = ask.Text, .Sig = key.sign(ask.Text), .K = store.Text});
    EXPECT_EQ(next("ul_done").Error, "");

    locked = true;
    flow.ask(phone);
    ask = next("ul_ask");
    test::TestPhone stranger;
    // The challenge is new and the key is the right one; only the signature comes from another
    // phone, so it alone can cause the refusal.
    flow.go(phone, Msg{.T = "ul_go", .Text = ask.Text, .Sig = stranger.sign(ask.Text), .K = store.Text});
    EXPECT_EQ(next("ul_done").Error, "The PC didn't unlock (bad signature)");

    // False is the resulting state here, not a refusal: the yesNo port agrees, and the checks
    // below find the set-up gone.
    EXPECT_FALSE(flow.setEnabled(false));
    next("ul_forget");
    EXPECT_FALSE(service.stored());
    EXPECT_FALSE(flow.enabled());
    // Neither the password nor the key given to the phone may reach the log, even after a refused
    // unlock.
    EXPECT_FALSE(log.has("Wine takes any"));
    EXPECT_FALSE(log.has(store.Text));
}

} // namespace
} // namespace orv
