// The unlock pipe on Wine: DPAPI in machine scope, the sealed files with their DACL, the real named
// pipe between the tray side and the service side (set-up, challenge, unlock signed with mbedTLS,
// turn-off; "want" and "wait"), the caller known by its token, and the client's refusal of a pipe
// its service does not serve.
// Wine has no LocalSystem and no session 0, and its LogonUserW accepts any password: the hand-off
// to the sign-in screen ("wait" from LocalSystem) and the password check are host tests with fakes.
#include "base/file.h"
#include "base/log.h"
#include "base/utf.h"
#include "base/win.h"
#include "signin/logon.h"
#include "signin/pipe.h"
#include "signin/unlock.h"
#include "signin/unlock_service.h"
#include "unit/fakes/log_capture.h"
#include "unit/signin/unlock_fakes.h"
#include "windows/product.h"
#include "windows/pipetrust.h"

#include <aclapi.h>
#include <sddl.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <thread>

namespace orv {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;

std::wstring testPipe(const wchar_t* tag) {
    return L"\\\\.\\pipe\\OrvalescaUnlockTest-" + std::wstring(tag) + L"-" + std::to_wstring(::GetCurrentProcessId());
}

std::string userName() {
    wchar_t buf[256];
    DWORD n = 256;
    if (!::GetUserNameW(buf, &n)) return "user";
    return narrow(std::wstring_view(buf, n > 0 ? n - 1 : 0));
}

// A folder of its own for the sign-in data of one test.
class TempDir {
public:
    explicit TempDir(const wchar_t* tag) {
        wchar_t tmp[MAX_PATH];
        ::GetTempPathW(MAX_PATH, tmp);
        path = std::wstring(tmp) + L"orv-unlock-" + tag + L"-" + std::to_wstring(::GetCurrentProcessId());
        ::CreateDirectoryW(path.c_str(), nullptr);
    }
    ~TempDir() {
        std::error_code ec;
        std::filesystem::remove_all(std::filesystem::path(path), ec);
    }
    bool has(const wchar_t* name) const {
        return ::GetFileAttributesW((path + L"\\" + name).c_str()) != INVALID_FILE_ATTRIBUTES;
    }
    std::wstring path;
};

// The service side in this process: the real adapters over a folder of the test's.
class Service {
public:
    Service(std::wstring name, const std::wstring& dir)
        : files_(unlockFilesIn(dir, false)), ul(std::make_shared<UnlockState>(windowsUnlockPorts(*files_))) {
        // Owned by this test's account, which stands in for LocalSystem (Wine has none).
        std::string me = currentUserSid();
        std::string sddl = "O:" + me + "G:" + me + "D:P(A;;GA;;;SY)(A;;GA;;;" + me + ")";
        t_ = std::thread([this, name, sddl] {
            result = serveUnlockPipe(
                name, ul, &stop_, [this] { ready = true; }, sddl);
        });
        for (int i = 0; i < 300 && !ready.load(); ++i)
            std::this_thread::sleep_for(10ms);
    }
    ~Service() {
        stop_ = true;
        t_.join();
    }
    Service(const Service&) = delete;
    Service& operator=(const Service&) = delete;

private:
    std::unique_ptr<UnlockFiles> files_;

public:
    std::shared_ptr<UnlockState> ul;
    std::atomic<bool> ready{false};
    Status result;

private:
    std::atomic<bool> stop_{false};
    std::thread t_;
};

// One line to the pipe and whatever comes back, with no check of who serves it.
std::string rawExchange(const std::wstring& name, std::string_view line) {
    std::uintptr_t h = openPipeClient(name);
    if (!h) return "(no pipe)";
    auto c = pipeConnection(h);
    c->setWriteDeadline(systemClock().now() + 5s);
    if (!c->write(line)) return "(write failed)";
    c->setReadDeadline(systemClock().now() + 40s);
    std::string out;
    char buf[512];
    for (;;) {
        auto n = c->read(buf, sizeof buf);
        if (!n || *n == 0) break;
        out.append(buf, *n);
    }
    return out;
}

TEST(UnlockDpapiWine, SealsAndOpensInMachineScope) {
    std::string plain = "{\"user\":\"ada\",\"ct\":\"AAAA\"}";
    auto sealed = dpapi(plain, true);
    ASSERT_TRUE(sealed.has_value()) << sealed.error().message();
    EXPECT_EQ(sealed->find("ada"), std::string::npos);
    auto opened = dpapi(*sealed, false);
    ASSERT_TRUE(opened.has_value()) << opened.error().message();
    EXPECT_EQ(*opened, plain);
    auto empty = dpapi("", true);
    ASSERT_FALSE(empty.has_value());
    EXPECT_EQ(empty.error().message(), "empty");
    // The sealed data and its check at the end of the blob (Wine leaves some header fields
    // unchecked; the store's own checks of what it opens stand behind that).
    for (std::size_t back : {std::size_t(1), std::size_t(40)}) {
        std::string broken = *sealed;
        broken[broken.size() - back] ^= 0x40;
        EXPECT_FALSE(dpapi(broken, false).has_value()) << back;
    }
    EXPECT_FALSE(dpapi("not sealed at all", false).has_value());
}

TEST(UnlockPipeWine, SetUpChallengeUnlockAndTurnOffOverTheRealPipe) {
    test::LogCapture log;
    std::string me = currentUserSid();
    ASSERT_FALSE(me.empty());
    TempDir dir(L"flow");
    std::wstring name = testPipe(L"flow");
    Service svc(name, dir.path);
    ASSERT_TRUE(svc.ready.load());
    auto call = [&](ulReq r) {
        auto reply = ulCallOn(name, test::trustMe(), r);
        EXPECT_TRUE(reply.has_value()) << r.Op << ": " << reply.error().message();
        return reply.value_or(ulResp{.Error = "(pipe failed)"});
    };

    auto st = call({.Op = "status"});
    EXPECT_FALSE(st.On);
    EXPECT_EQ(st.V, ORV_VERSION);

    test::TestPhone phone;
    const std::string password = "Wine takes any password ☃";
    auto e = call({.Op = "enroll", .User = userName(), .Text = password, .Pub = phone.pub()});
    ASSERT_TRUE(e.Ok) << e.Error;
    EXPECT_EQ(e.K.size(), 44u);
    EXPECT_FALSE(dir.has(L"unlock.dat")) << "saved only when the phone has confirmed";
    EXPECT_FALSE(call({.Op = "status"}).On);
    phone.k = e.K;
    auto c = call({.Op = "confirm", .Text = e.Text});
    ASSERT_TRUE(c.Ok) << c.Error;
    EXPECT_TRUE(dir.has(L"unlock.dat"));
    st = call({.Op = "status"});
    EXPECT_TRUE(st.On);
    EXPECT_THAT(st.User, HasSubstr("\\" + userName()));
    auto sealed = readFile(std::filesystem::path(dir.path + L"\\unlock.dat"));
    ASSERT_TRUE(sealed.has_value());
    EXPECT_EQ(sealed->find("\"ct\""), std::string::npos) << "the record is sealed by DPAPI";
    EXPECT_EQ(sealed->find(password), std::string::npos);
    if (me.starts_with("S-1-5-21-")) {
        auto owner = readFile(std::filesystem::path(dir.path + L"\\unlock.sid"));
        ASSERT_TRUE(owner.has_value());
        EXPECT_EQ(*owner, me);
    }

    auto ch = call({.Op = "challenge"});
    ASSERT_TRUE(ch.Ok) << ch.Error;
    EXPECT_EQ(ch.Text.size(), 44u);
    auto bad = call({.Op = "unlock", .Text = ch.Text, .Sig = phone.sign(ch.Text, ""), .K = phone.k});
    EXPECT_EQ(bad.Error, errBadSignature);
    ch = call({.Op = "challenge"});
    auto ok = call({.Op = "unlock", .Text = ch.Text, .Sig = phone.sign(ch.Text), .K = phone.k});
    EXPECT_TRUE(ok.Ok) << ok.Error;
    EXPECT_TRUE(svc.ul->credPending());
    EXPECT_TRUE(log.has("unlock: fingerprint checked: waiting for the sign-in screen"));

    // The tile's lines. This process is not LocalSystem: "wait" gets nothing.
    EXPECT_EQ(rawExchange(name, "wait\r\n"), "no\n");
    EXPECT_EQ(rawExchange(name, "want\n"), "ok\n");
    EXPECT_TRUE(call({.Op = "wanted"}).On);
    EXPECT_FALSE(call({.Op = "wanted"}).On);
    EXPECT_EQ(rawExchange(name, "{\"op\":\"reboot\"}\n"), "{\"error\":\"unknown op\"}\n");
    EXPECT_EQ(rawExchange(name, "hello\n"), "{\"error\":\"bad request\"}\n");
    EXPECT_EQ(rawExchange(name, std::string(70000, 'x') + "\n"), "{\"error\":\"bad request\"}\n");

    EXPECT_TRUE(call({.Op = "forget"}).Ok);
    EXPECT_FALSE(dir.has(L"unlock.dat"));
    EXPECT_FALSE(dir.has(L"unlock.sid"));
    EXPECT_FALSE(call({.Op = "status"}).On);
    EXPECT_FALSE(svc.ul->credPending());
    for (const std::string& secret : {password, phone.k})
        EXPECT_EQ(log.text().find(secret), std::string::npos);
}

TEST(UnlockPipeWine, TheSealedFilesDaclIsLocalSystemAndAdministratorsOnly) {
    PSECURITY_DESCRIPTOR sd = nullptr;
    ASSERT_TRUE(::ConvertStringSecurityDescriptorToSecurityDescriptorW(widen(unlockFileSddl).c_str(), SDDL_REVISION_1,
                                                                       &sd, nullptr));
    SECURITY_DESCRIPTOR_CONTROL ctl = 0;
    DWORD rev = 0;
    ::GetSecurityDescriptorControl(sd, &ctl, &rev);
    EXPECT_TRUE(ctl & SE_DACL_PROTECTED) << "nothing inherited from the folder";
    BOOL present = FALSE, defaulted = FALSE;
    PACL dacl = nullptr;
    ASSERT_TRUE(::GetSecurityDescriptorDacl(sd, &present, &dacl, &defaulted) && present && dacl);
    std::vector<std::string> granted;
    for (DWORD i = 0; i < dacl->AceCount; ++i) {
        ACCESS_ALLOWED_ACE* ace = nullptr;
        ASSERT_TRUE(::GetAce(dacl, i, reinterpret_cast<void**>(&ace)));
        EXPECT_EQ(ace->Header.AceType, ACCESS_ALLOWED_ACE_TYPE);
        LPWSTR s = nullptr;
        ::ConvertSidToStringSidW(&ace->SidStart, &s);
        granted.push_back(narrow(s) + " " + std::to_string(ace->Mask == FILE_ALL_ACCESS));
        ::LocalFree(s);
    }
    EXPECT_THAT(granted, ::testing::ElementsAre("S-1-5-18 1", "S-1-5-32-544 1"));
    ::LocalFree(sd);
}

TEST(UnlockPipeWine, TheSealedFileIsReplacedWhole) {
    // Wine keeps a file's DACL as its Unix mode here, so the DACL above cannot be read back from
    // the file: what can be seen is the replacement in one step, with no temporary file left.
    TempDir dir(L"files");
    auto files = unlockFilesIn(dir.path, false);
    ASSERT_TRUE(files->writeProtected("unlock.dat", "sealed bytes, the first and longer"));
    ASSERT_TRUE(files->writeProtected("unlock.dat", "sealed again"));
    auto back = files->read("unlock.dat", 100);
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(*back, "sealed again");
    int entries = 0;
    for (const auto& e : std::filesystem::directory_iterator(std::filesystem::path(dir.path))) {
        (void)e;
        ++entries;
    }
    EXPECT_EQ(entries, 1);
    ASSERT_TRUE(files->writeProtected("unlock.sid", "S-1-5-21-1-2-3-1001"));
    auto tail = files->tail("unlock.sid", 4);
    ASSERT_TRUE(tail.has_value());
    EXPECT_EQ(*tail, "1001");
    EXPECT_FALSE(files->tail("credprov.log", 4).has_value());
    EXPECT_TRUE(files->remove("unlock.dat"));
    EXPECT_TRUE(files->remove("unlock.dat")) << "a missing file is no error";
    EXPECT_TRUE(files->stat("unlock.dat").error().is(errNotFound));
    EXPECT_TRUE(files->read("unlock.dat", 100).error().is(errNotFound));
}

TEST(UnlockPipeWine, TheCallerIsKnownByItsTokenWhateverTheRequestSays) {
    TempDir dir(L"who");
    std::wstring name = testPipe(L"who");
    Service svc(name, dir.path);
    ASSERT_TRUE(svc.ready.load());
    test::TestPhone phone;
    // A set-up owned by another account.
    unlockStore s{.User = "eve",
                  .Domain = "PC1",
                  .IV = std::string(12, 'n'),
                  .CT = std::string(20, 'c'),
                  .Pub = phone.pubDer(),
                  .Owner = "S-1-5-21-9-9-9-1009"};
    ASSERT_TRUE(svc.ul->saveUnlockStore(s));
    EXPECT_EQ(rawExchange(name, "{\"op\":\"challenge\",\"caller\":\"S-1-5-18\"}\n"),
              "{\"error\":\"" + std::string(errNotOwner) + "\"}\n");
    EXPECT_EQ(rawExchange(name, "{\"op\":\"forget\"}\n"), "{\"error\":\"" + std::string(errNotOwner) + "\"}\n");
    EXPECT_TRUE(dir.has(L"unlock.dat"));
    auto st = ulCallOn(name, test::trustMe(), ulReq{.Op = "status"});
    ASSERT_TRUE(st.has_value());
    EXPECT_FALSE(st->On);
    EXPECT_EQ(st->User, "");
}

TEST(UnlockPipeWine, TheTrayRefusesAPipeThatLocalSystemDoesNotServe) {
    test::LogCapture log;
    TempDir dir(L"imp");
    std::wstring name = testPipe(L"imp");
    Service svc(name, dir.path);
    ASSERT_TRUE(svc.ready.load());
    test::TestPhone phone;
    auto e = ulCallOn(name, test::trustMe(), ulReq{.Op = "enroll", .User = userName(), .Text = "pw", .Pub = phone.pub()});
    ASSERT_TRUE(e.has_value() && e->Ok);
    ASSERT_TRUE(ulCallOn(name, test::trustMe(), ulReq{.Op = "confirm", .Text = e->Text}).has_value());
    ASSERT_TRUE(dir.has(L"unlock.dat"));
    // The tray application's own check: the sign-in service serves it, which this is not.
    auto r = ulCallOn(name, checkUnlockPipe, ulReq{.Op = "forget"});
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(), errNotTheService);
    EXPECT_TRUE(log.has("unlock: refusing the pipe:"));
    EXPECT_TRUE(dir.has(L"unlock.dat")) << "nothing was written to it";
}

TEST(UnlockPipeWine, WithNoServiceTheCallFailsAtOnce) {
    // The client's only wait is 2 s for a free instance of a pipe that exists; a missing pipe
    // fails without it. Half of that leaves room for a loaded machine and still tells the two apart.
    constexpr auto atOnce = 1s;
    auto t0 = std::chrono::steady_clock::now();
    auto r = ulCallOn(testPipe(L"none"), test::trustMe(), ulReq{.Op = "status"});
    auto took = std::chrono::steady_clock::now() - t0;
    ASSERT_FALSE(r.has_value());
    EXPECT_THAT(r.error().message(), HasSubstr("unlock pipe"));
    EXPECT_LT(took, atOnce);
    t0 = std::chrono::steady_clock::now();
    auto v = serviceVersion();
    EXPECT_FALSE(v.has_value()) << "no service is installed here";
    EXPECT_LT(std::chrono::steady_clock::now() - t0, atOnce);
    std::printf("a call to a missing pipe took %lld ms\n",
                static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(took).count()));
}

// ---- The installed service ----

using test::runProduct;

TEST(UnlockServiceWine, TheInstalledServiceAnswersTheTraySideOnItsPipe) {
    test::LogCapture log;
    ASSERT_EQ(runProduct(L"--logon-install"), 0u);
    std::wstring name = widen(unlockPipeName);
    bool up = false;
    for (int i = 0; i < 200 && !up; ++i) {
        up = ::WaitNamedPipeW(name.c_str(), 100) != 0;
        if (!up) std::this_thread::sleep_for(100ms);
    }
    EXPECT_TRUE(up);
    // Wine has no session 0: its services run in the desktop's session, so the tray's client
    // refuses the real service for that alone. The pipe's owner and its server process pass.
    auto refused = ulCall(ulReq{.Op = "status"});
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().message(), errNotTheService);
    EXPECT_TRUE(log.has("unlock: refusing the pipe: pipe server runs in session"));
    EXPECT_FALSE(serviceVersion().has_value());
    // Past the session, everything else of the tray's check holds for the service.
    auto notSessionZero = [](std::uintptr_t h) {
        UnlockServerFacts f = unlockServerFacts(h);
        EXPECT_EQ(f.ownerSid, "S-1-5-18");
        EXPECT_TRUE(f.servicePid.has_value() && f.serverPid == *f.servicePid);
        f.serverSession = 0;
        return checkUnlockServer(f);
    };
    auto call = [&](ulReq r) {
        auto reply = ulCallOn(name, notSessionZero, r);
        EXPECT_TRUE(reply.has_value()) << r.Op << ": " << reply.error().message();
        return reply.value_or(ulResp{.Error = "(pipe failed)"});
    };
    EXPECT_EQ(call({.Op = "status"}).V, ORV_VERSION);
    EXPECT_EQ(rawExchange(name, "want\n"), "ok\n");
    test::TestPhone phone;
    auto e = call({.Op = "enroll", .User = userName(), .Text = "any password", .Pub = phone.pub()});
    ASSERT_TRUE(e.Ok) << e.Error;
    phone.k = e.K;
    ASSERT_TRUE(call({.Op = "confirm", .Text = e.Text}).Ok);
    EXPECT_TRUE(call({.Op = "status"}).On);
    auto ch = call({.Op = "challenge"});
    EXPECT_TRUE(call({.Op = "unlock", .Text = ch.Text, .Sig = phone.sign(ch.Text), .K = phone.k}).Ok);
    EXPECT_THAT(call({.Op = "tail"}).Text, HasSubstr("unlock: fingerprint checked: waiting for the sign-in screen"));
    EXPECT_TRUE(call({.Op = "forget"}).Ok);
    EXPECT_FALSE(call({.Op = "status"}).On);
    ASSERT_EQ(runProduct(L"--logon-remove"), 0u);
}

} // namespace
} // namespace orv
