// The sign-in pipe and the sign-in set-up on Wine: the real named pipe with its security, the
// client's checks of who serves it, and the service installed, started and removed for real.
// Wine has no secure desktop, session 0 or lock screen: those paths are host tests with fakes.
#include "base/log.h"
#include "base/utf.h"
#include "base/win.h"
#include "signin/logon.h"
#include "signin/pipe.h"
#include "unit/fakes/log_capture.h"
#include "windows/pipetrust.h"
#include "windows/product.h"

#include <aclapi.h>
#include <sddl.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <thread>

namespace orv {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;

// Holds a service manager or service handle and closes it when the scope ends. Null is accepted,
// so the result of a failed open can be wrapped first and h tested afterwards.
struct ScopedSc {
    SC_HANDLE h;
    explicit ScopedSc(SC_HANDLE v) : h(v) {}
    ~ScopedSc() {
        if (h) ::CloseServiceHandle(h);
    }
};

// The tag keeps the tests of one process apart and the process id keeps test runs at the same time
// apart: tag rr in process 1234 gives a name ending in OrvalescaLogonTest-rr-1234.
std::wstring testPipe(const wchar_t* tag) {
    return L"\\\\.\\pipe\\OrvalescaLogonTest-" + std::wstring(tag) + L"-" + std::to_wstring(::GetCurrentProcessId());
}

// Stands in for the desktop behind logonDo. Keys, typed text and mouse messages are noted in did
// in the order they arrive; clicks and captures leave no note. The list has no lock and fills
// while the server answers, so read it only after the reply has come back.
class FakeDesk final : public SecureDesk {
public:
    // Notes the count as it arrives here, so a test can see what logonDo made of the number in the
    // request.
    void pressKey(const std::string& k, std::int64_t n) override { did.push_back(k + " x" + std::to_string(n)); }
    void typeKeys(const std::string& t, std::string_view) override { did.push_back("type " + t); }
    bool clickAt(std::int64_t, std::int64_t, const std::string&, std::int64_t) override { return true; }
    void mouseInput(const Msg& m) override { did.push_back("mouse " + m.T); }
    Result<Msg> captureScreen(std::int64_t) override { return fail("no screen"); }
    std::string desktopName() override { return "Winlogon"; }
    std::vector<std::string> did;
};

// A server of the pipe in this process, as the helper runs it.
class Server {
public:
    // Starts the server on its own thread, then polls up to 200 times 10 ms, about two seconds,
    // for it to be ready. The constructor also returns when that time runs out, so every test
    // asserts ready before it dials.
    Server(std::wstring name, std::string sddl, std::function<Status(std::uintptr_t)> check) {
        // The session always counts as locked, and the desk is the member above, so ports_ is
        // valid only while this object stays where it is.
        ports_ = {.sessionLocked = []() -> Result<bool> { return true; },
                  .onInputDesktop = [](std::function<void()> j) -> Status {
                      // Runs the job at once on the calling thread in place of a switch to the
                      // input desktop, so the desk has been called by the time this returns.
                      j();
                      return {};
                  },
                  .desk = &desk};
        PipeServerOptions o{.name = std::move(name),
                            .sddl = std::move(sddl),
                            .checkClient = std::move(check),
                            .answer =
                                [this](const Msg& m) {
                                    // Counted before logonDo sees the message, so a count of 0
                                    // proves that no request got as far as being answered, not
                                    // merely that none succeeded.
                                    ++answered;
                                    return logonDo(m, ports_);
                                },
                            .ready = [this] { ready = true; },
                            .stop = &stop};
        // The options are copied into the thread because the local o ends with the constructor.
        // The copy still points at stop and captures this, so the object must outlive the thread.
        t_ = std::thread([this, o] { result = runPipeServer(o); });
        for (int i = 0; i < 200 && !ready.load() && !t_done(); ++i)
            std::this_thread::sleep_for(10ms);
    }
    ~Server() {
        // The flag must be set before the join, or the join would wait for a server that was never
        // told to end. The members the thread uses are destroyed only after it has ended.
        stop = true;
        t_.join();
    }
    bool t_done() const { return !result.has_value() && result.error(); }

    FakeDesk desk;
    std::atomic<int> answered{0};
    std::atomic<bool> ready{false}, stop{false};
    Status result;

private:
    LogonDoPorts ports_;
    std::thread t_;
};

// Security text for a pipe owned by the account running the tests, with full access for SYSTEM and
// that account and nothing inherited (the P). The owner matters as much as the access list: the
// client compares it with the account it trusts.
std::string ownerIsMe() {
    std::string me = currentUserSid();
    return "O:" + me + "G:" + me + "D:P(A;;GA;;;SY)(A;;GA;;;" + me + ")";
}

TEST(SigninPipeWine, RequestAndReplyOverTheRealPipe) {
    std::string me = currentUserSid();
    ASSERT_FALSE(me.empty());
    std::uint32_t session = test::mySession();
    std::wstring name = testPipe(L"rr");
    // Client and server are both this process, so the caller check is given the test's own session
    // and account and must pass.
    Server srv(name, ownerIsMe(), [me, session](std::uintptr_t h) { return checkPipeCallerAs(h, session, me); });
    ASSERT_TRUE(srv.ready.load());
    // Trusting this test's own account stands in for LocalSystem, which Wine does not have.
    LogonConn conn(pipeDialer(name, PipeTrust{.account = me, .session = session}), systemClock());
    // The leading space must not reach the desk. FakeDesk puts one space after "type", so
    // untrimmed text would be noted with two spaces and miss the "type 2580" expected below.
    auto r = conn.call(Msg{.T = "type", .Text = " 2580"});
    ASSERT_TRUE(r.has_value()) << r.error().message();
    EXPECT_EQ(r->T, "ok");
    auto h = conn.call(Msg{.T = "hello"});
    ASSERT_TRUE(h.has_value()) << h.error().message();
    EXPECT_EQ(h->Text, ORV_VERSION);
    EXPECT_EQ(h->V, 1);
    // Asks for 300 presses to go past the limit: the desk must be told 256, as the list below
    // shows.
    auto k = conn.call(Msg{.T = "key", .Key = "enter", .N = 300});
    ASSERT_TRUE(k.has_value());
    EXPECT_THAT(srv.desk.did, ::testing::ElementsAre("type 2580", "enter x256"));
    conn.drop();
}

TEST(SigninPipeWine, APipeOfANormalProcessIsRefusedAndNeverWrittenTo) {
    test::LogCapture log;
    std::wstring name = testPipe(L"imp");
    // An impostor: any user's process making an instance of the name with its own security.
    Server srv(name, "D:(A;;GA;;;WD)", [](std::uintptr_t) { return Status{}; });
    ASSERT_TRUE(srv.ready.load());
    // No account is named here, so the pipe's owner has to be SYSTEM. The server's access list
    // lets everyone connect and its own client check passes everybody, which leaves the client's
    // check as the one thing that can refuse.
    LogonConn conn(pipeDialer(name, PipeTrust{.session = test::mySession()}), systemClock());
    auto r = conn.call(Msg{.T = "type", .Text = "1234"});
    ASSERT_FALSE(r.has_value());
    EXPECT_THAT(r.error().message(), HasSubstr("not SYSTEM"));
    EXPECT_TRUE(log.has("sign-in: refusing the pipe: pipe owner is"));
    // Gives a request that was written after all the time to reach the answer callback; without
    // the pause a count of 0 could just mean too early.
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(srv.answered.load(), 0);
    // Within the quiet period the client does not even try.
    auto again = conn.call(Msg{.T = "type", .Text = "1234"});
    ASSERT_FALSE(again.has_value());
    EXPECT_EQ(again.error().message(), "sign-in helper not reachable");
}

TEST(SigninPipeWine, HelperRefusesAClientOfAnotherUserOrSession) {
    test::LogCapture log;
    std::string me = currentUserSid();
    std::wstring name = testPipe(L"cl");
    // Any number other than this process's session will do. The account still matches, so the
    // session alone must cause the refusal.
    std::uint32_t other = test::mySession() + 7;
    Server srv(name, ownerIsMe(), [other, me](std::uintptr_t h) { return checkPipeCallerAs(h, other, me); });
    ASSERT_TRUE(srv.ready.load());
    // The client trusts this account as the pipe's owner, so the refusal looked for in the log is
    // the server's own.
    LogonConn conn(pipeDialer(name, PipeTrust{.account = me}), systemClock());
    auto r = conn.call(Msg{.T = "type", .Text = "1234"});
    EXPECT_FALSE(r.has_value());
    EXPECT_EQ(srv.answered.load(), 0);
    EXPECT_TRUE(log.has("sign-in pipe: refusing a client: client in session"));
}

TEST(SigninPipeWine, ThePipesDaclGrantsUsersNoCreateInstance) {
    // Read back from an instance the server made with the program's descriptor.
    std::wstring name = testPipe(L"dacl");
    Server srv(name, std::string(pipeSddl), [](std::uintptr_t) { return Status{}; });
    ASSERT_TRUE(srv.ready.load()) << (srv.result ? "" : srv.result.error().message());
    // Asks for READ_CONTROL alone, which is what reading the access list needs, and no right to
    // read or write data.
    HANDLE h = ::CreateFileW(name.c_str(), READ_CONTROL, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(h, INVALID_HANDLE_VALUE) << ::GetLastError();
    PACL dacl = nullptr;
    PSECURITY_DESCRIPTOR sd = nullptr;
    // dacl points into the block returned as sd, so sd may be freed only after the loop has
    // finished with the entries.
    ASSERT_EQ(::GetSecurityInfo(h, SE_KERNEL_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr, &dacl, nullptr, &sd),
              static_cast<DWORD>(ERROR_SUCCESS));
    ::CloseHandle(h);
    SECURITY_DESCRIPTOR_CONTROL ctl = 0;
    DWORD rev = 0;
    ::GetSecurityDescriptorControl(sd, &ctl, &rev);
    // Protected means that no entries are inherited from a parent, so the entries read below are
    // the whole list.
    EXPECT_TRUE(ctl & SE_DACL_PROTECTED);
    // A null DACL would grant everyone full access, and the loop reads through the pointer.
    ASSERT_TRUE(dacl);
    bool sawUsers = false;
    for (DWORD i = 0; i < dacl->AceCount; ++i) {
        ACCESS_ALLOWED_ACE* ace = nullptr;
        ASSERT_TRUE(::GetAce(dacl, i, reinterpret_cast<void**>(&ace)));
        LPWSTR s = nullptr;
        ::ConvertSidToStringSidW(&ace->SidStart, &s);
        std::wstring sid = s;
        ::LocalFree(s);
        // S-1-5-18 is LocalSystem, the account the real server runs as, which has to be able to
        // make instances.
        if (sid == L"S-1-5-18") continue;
        // Nobody else may make an instance of the name: an impostor server could.
        EXPECT_EQ(ace->Mask & (FILE_CREATE_PIPE_INSTANCE | GENERIC_WRITE | GENERIC_ALL), 0u) << narrow(sid);
        // S-1-5-4 is INTERACTIVE, the users logged on at the machine. The flag makes the test fail
        // if their entry is missing, since the loop alone would pass without it.
        if (sid == L"S-1-5-4") {
            sawUsers = true;
            // The exact mask is pinned because FILE_CREATE_PIPE_INSTANCE shares its bit, 0x4, with
            // FILE_APPEND_DATA, so ordinary generic write access would bring it along. 0x0012019B
            // has that bit clear; 0x0012019F would have it set.
            EXPECT_EQ(ace->Mask, 0x0012019Bu);
        }
    }
    EXPECT_TRUE(sawUsers);
    ::LocalFree(sd);
}

TEST(SigninDataDirWine, CreatedWithAProtectedDaclAndResetWhenLoose) {
    wchar_t tmp[MAX_PATH];
    ::GetTempPathW(MAX_PATH, tmp);
    std::wstring root = std::wstring(tmp) + L"orv-signin-" + std::to_wstring(::GetCurrentProcessId());
    ::CreateDirectoryW(root.c_str(), nullptr);
    std::wstring dir = root + L"\\Orvalesca Sign-in";
    // A folder planted beforehand, open to everyone, with a set-up of the planter's inside and a
    // handle of theirs that may rewrite the folder's DACL.
    PSECURITY_DESCRIPTOR loose = nullptr;
    // FA for WD gives everyone full access, and OICI passes it on to the files and folders made
    // inside.
    ASSERT_TRUE(::ConvertStringSecurityDescriptorToSecurityDescriptorW(L"D:(A;OICI;FA;;;WD)", SDDL_REVISION_1, &loose,
                                                                       nullptr));
    SECURITY_ATTRIBUTES sa{sizeof sa, loose, FALSE};
    ASSERT_TRUE(::CreateDirectoryW(dir.c_str(), &sa));
    ::LocalFree(loose);
    std::ofstream(std::filesystem::path(dir + L"\\unlock.dat"), std::ios::binary) << "planted";
    // Access is checked when a handle is opened, so this one would keep its WRITE_DAC right even
    // if the folder's DACL were tightened later. That is why a loose folder has to be replaced and
    // not just given new security. Sharing delete access lets the folder be renamed while the
    // handle is open, and the backup flag is needed to open a folder at all.
    HANDLE planter = ::CreateFileW(dir.c_str(), WRITE_DAC | READ_CONTROL,
                                   FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                                   FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    ASSERT_NE(planter, INVALID_HANDLE_VALUE);

    // The set-up takes the loose folder over: moved aside, made anew. Wine keeps neither owners nor
    // that DACL (it reports the Unix mode), so there the folder cannot be told from one of ours.
    test::LogCapture log;
    // With true the set-up may take over what it finds at the path; with false it refuses, as the
    // test with a plain file in the folder's place shows.
    ASSERT_TRUE(prepareSigninDataFolder(dir, true).has_value());
    BY_HANDLE_FILE_INFORMATION was{}, now{};
    // The planter's handle follows the folder it was opened on, wherever that is moved, while the
    // path now leads to the current one. The two halves of the file index together identify a
    // folder on its volume, and both are read while both handles are open, so an index cannot have
    // been reused.
    ASSERT_TRUE(::GetFileInformationByHandle(planter, &was));
    HANDLE fresh = ::CreateFileW(dir.c_str(), READ_CONTROL, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                 nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    ASSERT_NE(fresh, INVALID_HANDLE_VALUE);
    ASSERT_TRUE(::GetFileInformationByHandle(fresh, &now));
    ::CloseHandle(fresh);
    ::CloseHandle(planter);
    if (fileOwnersKept()) {
        EXPECT_TRUE(log.has("sign-in: the data folder was not ours"));
        EXPECT_FALSE(std::filesystem::exists(std::filesystem::path(dir + L"\\unlock.dat"))) << "the planted file";
        // The planter's handle is on the folder moved aside, not on the new one.
        EXPECT_FALSE(was.nFileIndexHigh == now.nFileIndexHigh && was.nFileIndexLow == now.nFileIndexLow);
    } else {
        std::printf("Wine keeps no owners or DACLs of files: the take-over of a loose folder not checked\n");
    }
    // A second set-up keeps the folder it made.
    log.clear();
    // New content marks the folder the set-up made; the second run must leave both the folder and
    // this file in place.
    std::ofstream(std::filesystem::path(dir + L"\\unlock.dat"), std::ios::binary) << "ours";
    ASSERT_TRUE(prepareSigninDataFolder(dir, true).has_value());
    EXPECT_FALSE(log.has("moved aside"));
    EXPECT_TRUE(std::filesystem::exists(std::filesystem::path(dir + L"\\unlock.dat")));
    PACL dacl = nullptr;
    PSID owner = nullptr;
    PSECURITY_DESCRIPTOR sd = nullptr;
    // owner and dacl both point into sd, which is therefore freed only after the last entry has
    // been checked.
    ASSERT_EQ(::GetNamedSecurityInfoW(dir.c_str(), SE_FILE_OBJECT,
                                      OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION, &owner, nullptr, &dacl,
                                      nullptr, &sd),
              static_cast<DWORD>(ERROR_SUCCESS));
    // The planter no longer owns it: an owner may always rewrite the DACL.
    ASSERT_TRUE(owner);
    // Where owners are kept, the expected one is S-1-5-32-544, the Administrators group.
    LPWSTR ownerText = nullptr;
    ASSERT_TRUE(::ConvertSidToStringSidW(owner, &ownerText));
    // Wine keeps no owner for a file: it reports the Unix user's SID whatever was set.
    bool wine = ::GetProcAddress(::GetModuleHandleW(L"ntdll.dll"), "wine_get_version") != nullptr;
    if (wine)
        std::printf("owner %s: Wine keeps no owner for files, not checked\n", narrow(ownerText).c_str());
    else
        EXPECT_EQ(narrow(ownerText), "S-1-5-32-544");
    ::LocalFree(ownerText);
    // Wine keeps a file's DACL as its Unix mode when the file system has no room for more, so
    // compare what the DACL grants rather than its text: users and everyone may read and list,
    // never write, create, delete or change the security of anything in it.
    ASSERT_TRUE(dacl);
    // The generic rights are listed beside the specific ones because an entry can hold them
    // unmapped, and a test of the file bits alone would miss that.
    constexpr DWORD writeRights = FILE_WRITE_DATA | FILE_APPEND_DATA | FILE_WRITE_EA | FILE_WRITE_ATTRIBUTES |
                                  FILE_DELETE_CHILD | DELETE | WRITE_DAC | WRITE_OWNER | GENERIC_WRITE | GENERIC_ALL;
    int userAces = 0;
    for (DWORD i = 0; i < dacl->AceCount; ++i) {
        ACCESS_ALLOWED_ACE* ace = nullptr;
        ASSERT_TRUE(::GetAce(dacl, i, reinterpret_cast<void**>(&ace)));
        // Only entries that allow something count here; a deny entry's mask names rights it takes
        // away.
        if (ace->Header.AceType != ACCESS_ALLOWED_ACE_TYPE) continue;
        LPWSTR s = nullptr;
        ::ConvertSidToStringSidW(&ace->SidStart, &s);
        std::string sid = narrow(s);
        ::LocalFree(s);
        // The broad groups are Everyone, Users, INTERACTIVE and Authenticated Users, in this
        // order. Entries for other accounts are not judged.
        if (sid != "S-1-1-0" && sid != "S-1-5-32-545" && sid != "S-1-5-4" && sid != "S-1-5-11") continue;
        ++userAces;
        EXPECT_EQ(ace->Mask & writeRights, 0u) << sid;
        EXPECT_NE(ace->Mask & FILE_READ_DATA, 0u) << sid;
    }
    // Without this, a list naming none of the broad groups would pass with nothing compared.
    EXPECT_GE(userAces, 1);
    ::LocalFree(sd);

    // With an error code, remove_all reports a failed clean-up there instead of throwing out of
    // the test.
    std::error_code ec;
    std::filesystem::remove_all(std::filesystem::path(root), ec);
}

// Gives 0 for a missing or unreadable file as well as for an empty one, so an upper bound on the
// size does not show that the file exists.
std::uintmax_t sizeOf(const std::wstring& p) {
    std::error_code ec;
    auto n = std::filesystem::file_size(std::filesystem::path(p), ec);
    return ec ? 0 : n;
}

TEST(SigninLogWine, RoleLogStaysBoundedAtTheStartAndWhileItRuns) {
    wchar_t tmp[MAX_PATH];
    ::GetTempPathW(MAX_PATH, tmp);
    std::wstring log = std::wstring(tmp) + L"signin-test-" + std::to_wstring(::GetCurrentProcessId()) + L".log";
    std::wstring old = log + L".old";
    // Replaces whatever the file held with n bytes, which sets a log's size without going through
    // the sink.
    auto fill = [](const std::wstring& p, std::size_t n) {
        std::ofstream(std::filesystem::path(p), std::ios::binary) << std::string(n, 'x');
    };
    // Exactly the limit: appended to.
    fill(log, 1048576);
    {
        // The sink lives only in this block, so it is gone before the file is filled again.
        // Nothing is written through it: the unchanged size shows that opening alone neither trims
        // nor moves a log at the limit.
        auto sink = boundedLogFile(log);
        ASSERT_TRUE(sink);
    }
    EXPECT_EQ(sizeOf(log), 1048576u);
    EXPECT_EQ(::GetFileAttributesW(old.c_str()), INVALID_FILE_ATTRIBUTES);
    // One byte more: moved aside before the first line.
    fill(log, 1048577);
    auto sink = boundedLogFile(log);
    ASSERT_TRUE(sink);
    EXPECT_EQ(sizeOf(old), 1048577u);
    sink("banner\n");
    // "banner" and its newline are 7 bytes, so the new log began empty.
    EXPECT_EQ(sizeOf(log), 7u);
    // A long run moves it aside again instead of growing past the limit.
    std::string line(1000, 'y');
    line += '\n';
    // Each line is 1001 bytes, so 1100 of them come to 1,101,100, past the limit of 1,048,576.
    // After the banner at most 1047 lines fit (7 + 1047 x 1001 = 1,048,054), so the log has to be
    // moved aside once along the way.
    for (int i = 0; i < 1100; ++i)
        sink(line);
    EXPECT_LE(sizeOf(log), 1048576u);
    // The earlier .old file had 1,048,577 bytes, so this bound also proves that it was replaced.
    EXPECT_LE(sizeOf(old), 1048576u);
    // The lower bound shows that the log was moved only when nearly full, and rules out the 0 that
    // sizeOf gives for a missing file.
    EXPECT_GT(sizeOf(old), 1000000u);
    ::DeleteFileW(log.c_str());
    ::DeleteFileW(old.c_str());
}

TEST(SigninDataDirWine, TheServiceRefusesWhatIsNoFolderAndTheSetUpTakesItsPlace) {
    wchar_t tmp[MAX_PATH];
    ::GetTempPathW(MAX_PATH, tmp);
    std::wstring root = std::wstring(tmp) + L"orv-signin-file-" + std::to_wstring(::GetCurrentProcessId());
    ::CreateDirectoryW(root.c_str(), nullptr);
    std::wstring dir = root + L"\\Orvalesca Sign-in";
    std::ofstream(std::filesystem::path(dir), std::ios::binary) << "not a folder";
    test::LogCapture log;
    // Opened with false, as a reader that must refuse the path and not repair it.
    auto files = unlockFilesIn(dir, false);
    // Two rounds of three calls make six refusals, which together must leave a single line in the
    // log.
    for (int i = 0; i < 2; ++i) {
        auto r = files->read("unlock.dat", 100);
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error().message(), "data folder: not a folder");
        EXPECT_FALSE(files->remove("unlock.dat").has_value());
        EXPECT_FALSE(files->tail("credprov.log", 10).has_value());
    }
    EXPECT_EQ(log.count("unlock: the sign-in data folder is refused: not a folder"), 1) << "logged once";
    auto st = prepareSigninDataFolder(dir, false);
    ASSERT_FALSE(st.has_value());
    EXPECT_EQ(st.error().message(), "data folder: not a folder");
    ASSERT_TRUE(prepareSigninDataFolder(dir, true).has_value());
    EXPECT_TRUE(std::filesystem::is_directory(std::filesystem::path(dir)));
    // The same object that refused six times now writes, so a refusal must not be remembered once
    // the set-up has put a real folder there.
    EXPECT_TRUE(files->writeProtected("unlock.sid", "S-1-5-21-1").has_value());
    std::error_code ec;
    std::filesystem::remove_all(std::filesystem::path(root), ec);
}

TEST(SigninFoldersWine, TakenFromTheSystemNotTheEnvironment) {
    // Taken before the variables are changed, as the values to compare with.
    std::wstring data = signinDataDir(), program = signinProgramDir();
    struct Saved {
        const wchar_t* name;
        std::wstring value;
    };
    std::vector<Saved> saved;
    for (const wchar_t* n : {L"ProgramData", L"ProgramFiles", L"ProgramW6432"}) {
        // An unset variable is saved as an empty string; the restoring loop turns that back into a
        // removal by passing null.
        saved.push_back({n, test::envVar(n)});
        ::SetEnvironmentVariableW(n, L"C:\\users\\Public\\planted");
    }
    // Both folders are asked for while the planted values are in force, and the environment is put
    // back before anything is checked, so later tests see the real values.
    std::wstring dataNow = signinDataDir(), programNow = signinProgramDir();
    for (const auto& v : saved)
        ::SetEnvironmentVariableW(v.name, v.value.empty() ? nullptr : v.value.c_str());
    EXPECT_EQ(dataNow, data);
    EXPECT_EQ(programNow, program);
    EXPECT_THAT(narrow(dataNow), ::testing::Not(HasSubstr("planted")));
    EXPECT_THAT(narrow(programNow), ::testing::Not(HasSubstr("planted")));
    EXPECT_THAT(narrow(dataNow), ::testing::EndsWith("\\Orvalesca Sign-in"));
}

TEST(SigninPipeWine, ANameTakenFirstIsRetriedAndLoggedOnce) {
    test::LogCapture log;
    std::wstring name = testPipe(L"squat");
    // A user's process made an instance of the name first.
    HANDLE squat = ::CreateNamedPipeW(name.c_str(), PIPE_ACCESS_DUPLEX | FILE_FLAG_FIRST_PIPE_INSTANCE,
                                      PIPE_TYPE_BYTE, 1, 512, 512, 0, nullptr);
    // The pipe was made for one instance at most, so the server cannot add its own while this
    // handle is open.
    ASSERT_NE(squat, INVALID_HANDLE_VALUE);
    std::atomic<bool> stop{false}, ready{false};
    PipeServerOptions o{.name = name,
                        .sddl = ownerIsMe(),
                        .answer = [](const Msg&) { return Msg{.T = "ok"}; },
                        .retryFirst = true,
                        .retryWait = 50ms,
                        .ready = [&] { ready = true; },
                        .stop = &stop};
    Status result;
    std::thread t([&] { result = runPipeServer(o); });
    // With 50 ms between tries this leaves room for about a dozen failed attempts, of which only
    // one may be logged.
    std::this_thread::sleep_for(600ms);
    EXPECT_FALSE(ready.load());
    EXPECT_EQ(log.count("pipe: "), 1) << log.text();
    // Once the name is free the server takes it.
    ::CloseHandle(squat);
    for (int i = 0; i < 300 && !ready.load(); ++i)
        std::this_thread::sleep_for(10ms);
    // A check that carries on after failing is needed here: leaving the test before the join would
    // destroy a running thread, which ends the whole program.
    EXPECT_TRUE(ready.load());
    stop = true;
    t.join();
    EXPECT_TRUE(result.has_value());
}

TEST(SigninLogWine, TheHelpersLogIsForSystemAndAdministratorsOnly) {
    wchar_t tmp[MAX_PATH];
    ::GetTempPathW(MAX_PATH, tmp);
    std::wstring log = std::wstring(tmp) + L"signin-helper-test-" + std::to_wstring(::GetCurrentProcessId()) + L".log";
    ::DeleteFileW(log.c_str());
    {
        // The text allows SYSTEM and Administrators full access and inherits nothing, so the
        // temporary folder's own entries must not show up on the log.
        auto sink = boundedLogFile(log, "D:P(A;;FA;;;SY)(A;;FA;;;BA)");
        ASSERT_TRUE(sink);
        sink("line\n");
    }
    PACL dacl = nullptr;
    PSECURITY_DESCRIPTOR sd = nullptr;
    ASSERT_EQ(::GetNamedSecurityInfoW(log.c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr, &dacl,
                                      nullptr, &sd),
              static_cast<DWORD>(ERROR_SUCCESS));
    ASSERT_TRUE(dacl);
    for (DWORD i = 0; i < dacl->AceCount; ++i) {
        ACCESS_ALLOWED_ACE* ace = nullptr;
        ASSERT_TRUE(::GetAce(dacl, i, reinterpret_cast<void**>(&ace)));
        if (ace->Header.AceType != ACCESS_ALLOWED_ACE_TYPE) continue;
        LPWSTR s = nullptr;
        ::ConvertSidToStringSidW(&ace->SidStart, &s);
        std::string sid = narrow(s);
        ::LocalFree(s);
        // Wine reports the file's Unix owner, the user every process runs as, for the owner's rights.
        if (!fileOwnersKept() && sid == currentUserSid()) continue;
        // The two allowed are LocalSystem and the Administrators group.
        EXPECT_TRUE(sid == "S-1-5-18" || sid == "S-1-5-32-544") << sid << " may read the helper's log";
    }
    ::LocalFree(sd);
    ::DeleteFileW(log.c_str());
}

// ---- The set-up runs of Orvalesca.exe ----

using test::envVar;
using test::productExe;
using test::runProduct;

// Returns the text as stored: without RRF_NOEXPAND, variables such as %ProgramFiles% would come
// back expanded. The result is empty when the value is missing, of another type, or longer than
// 1024 characters with its terminator; n counts bytes.
std::wstring regString(const wchar_t* key, const wchar_t* name) {
    wchar_t buf[1024];
    DWORD n = sizeof buf;
    if (::RegGetValueW(HKEY_LOCAL_MACHINE, key, name, RRF_RT_REG_SZ | RRF_RT_REG_EXPAND_SZ | RRF_NOEXPAND, nullptr, buf,
                       &n) != ERROR_SUCCESS)
        return {};
    return buf;
}
// A missing value leaves 0xFFFFFFFF, which differs from the numbers the tests expect.
DWORD regDword(const wchar_t* key, const wchar_t* name) {
    DWORD v = 0xFFFFFFFF, n = sizeof v;
    ::RegGetValueW(HKEY_LOCAL_MACHINE, key, name, RRF_RT_REG_DWORD, nullptr, &v, &n);
    return v;
}

// Polls about every 100 ms and asks once more after the time is up, so a condition that came true
// during the last sleep still counts. ok may block by itself, as the pipe wait does, so the total
// can run past the limit.
bool waitFor(const std::function<bool()>& ok, std::chrono::milliseconds limit) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        if (ok()) return true;
        std::this_thread::sleep_for(100ms);
    }
    return ok();
}

TEST(SigninSetupWine, InstallRunsTheServiceAndItsHelperAndRemoveLeavesNothing) {
    test::LogCapture log;
    // ProgramW6432 names the 64-bit program folder even in a 32-bit process; where it is not set,
    // ProgramFiles is used.
    std::wstring pf = envVar(L"ProgramW6432");
    if (pf.empty()) pf = envVar(L"ProgramFiles");
    std::wstring dir = pf + L"\\Orvalesca Sign-in", exe = dir + L"\\OrvalescaLogon.exe";
    const wchar_t* svcKey = L"SYSTEM\\CurrentControlSet\\Services\\OrvalescaLogon";

    ::DeleteFileW((signinDataDir() + L"\\signin-service.log").c_str());
    // runProduct gives no value when the program could not start or ran out of time, and that does
    // not equal 0 either, so all three kinds of failure stop the test here.
    ASSERT_EQ(runProduct(L"--logon-install"), 0u);
    EXPECT_NE(::GetFileAttributesW(exe.c_str()), INVALID_FILE_ATTRIBUTES);

    // The service's settings, read back from the service manager and from the registry.
    ScopedSc scm(::OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS));
    ASSERT_TRUE(scm.h);
    {
        // The inner block closes this handle before the removal below. Windows only marks a
        // deleted service and keeps it until the last open handle to it is closed, so a handle
        // kept here would make the service outlive its removal.
        ScopedSc svc(::OpenServiceW(scm.h, L"OrvalescaLogon", SERVICE_ALL_ACCESS));
        ASSERT_TRUE(svc.h);
        // The strings of the configuration lie in this same buffer behind the structure. The
        // recovery query further down overwrites it, so everything reached through qc has to be
        // checked before that.
        std::vector<std::uint8_t> buf(8192);
        DWORD n = 0;
        ASSERT_TRUE(::QueryServiceConfigW(svc.h, reinterpret_cast<QUERY_SERVICE_CONFIGW*>(buf.data()),
                                          static_cast<DWORD>(buf.size()), &n));
        auto* qc = reinterpret_cast<QUERY_SERVICE_CONFIGW*>(buf.data());
        EXPECT_EQ(qc->dwServiceType, static_cast<DWORD>(SERVICE_WIN32_OWN_PROCESS));
        EXPECT_EQ(qc->dwStartType, static_cast<DWORD>(SERVICE_AUTO_START));
        EXPECT_EQ(qc->dwErrorControl, static_cast<DWORD>(SERVICE_ERROR_NORMAL));
        // The path contains a space, so it must be stored in quotes for the service manager to
        // start the right program.
        EXPECT_EQ(std::wstring(qc->lpBinaryPathName), L"\"" + exe + L"\" --logon-service");
        EXPECT_EQ(std::wstring(qc->lpDisplayName), L"Orvalesca sign-in from the phone");
        EXPECT_EQ(narrow(qc->lpServiceStartName), "LocalSystem");
        // Wine keeps no recovery actions (it refuses to report them); Windows does.
        if (::QueryServiceConfig2W(svc.h, SERVICE_CONFIG_FAILURE_ACTIONS, buf.data(), static_cast<DWORD>(buf.size()),
                                   &n)) {
            auto* fa = reinterpret_cast<SERVICE_FAILURE_ACTIONSW*>(buf.data());
            EXPECT_EQ(fa->dwResetPeriod, 86400u);
            // Stops the test before the two entries below are read from a shorter array. The reset
            // period is in seconds, 86400 being one day, and the delays are in milliseconds, so 5
            // and 30 seconds.
            ASSERT_GE(fa->cActions, 2u);
            EXPECT_EQ(fa->lpsaActions[0].Type, SC_ACTION_RESTART);
            EXPECT_EQ(fa->lpsaActions[0].Delay, 5000u);
            EXPECT_EQ(fa->lpsaActions[1].Delay, 30000u);
        } else {
            std::printf("recovery actions not readable here (error %lu)\n", ::GetLastError());
        }
        // The install run may return while the service is still starting, so the state is polled.
        EXPECT_TRUE(waitFor(
            [&] {
                SERVICE_STATUS st{};
                return ::QueryServiceStatus(svc.h, &st) && st.dwCurrentState == SERVICE_RUNNING;
            },
            15s));
    }
    // 2 and 16 are the registry's values for SERVICE_AUTO_START and SERVICE_WIN32_OWN_PROCESS,
    // which the service manager reported above.
    EXPECT_EQ(regDword(svcKey, L"Start"), 2u);
    EXPECT_EQ(regDword(svcKey, L"Type"), 16u);
    EXPECT_THAT(narrow(regString(svcKey, L"Description")), HasSubstr("types the PIN or password you enter there"));
    EXPECT_TRUE(logonInstalled());

    // The service starts a helper, whose pipe appears. Wine runs them as the desktop's user, not
    // LocalSystem, and lets the pipe name SYSTEM as its owner: the client's check of the server
    // process refuses it all the same.
    EXPECT_TRUE(waitFor([] { return ::WaitNamedPipeW(L"\\\\.\\pipe\\OrvalescaLogon", 200) != 0; }, 20s));
    // The service's log, in the data folder the system names, starts with its banner.
    EXPECT_TRUE(waitFor(
        [] {
            // Opened afresh on each try: the file may not exist yet, in which case the text is
            // empty and the wait goes on.
            std::ifstream f(std::filesystem::path(signinDataDir() + L"\\signin-service.log"), std::ios::binary);
            std::string all((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
            return all.find("Orvalesca " ORV_VERSION ", sign-in service, pid ") != std::string::npos;
        },
        10s));
    LogonConn conn(pipeDialer(L"\\\\.\\pipe\\OrvalescaLogon", PipeTrust{.session = test::mySession()}), systemClock());
    auto r = conn.call(Msg{.T = "key", .Key = "enter"});
    ASSERT_FALSE(r.has_value());
    // Either check may refuse first, the one of the pipe's owner or the one of the server process,
    // and their messages differ.
    EXPECT_THAT(r.error().message(), ::testing::AnyOf(HasSubstr("not SYSTEM"), HasSubstr("not S-1-5-18")));

    ASSERT_EQ(runProduct(L"--logon-remove"), 0u);
    {
        // The open is expected to fail, so the wrapper holds null and closes nothing.
        ScopedSc svc(::OpenServiceW(scm.h, L"OrvalescaLogon", SERVICE_QUERY_STATUS));
        EXPECT_FALSE(svc.h);
    }
    EXPECT_FALSE(logonInstalled());
    // The program folder may disappear a little after the remove run has ended, so its absence is
    // waited for.
    EXPECT_TRUE(waitFor([&] { return ::GetFileAttributesW(dir.c_str()) == INVALID_FILE_ATTRIBUTES; }, 10s));
    HKEY k = nullptr;
    EXPECT_NE(::RegOpenKeyExW(HKEY_LOCAL_MACHINE, svcKey, 0, KEY_READ, &k), ERROR_SUCCESS);
    if (k) ::RegCloseKey(k);
}

} // namespace
} // namespace orv
