/*
 * Tests phone sign-in from single decisions up to whole exchanges. Requests are first handled on
 * the test's own thread against a fake desktop, then on a real worker thread, and in the end
 * travel from the phone's dispatch through the route, the client connection and an in-memory pipe
 * to the helper's handler and the desktop. Pipe deadlines follow a virtual clock and pass only
 * when a test advances it; the waits of SecureJobs are real time and kept short. The threads share
 * the desk, pipe and clock with the test, so each test ends its server or worker before these go.
 */
#include "signin/logon.h"

#include "link/dispatch.h"
#include "unit/fakes/fake_conn.h"
#include "unit/fakes/fake_link.h"
#include "unit/fakes/log_capture.h"

#include <gmock/gmock.h>

#include <atomic>
#include <deque>
#include <thread>

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

namespace orv::test {
namespace {

// ---- Roles ----

struct RoleCase {
    std::vector<std::string> args;
    LogonRole role;
};

// GoogleTest prints a parameter through this when a case fails; without it the message would show
// only raw bytes.
void PrintTo(const RoleCase& c, std::ostream* os) {
    for (const auto& a : c.args)
        *os << a << ' ';
}

class RoleChoice : public ::testing::TestWithParam<RoleCase> {};

TEST_P(RoleChoice, FirstSwitchInOrderDecidesWhateverItsPosition) {
    EXPECT_EQ(logonRole(GetParam().args), GetParam().role);
}

// The table fixes an order of precedence that does not depend on position: service wins over
// install, install over remove and remove over uninstall. So "--logon-remove --logon-install"
// gives install although remove stands first.
INSTANTIATE_TEST_SUITE_P(Table, RoleChoice,
                         ::testing::Values(RoleCase{{}, LogonRole::none}, RoleCase{{"--autostart"}, LogonRole::none},
                                           RoleCase{{"--logon-service"}, LogonRole::service},
                                           RoleCase{{"--logon-helper", "--parent", "812"}, LogonRole::helper},
                                           RoleCase{{"--autostart", "x.txt", "--logon-remove"}, LogonRole::remove},
                                           RoleCase{{"--logon-install", "--logon-service"}, LogonRole::service},
                                           RoleCase{{"--logon-remove", "--logon-install"}, LogonRole::install},
                                           RoleCase{{"--logon-uninstall"}, LogonRole::uninstall},
                                           RoleCase{{"--logon-uninstall", "--logon-remove"}, LogonRole::remove},
                                           // Switches are compared whole and case-sensitively.
                                           RoleCase{{"--logon-service=1", "--LOGON-INSTALL", "logon-remove"},
                                                    LogonRole::none},
                                           RoleCase{{"--firewall", "--logon-helper"}, LogonRole::helper}));

// A later switch replaces an earlier one, and an empty value gives the same result as no switch,
// so callers cannot tell the two apart.
TEST(SigninArgs, StoreFamilyIsTheLastStoreSwitch) {
    EXPECT_EQ(storeArg({"--logon-install"}), "");
    EXPECT_EQ(storeArg({"--store=A_1", "--logon-install", "--store=Orv.App_8wekyb3d8bbwe"}), "Orv.App_8wekyb3d8bbwe");
    EXPECT_EQ(storeArg({"--store="}), "");
}

TEST(SigninArgs, ParentIsADecimalProcessIdAfterTheSwitch) {
    EXPECT_EQ(parentArg({"--logon-helper", "--parent", "4242"}), 4242u);
    EXPECT_EQ(parentArg({"--logon-helper", "--parent"}), std::nullopt);
    EXPECT_EQ(parentArg({"--parent", "12a"}), std::nullopt);
    EXPECT_EQ(parentArg({"--parent", "-1"}), std::nullopt);
    // This number does not fit in 32 bits, whose largest value is 4294967295; it must be rejected
    // and not cut down to some other process's id.
    EXPECT_EQ(parentArg({"--parent", "99999999999"}), std::nullopt);
    EXPECT_EQ(parentArg({"--logon-helper"}), std::nullopt);
}

// The path contains spaces, so without quotes Windows could take the part before the first space
// as the program.
TEST(SigninArgs, CommandLinesQuoteTheExecutable) {
    EXPECT_EQ(serviceCommandLine(R"(C:\Program Files\Orvalesca Sign-in\OrvalescaLogon.exe)"),
              R"("C:\Program Files\Orvalesca Sign-in\OrvalescaLogon.exe" --logon-service)");
    EXPECT_EQ(helperCommandLine(R"(C:\P F\OrvalescaLogon.exe)", 604),
              R"("C:\P F\OrvalescaLogon.exe" --logon-helper --parent 604)");
}

TEST(SigninLog, MovedAsideOnlyWhenPastOneMebibyte) {
    EXPECT_EQ(roleLogName("setup"), "signin-setup.log");
    // The limit itself still fits: 1048576 bytes stay, and one byte more moves the log aside.
    EXPECT_FALSE(roleLogRotates(1048576));
    EXPECT_TRUE(roleLogRotates(1048577));
    EXPECT_FALSE(roleLogRotates(0));
    EXPECT_EQ(roleBanner("2.4.77", "helper", 77), "Orvalesca 2.4.77, sign-in helper, pid 77");
}

TEST(SigninNote, EveryLineEndsInCrLf) {
    std::string note = recoveryNote();
    EXPECT_TRUE(note.starts_with("Orvalesca phone fingerprint unlock: how to turn it off\r\n\r\n"));
    EXPECT_THAT(note,
                HasSubstr("in C:\\ProgramData\\Orvalesca Sign-in\\\r\n     The tile is then never shown. Or:\r\n"));
    EXPECT_THAT(
        note,
        HasSubstr("       ren \"C:\\Program Files\\Orvalesca Sign-in\\OxaCredProv.dll\" OxaCredProv.dll.off\r\n"));
    EXPECT_TRUE(note.ends_with("     Without that file Windows skips the Orvalesca tile.\r\n"));
    // Counts the line ends and, apart from them, those without a carriage return before them. A
    // line added to or taken from the note changes the 17 below.
    std::size_t lines = 0, lone = 0;
    for (std::size_t i = 0; i < note.size(); ++i) {
        if (note[i] == '\n') {
            ++lines;
            if (i == 0 || note[i - 1] != '\r') ++lone;
        }
    }
    EXPECT_EQ(lines, 17u);
    EXPECT_EQ(lone, 0u);
}

// The family is split at its last underscore, so "Odd_Name_pub" gives the name "Odd_Name" and the
// publisher "pub", with "_*__" between them. Without an underscore, or with nothing before it,
// there is no pattern.
TEST(SigninStore, PackagePatternFromTheFamily) {
    EXPECT_EQ(storePackagePattern("Orv.App_8wekyb3d8bbwe"), "Orv.App_*__8wekyb3d8bbwe");
    EXPECT_EQ(storePackagePattern("Odd_Name_pub"), "Odd_Name_*__pub");
    EXPECT_EQ(storePackagePattern("nofamily"), std::nullopt);
    EXPECT_EQ(storePackagePattern("_pub"), std::nullopt);
    EXPECT_EQ(storePackagePattern(""), std::nullopt);
    auto pat = *storePackagePattern("Orv.App_8wekyb3d8bbwe");
    EXPECT_TRUE(matchesPackagePattern("Orv.App_2.4.77.0_x64__8wekyb3d8bbwe", pat));
    EXPECT_TRUE(matchesPackagePattern("orv.app_1.0.0.0_neutral__8WEKYB3D8BBWE", pat));
    // A resource package has text between its last two underscores, here "split.scale-100", so the
    // double underscore that the pattern asks for before the publisher is not there.
    EXPECT_FALSE(matchesPackagePattern("Orv.App_2.4.77.0_x64_split.scale-100_8wekyb3d8bbwe", pat));
    EXPECT_FALSE(matchesPackagePattern("Orv.Other_1.0.0.0_x64__8wekyb3d8bbwe", pat));
}

// Asking needs three things at once: the first argument is true, the running version is not this
// one, and the last argument, that this version has asked already, is false. A version that cannot
// be read and an empty one both count as different, so they lead to asking as well.
TEST(SigninKeep, AsksOncePerVersionUnlessTheServiceRunsIt) {
    Result<std::string> same = std::string("2.4.77"), other = std::string("2.4.70"), none = fail("no pipe");
    EXPECT_EQ(keepStep(false, none, "2.4.77", false), KeepStep::end);
    EXPECT_EQ(keepStep(true, same, "2.4.77", false), KeepStep::end);
    EXPECT_EQ(keepStep(true, other, "2.4.77", false), KeepStep::ask);
    EXPECT_EQ(keepStep(true, none, "2.4.77", false), KeepStep::ask);
    EXPECT_EQ(keepStep(true, std::string(""), "2.4.77", false), KeepStep::ask);
    EXPECT_EQ(keepStep(true, other, "2.4.77", true), KeepStep::end);
    EXPECT_EQ(keepStep(true, none, "2.4.77", true), KeepStep::end);
}

// ---- Security descriptors ----

TEST(SigninSddl, InteractiveUsersCannotCreateAPipeInstance) {
    EXPECT_EQ(pipeSddl, "O:SYG:SYD:P(A;;GA;;;SY)(A;;0x0012019B;;;IU)");
    // The low byte of the users' mask is 0x9B, made of 0x80, 0x10, 0x08, 0x02 and 0x01. The bit
    // 0x04, which allows another instance of the pipe, is missing; with it a user could serve the
    // same pipe name beside the helper.
    EXPECT_EQ(pipeUserAccess & fileCreatePipeInstance, 0u);
    // FILE_READ_DATA, FILE_WRITE_DATA, SYNCHRONIZE and the attribute rights that pipe clients use.
    EXPECT_EQ(pipeUserAccess & 0x1u, 0x1u);
    EXPECT_EQ(pipeUserAccess & 0x2u, 0x2u);
    EXPECT_EQ(pipeUserAccess & 0x00100000u, 0x00100000u);
    // Nothing generic for users: GENERIC_WRITE maps to FILE_CREATE_PIPE_INSTANCE on a pipe.
    std::string_view users = pipeSddl.substr(pipeSddl.find("(A;;0x"));
    // The search starts at the users' entry, because the entry for SYSTEM before it does hold GA
    // and would be found otherwise.
    EXPECT_EQ(users.find("GW"), std::string_view::npos);
    EXPECT_EQ(users.find("GA"), std::string_view::npos);
}

TEST(SigninSddl, DataFolderDaclIsProtectedAndUsersOnlyRead) {
    EXPECT_TRUE(dataDirSddl.starts_with("D:P("));
    EXPECT_THAT(std::string(dataDirSddl), HasSubstr("(A;OICI;FA;;;SY)"));
    EXPECT_THAT(std::string(dataDirSddl), HasSubstr("(A;OICI;FA;;;BA)"));
    // Users: FILE_GENERIC_READ | FILE_GENERIC_EXECUTE, no write or delete bit.
    EXPECT_THAT(std::string(dataDirSddl), HasSubstr("(A;OICI;0x1200a9;;;BU)"));
    // 0x1200a9 is 0x100000, 0x20000 and 0xa9, and 0xa9 is 0x80, 0x20, 0x08 and 0x01. None of these
    // is among the write, append, attribute or delete bits tested here.
    EXPECT_EQ(0x1200a9u & (0x2u | 0x4u | 0x10u | 0x100u | 0x40u | 0x00010000u), 0u);
    // Neither interactive users (IU) nor everyone (WD) has an entry of its own; reading comes
    // through the Users group (BU) alone.
    EXPECT_EQ(std::string(dataDirSddl).find(";;;IU)"), std::string::npos);
    EXPECT_EQ(std::string(dataDirSddl).find(";;;WD)"), std::string::npos);
}

// ---- Caller checks ----

constexpr std::string_view userA = "S-1-5-21-1-2-3-1001";
// Differs from the first user only in the last number, so a comparison that stopped early would
// take one for the other.
constexpr std::string_view userB = "S-1-5-21-1-2-3-1002";

// No server value means that the process behind the pipe could not be identified, and no session
// means that the caller accepts any session. In ProcFacts an empty user is a token that could not
// be read, and a false flag a session that could not be told.
struct LogonServerCase {
    const char* what;
    std::string owner;
    std::optional<ProcFacts> server;
    std::optional<std::uint32_t> session;
    std::string error; // empty: accepted
};

void PrintTo(const LogonServerCase& c, std::ostream* os) { *os << c.what; }

class ServerCheck : public ::testing::TestWithParam<LogonServerCase> {};

// On a refusal the exact text is compared, so a case also proves which of the checks stopped it,
// not just that one of them did.
TEST_P(ServerCheck, OnlyLocalSystemInTheCallersSessionServes) {
    const auto& tc = GetParam();
    Status st = checkPipeServer(tc.owner, tc.server, PipeTrust{.session = tc.session});
    if (tc.error.empty())
        EXPECT_TRUE(st.has_value()) << tc.what << ": " << st.error().message();
    else {
        ASSERT_FALSE(st.has_value()) << tc.what;
        EXPECT_EQ(st.error().message(), tc.error) << tc.what;
    }
}

// The owner of the pipe is looked at first: where owner and process are both the user's, the error
// names the owner. An unread token is let through only because the owner and the session still
// have to match, as the two cases after it show. An unknown session is refused even though its
// number field holds a value.
INSTANTIATE_TEST_SUITE_P(
    Facts, ServerCheck,
    ::testing::Values(
        LogonServerCase{"helper in the session", "S-1-5-18", ProcFacts{"S-1-5-18", 2, true}, 2u, ""},
        LogonServerCase{"service, any session", "S-1-5-18", ProcFacts{"S-1-5-18", 0, true}, std::nullopt, ""},
        LogonServerCase{"a user's impostor instance", std::string(userA), ProcFacts{std::string(userA), 2, true}, 2u,
                   "pipe owner is S-1-5-21-1-2-3-1001, not SYSTEM"},
        // A first instance made by the real helper, a second one by a user that got the create right.
        LogonServerCase{"impostor instance under a SYSTEM owner", "S-1-5-18", ProcFacts{std::string(userA), 2, true}, 2u,
                   "pipe server runs as S-1-5-21-1-2-3-1001, not S-1-5-18"},
        LogonServerCase{"helper of another session", "S-1-5-18", ProcFacts{"S-1-5-18", 3, true}, 2u,
                   "pipe server runs in session 3, not 2"},
        LogonServerCase{"no server process", "S-1-5-18", std::nullopt, 2u, "can't identify the pipe's server"},
        // What a standard user sees of the real helper: the owner and the pipe's session, no token.
        LogonServerCase{"server token unread", "S-1-5-18", ProcFacts{"", 2, true}, 2u, ""},
        LogonServerCase{"server token unread, a user's owner", std::string(userA), ProcFacts{"", 2, true}, 2u,
                   "pipe owner is S-1-5-21-1-2-3-1001, not SYSTEM"},
        LogonServerCase{"server token unread, another session", "S-1-5-18", ProcFacts{"", 3, true}, 2u,
                   "pipe server runs in session 3, not 2"},
        LogonServerCase{"session unknown", "S-1-5-18", ProcFacts{"S-1-5-18", 0, false}, 2u,
                   "can't tell the pipe server's session"}));

struct ClientCase {
    const char* what;
    std::optional<ProcFacts> client;
    // Empty when nobody is signed in to the session. It must then match no client at all.
    std::string sessionUser;
    bool accepted;
};

void PrintTo(const ClientCase& c, std::ostream* os) { *os << c.what; }

class ClientCheck : public ::testing::TestWithParam<ClientCase> {};

TEST_P(ClientCheck, OnlyTheSessionsOwnUserInTheHelpersSession) {
    const auto& tc = GetParam();
    // The helper's session is fixed at 2. A client passes only with that session known and equal
    // and with the session's own user, so even SYSTEM is turned away.
    EXPECT_EQ(checkPipeClient(tc.client, 2, tc.sessionUser).has_value(), tc.accepted) << tc.what;
}

INSTANTIATE_TEST_SUITE_P(
    Facts, ClientCheck,
    ::testing::Values(
        ClientCase{"the locked user's tray", ProcFacts{std::string(userA), 2, true}, std::string(userA), true},
        ClientCase{"user B's process in B's session", ProcFacts{std::string(userB), 3, true}, std::string(userA),
                   false},
        ClientCase{"another user in this session", ProcFacts{std::string(userB), 2, true}, std::string(userA), false},
        ClientCase{"LocalSystem from session 0", ProcFacts{"S-1-5-18", 0, true}, std::string(userA), false},
        ClientCase{"no user signed in", ProcFacts{std::string(userA), 2, true}, "", false},
        ClientCase{"client unknown", std::nullopt, std::string(userA), false},
        ClientCase{"session unknown", ProcFacts{std::string(userA), 2, false}, std::string(userA), false}));

// ---- The secure worker ----

class Worker {
public:
    // The thread starts while the object is still being built and uses jobs and attached, so t
    // must stay the last member. The count shows how often serve called its attach function.
    explicit Worker(SecureJobs& j) : jobs(j), t([this] { jobs.serve([this] { ++attached; }); }) {}
    // The stop has to come before the join, since serve goes on waiting for jobs until it is told
    // to end.
    ~Worker() {
        jobs.stop();
        t.join();
    }
    SecureJobs& jobs;
    std::atomic<int> attached{0};

private:
    std::thread t;
};

// The thread ids prove that the job did not run on the caller's thread. Reading ran without a lock
// is fine because run returns only after the job has finished.
TEST(SecureJobs, RunsEachJobOnTheWorkerAfterAttaching) {
    SecureJobs jobs(1s, 2s);
    Worker w(jobs);
    std::thread::id ran;
    ASSERT_TRUE(jobs.run([&] { ran = std::this_thread::get_id(); }).has_value());
    EXPECT_NE(ran, std::this_thread::get_id());
    EXPECT_EQ(w.attached.load(), 1);
}

TEST(SecureJobs, SlowJobTimesOutAndTheNextOneIsBusyUntilItEnds) {
    // The first value limits how long a job waits to be taken, the second how long its caller
    // waits for the end. The first job therefore gives up after 100 ms with "timed out", and the
    // second, which is never taken, after 150 ms with "busy".
    SecureJobs jobs(150ms, 100ms);
    Worker w(jobs);
    std::atomic<bool> release{false};
    auto slow = jobs.run([&] {
        while (!release.load())
            std::this_thread::sleep_for(5ms);
    });
    ASSERT_FALSE(slow.has_value());
    EXPECT_EQ(slow.error().message(), "timed out");
    // The worker still runs the first job: an offer is not taken within the offer wait.
    auto busy = jobs.run([] {});
    ASSERT_FALSE(busy.has_value());
    EXPECT_EQ(busy.error().message(), "busy");
    // Once the earlier job ends within the wait, the next is taken.
    std::thread later([&] {
        // 50 ms is well within the offer wait of 150 ms, so the third job is still waiting when
        // the worker becomes free.
        std::this_thread::sleep_for(50ms);
        // The first job runs until this flag is set, long after its own run call returned. Without
        // it the worker would never end and the join in ~Worker would hang.
        release.store(true);
    });
    bool ran = false;
    EXPECT_TRUE(jobs.run([&] { ran = true; }).has_value());
    later.join();
    EXPECT_TRUE(ran);
}

// A job that throws still counts as done: run reports success and the exception appears only in
// the log. The second job proves that the worker thread outlived it.
TEST(SecureJobs, ACrashInAJobIsCaughtAndTheWorkerGoesOn) {
    LogCapture log;
    SecureJobs jobs(1s, 2s);
    Worker w(jobs);
    EXPECT_TRUE(jobs.run([] { throw std::runtime_error("boom"); }).has_value());
    EXPECT_TRUE(log.has("panic in sign-in: boom"));
    bool ran = false;
    EXPECT_TRUE(jobs.run([&] { ran = true; }).has_value());
    EXPECT_TRUE(ran);
}

// Nobody calls serve here, so the offer runs out after 50 ms and gets the same answer as with an
// occupied worker.
TEST(SecureJobs, NoWorkerMeansBusy) {
    SecureJobs jobs(50ms, 50ms);
    auto st = jobs.run([] {});
    ASSERT_FALSE(st.has_value());
    EXPECT_EQ(st.error().message(), "busy");
}

// ---- Requests against a fake secure desktop ----

class FakeSecureDesk final : public SecureDesk {
public:
    // Each action leaves one line of text in did, so a test can compare the kind, the arguments
    // and the order of all actions at once.
    void pressKey(const std::string& combo, std::int64_t n) override {
        did.push_back(fmt::format("key {} x{}", combo, n));
    }
    void typeKeys(const std::string& text, std::string_view nl) override {
        did.push_back(fmt::format("type [{}] {}", text, nl));
    }
    bool clickAt(std::int64_t x, std::int64_t y, const std::string& btn, std::int64_t n) override {
        did.push_back(fmt::format("click {},{} {} {}", x, y, btn, n));
        return true;
    }
    void mouseInput(const Msg& m) override { did.push_back("mouse " + m.T); }
    Result<Msg> captureScreen(std::int64_t width) override {
        // The attempt is recorded before the error is returned, so a failed capture can still be
        // told from one that was never tried.
        did.push_back(fmt::format("capture {}", width));
        if (!shotError.empty()) return fail(shotError);
        return Msg{.T = "shot", .Png = "iVBOR", .Dx = -1920, .Dy = 0, .Sw = 3840, .Sh = 1080};
    }
    std::string desktopName() override { return desktop; }

    std::vector<std::string> did;
    std::string desktop = "Winlogon";
    std::string shotError;
};

class LogonDo : public ::testing::Test {
protected:
    // The ports read the fixture's fields at the time of each call, so a test may change locked or
    // jobError between two requests.
    LogonDoPorts ports() {
        return {.sessionLocked = [this]() -> Result<bool> {
                    ++lockChecks;
                    if (lockFails) return fail("WTSQuerySessionInformationW: no");
                    // The old state is returned and the new one set afterwards, so the first check
                    // sees a locked PC and the second an unlocked one.
                    bool l = locked;
                    if (unlockAfterFirstCheck) locked = false;
                    return l;
                },
                .onInputDesktop = [this](std::function<void()> job) -> Status {
                    // With an error set the job is dropped without running, like a worker that
                    // refused it. Otherwise it runs at once on the test's thread, so did is
                    // complete when ask returns.
                    if (!jobError.empty()) return fail(jobError);
                    job();
                    return {};
                },
                .desk = &desk};
    }
    Msg ask(const Msg& m) { return logonDo(m, ports()); }

    FakeSecureDesk desk;
    LogCapture log;
    bool locked = true, lockFails = false, unlockAfterFirstCheck = false;
    int lockChecks = 0;
    std::string jobError;
};

struct DoCase {
    Msg req;
    std::vector<std::string> did;
};

void PrintTo(const DoCase& c, std::ostream* os) { *os << encodeMsg(c.req); }

// Joins the fixture's ports and desk with a table of requests; each row gives the actions the desk
// must have recorded, in order.
class LogonDoKinds : public LogonDo, public ::testing::WithParamInterface<DoCase> {};

TEST_P(LogonDoKinds, EachKindActsOnceAndAnswersOk) {
    Msg r = ask(GetParam().req);
    EXPECT_EQ(r.T, "ok");
    EXPECT_EQ(r.Error, "");
    EXPECT_EQ(desk.did, GetParam().did);
}

// Counts are brought into range: 0 key presses become 1, and 300 become 256, which also holds for
// the backspaces of replace, where a negative number gives none. A type request loses its leading
// spaces but keeps a tab and everything after it, while replace keeps its text whole. The last
// kind is answered with ok and does nothing on the desk.
INSTANTIATE_TEST_SUITE_P(
    Table, LogonDoKinds,
    ::testing::Values(DoCase{Msg{.T = "key", .Key = "enter", .N = 0}, {"key enter x1"}},
                      DoCase{Msg{.T = "key", .Key = "9", .N = 3}, {"key 9 x3"}},
                      DoCase{Msg{.T = "key", .Key = "backspace", .N = 300}, {"key backspace x256"}},
                      DoCase{Msg{.T = "type", .Text = " hello"}, {"type [hello] enter"}},
                      DoCase{Msg{.T = "type", .Text = "  \t12 34\n"}, {"type [\t12 34\n] enter"}},
                      DoCase{Msg{.T = "replace", .Text = " hello"}, {"type [ hello] enter"}},
                      DoCase{Msg{.T = "replace", .Text = "ab", .Del = 3}, {"key backspace x3", "type [ab] enter"}},
                      DoCase{Msg{.T = "replace", .Text = "x", .Del = 300}, {"key backspace x256", "type [x] enter"}},
                      DoCase{Msg{.T = "replace", .Text = "x", .Del = -4}, {"type [x] enter"}},
                      DoCase{Msg{.T = "tap", .N = 2, .Btn = "left", .X = 640, .Y = 360}, {"click 640,360 left 2"}},
                      DoCase{Msg{.T = "click"}, {"mouse click"}}, DoCase{Msg{.T = "mdown"}, {"mouse mdown"}},
                      DoCase{Msg{.T = "mup"}, {"mouse mup"}}, DoCase{Msg{.T = "mouse", .X = 4}, {"mouse mouse"}},
                      DoCase{Msg{.T = "scroll"}, {"mouse scroll"}}, DoCase{Msg{.T = "fx"}, {}}));

// The PC is set to unlocked on purpose: any other request would be refused, and the count of 0
// shows that the state was not even asked for.
TEST_F(LogonDo, HelloAnswersAtOnceWithoutALockCheck) {
    locked = false;
    Msg r = ask(Msg{.T = "hello"});
    EXPECT_EQ(r.T, "hello");
    EXPECT_EQ(r.V, 1);
    EXPECT_EQ(r.Text, "2.4.77");
    EXPECT_EQ(lockChecks, 0);
}

TEST_F(LogonDo, ScreenWidthAndReply) {
    // Widths from 1 to 2560 are used as they are; 0, negative ones and anything larger fall back
    // to 1400. So 2560 stays and 2561 gives 1400.
    for (auto [n, w] : std::vector<std::pair<std::int64_t, std::int64_t>>{
             {0, 1400}, {2561, 1400}, {2560, 2560}, {1, 1}, {-5, 1400}}) {
        desk.did.clear();
        Msg r = ask(Msg{.T = "screen", .N = n});
        EXPECT_EQ(desk.did, std::vector<std::string>{fmt::format("capture {}", w)});
        EXPECT_EQ(r.T, "screen");
        EXPECT_EQ(r.Png, "iVBOR");
        EXPECT_EQ(r.Dx, -1920);
        EXPECT_EQ(r.Sw, 3840);
        EXPECT_EQ(r.Sh, 1080);
    }
    desk.shotError = "capture: no screen";
    Msg r = ask(Msg{.T = "screen"});
    EXPECT_EQ(r.T, "screen");
    EXPECT_EQ(r.Error, "capture: no screen");
    // A capture that fails must not be logged as done; the error goes into the reply alone.
    EXPECT_FALSE(log.has("done: screen"));
}

// A lock query that fails is treated as a refusal with its own text. Nothing is typed unless the
// PC is known to be locked.
TEST_F(LogonDo, RefusedWhenNotLockedOrUnknown) {
    locked = false;
    Msg r = ask(Msg{.T = "type", .Text = "1234"});
    EXPECT_EQ(r.T, "type");
    EXPECT_EQ(r.Error, "the PC isn't locked");
    lockFails = true;
    r = ask(Msg{.T = "key", .Key = "enter"});
    EXPECT_EQ(r.T, "key");
    EXPECT_EQ(r.Error, "can't tell if the PC is locked");
    EXPECT_THAT(desk.did, IsEmpty());
}

// The lock is checked before the job is handed over and again inside it, since the job may have
// waited in between. The second check is the one that stops the typing here.
TEST_F(LogonDo, UnlockedBetweenTheCheckAndTheJobTypesNothing) {
    unlockAfterFirstCheck = true;
    Msg r = ask(Msg{.T = "type", .Text = "1234"});
    EXPECT_EQ(r.Error, "the PC isn't locked");
    EXPECT_EQ(lockChecks, 2);
    EXPECT_THAT(desk.did, IsEmpty());
}

// The session still counts as locked, so both lock checks pass; only the name of the desktop
// refuses the request. Without this a PIN could land in an ordinary window.
TEST_F(LogonDo, ActsOnlyOnTheWinlogonDesktop) {
    desk.desktop = "Default";
    Msg r = ask(Msg{.T = "type", .Text = "1234"});
    EXPECT_EQ(r.Error, "the PC isn't locked");
    r = ask(Msg{.T = "screen"});
    EXPECT_EQ(r.Error, "the PC isn't locked");
    EXPECT_THAT(desk.did, IsEmpty());
}

// The reply keeps the kind of the request and carries the worker's error text unchanged, so the
// other end can tell what failed.
TEST_F(LogonDo, WorkerErrorsBecomeTheReplysError) {
    jobError = "busy";
    Msg r = ask(Msg{.T = "key", .Key = "enter"});
    EXPECT_EQ(r.T, "key");
    EXPECT_EQ(r.Error, "busy");
    jobError = "timed out";
    EXPECT_EQ(ask(Msg{.T = "tap"}).Error, "timed out");
}

TEST_F(LogonDo, LogsOnlyTheKindNeverTextsOrKeys) {
    // The click writes out moves still being counted from earlier tests, and the clear then
    // removes them, so the count below starts at zero.
    ask(Msg{.T = "click"});
    log.clear();
    ask(Msg{.T = "type", .Text = "s3cretPIN"});
    ask(Msg{.T = "key", .Key = "numpad7"});
    ask(Msg{.T = "replace", .Text = "hunter2", .Del = 2});
    ask(Msg{.T = "mouse", .X = 17, .Y = 912});
    ask(Msg{.T = "click"});
    EXPECT_TRUE(log.has("done: type"));
    EXPECT_TRUE(log.has("done: key"));
    // The single move shows up only because another kind of request follows it and ends the count.
    EXPECT_TRUE(log.has("done: mouse x1"));
    EXPECT_TRUE(log.has("done: click"));
    for (const char* secret : {"s3cretPIN", "numpad7", "hunter2", "912"})
        EXPECT_FALSE(log.has(secret)) << secret;
}

TEST_F(LogonDo, PointerMovesAreLoggedAsCounts) {
    ask(Msg{.T = "click"}); // moves left over from other tests
    log.clear();
    for (int i = 0; i < 250; ++i)
        ask(Msg{.T = "mouse", .X = i, .Y = 1});
    // Of the 250 moves, 200 give two lines of 100 and the other 50 stay pending until the tap
    // below ends the count. The line after this one makes sure that nothing else was logged in
    // between.
    EXPECT_EQ(log.count("done: mouse x100"), 2);
    EXPECT_EQ(log.count("done: "), 2);
    ask(Msg{.T = "tap", .X = 5, .Y = 6});
    EXPECT_EQ(log.count("done: mouse x50"), 1);
    EXPECT_TRUE(log.has("done: tap"));
}

TEST_F(LogonDo, TypingPastTheCapIsRefusedAndNothingTyped) {
    // Each text here is at the cap of 4096 or beyond it, so the one character added in the loop
    // puts all three over. The long one goes well past the cap, the other two by exactly one.
    const std::string pin4k(maxTypedChars, '7'), mib(1u << 20, '7');
    // Code points count, not bytes: 4096 two-byte letters still pass.
    const std::string wide4k = [] {
        std::string s;
        for (std::size_t i = 0; i < maxTypedChars; ++i)
            s += "\xc3\xa9";
        return s;
    }();
    for (const char* kind : {"type", "replace"}) {
        for (const std::string* text : {&mib, &pin4k, &wide4k}) {
            desk.did.clear();
            // The whole text is refused before the first chunk; typing only the part that fits
            // could enter a wrong PIN.
            Msg r = ask(Msg{.T = kind, .Text = *text + "8"});
            EXPECT_EQ(r.T, kind);
            EXPECT_EQ(r.Error, errTooLongText);
            EXPECT_THAT(desk.did, IsEmpty());
        }
        desk.did.clear();
        EXPECT_EQ(ask(Msg{.T = kind, .Text = wide4k}).T, "ok");
        // Typing goes out in chunks of 32 letters, so 4096 letters make 128 calls. Counting bytes
        // would give twice as many.
        EXPECT_EQ(desk.did.size(), maxTypedChars / typeChunkChars);
    }
}

// A desk whose lock or desktop changes once a given chunk is typed.
struct DeskChunkCase {
    const char* name;
    bool unlock;       // else the thread ends up on another desktop
    int changeAfter;   // chunks typed before the change
};

class LogonDoChunks : public LogonDo, public ::testing::WithParamInterface<DeskChunkCase> {};

// The text of 100 letters would make four chunks: 32, 32, 32 and 4. The lock and the desktop are
// checked before each of them, so a change after chunk 1 or 2 leaves exactly that many on the desk
// and the reply says that the PC is not locked.
TEST_P(LogonDoChunks, LongTypingStopsAtTheFirstChunkAfterTheChange) {
    class Changing final : public SecureDesk {
    public:
        Changing(FakeSecureDesk& d, DeskChunkCase c) : d_(d), c_(c) {}
        void pressKey(const std::string& combo, std::int64_t n) override { d_.pressKey(combo, n); }
        void typeKeys(const std::string& text, std::string_view nl) override {
            d_.typeKeys(text, nl);
            // The change happens right after the chunk is passed on, so that chunk still counts as
            // typed and the next check is the first to see it.
            if (++typed_ == c_.changeAfter) {
                if (c_.unlock)
                    change = true;
                else
                    d_.desktop = "Default";
            }
        }
        bool clickAt(std::int64_t x, std::int64_t y, const std::string& b, std::int64_t n) override {
            return d_.clickAt(x, y, b, n);
        }
        void mouseInput(const Msg& m) override { d_.mouseInput(m); }
        Result<Msg> captureScreen(std::int64_t w) override { return d_.captureScreen(w); }
        std::string desktopName() override { return d_.desktopName(); }
        bool change = false;

    private:
        FakeSecureDesk& d_;
        DeskChunkCase c_;
        int typed_ = 0;
    };
    Changing changing(desk, GetParam());
    LogonDoPorts p = ports();
    p.desk = &changing;
    // Replaces the fixture's lock query, which knows nothing of the change. In the case with
    // another desktop it goes on saying locked, so that only the desktop's name can stop the
    // typing.
    p.sessionLocked = [&]() -> Result<bool> { return !changing.change; };
    std::string text;
    for (int i = 0; i < 100; ++i)
        text += static_cast<char>('a' + i % 26);
    Msg r = logonDo(Msg{.T = "type", .Text = text}, p);
    EXPECT_EQ(r.Error, errNotLockedText);
    ASSERT_EQ(desk.did.size(), static_cast<std::size_t>(GetParam().changeAfter));
    EXPECT_EQ(desk.did[0], "type [" + text.substr(0, typeChunkChars) + "] enter");
}

INSTANTIATE_TEST_SUITE_P(Table, LogonDoChunks,
                         ::testing::Values(DeskChunkCase{"unlocked", true, 1}, DeskChunkCase{"unlockedLater", true, 2},
                                           DeskChunkCase{"otherDesktop", false, 1}),
                         [](const auto& i) { return std::string(i.param.name); });

TEST_F(LogonDo, ChunksNeverSplitALetterOrACrLf) {
    // 31 letters, then a two-byte one on the boundary; a CR LF across the next.
    std::string text = std::string(31, 'a') + "\xc3\xa9" + std::string(31, 'b') + "\r\n" + "cc";
    // The first chunk ends at 32 letters, which are 33 bytes because the last one takes two. The
    // second reaches 32 with the carriage return and takes the line feed along, so it has 33
    // characters; split there, the pair could be typed as two line ends.
    ask(Msg{.T = "type", .Text = text});
    ASSERT_EQ(desk.did.size(), 3u);
    EXPECT_EQ(desk.did[0], "type [" + std::string(31, 'a') + "\xc3\xa9] enter");
    EXPECT_EQ(desk.did[1], "type [" + std::string(31, 'b') + "\r\n] enter");
    EXPECT_EQ(desk.did[2], "type [cc] enter");
}

// The real worker with a short done-wait, and a desk that is still busy when the request gives up.
class SlowDesk final : public SecureDesk {
public:
    void pressKey(const std::string&, std::int64_t) override {}
    void typeKeys(const std::string& text, std::string_view) override {
        std::lock_guard lk(mu);
        typed.push_back(text);
        cv.notify_all();
    }
    bool clickAt(std::int64_t, std::int64_t, const std::string&, std::int64_t) override { return true; }
    void mouseInput(const Msg&) override {}
    Result<Msg> captureScreen(std::int64_t) override { return Msg{.T = "shot"}; }
    // The job asks for the desktop's name before it types, so blocking here holds it in the middle
    // until release is called. Once released is set, later calls return at once.
    std::string desktopName() override {
        std::unique_lock lk(mu);
        if (!released) cv.wait(lk, [&] { return released; });
        return "Winlogon";
    }
    void release() {
        std::lock_guard lk(mu);
        released = true;
        cv.notify_all();
    }
    // The limit of five seconds is real time; a job that never types then fails the test instead
    // of hanging it.
    bool waitTyped(std::size_t n) {
        std::unique_lock lk(mu);
        return cv.wait_for(lk, 5s, [&] { return typed.size() >= n; });
    }
    std::mutex mu;
    std::condition_variable cv;
    bool released = false;
    std::vector<std::string> typed;
};

TEST(SecureLogonDo, AJobThatOutlivesItsRequestUsesOnlyWhatItOwns) {
    SlowDesk desk;
    SecureJobs jobs(1s, 100ms);
    // Declared after the desk and jobs, so it is destroyed first: the worker has ended before the
    // desk it types on goes away.
    Worker w(jobs);
    // The request and its ports live on the heap and go once the request gives up: a job that
    // still reached into them would be caught by the sanitizer.
    auto ports = std::make_unique<LogonDoPorts>(LogonDoPorts{
        .sessionLocked = []() -> Result<bool> { return true; },
        .onInputDesktop = [&jobs](std::function<void()> job) { return jobs.run(std::move(job)); },
        .desk = &desk});
    auto req = std::make_unique<Msg>(Msg{.T = "type", .Text = "1234"});
    // Returns after the done-wait of 100 ms, while the worker is still held in desktopName with
    // the job unfinished.
    Msg r = logonDo(*req, *ports);
    EXPECT_EQ(r.Error, "timed out");
    req.reset();
    ports.reset();
    // Only now does the job go on, after both objects are gone. It must type from its own copy of
    // the text; the desk itself still has to be alive.
    desk.release();
    ASSERT_TRUE(desk.waitTyped(1));
    EXPECT_EQ(desk.typed[0], "1234");
    // The worker goes on with the next request.
    LogonDoPorts again{.sessionLocked = []() -> Result<bool> { return true; },
                       .onInputDesktop = [&jobs](std::function<void()> job) { return jobs.run(std::move(job)); },
                       .desk = &desk};
    EXPECT_EQ(logonDo(Msg{.T = "type", .Text = "56"}, again).T, "ok");
    EXPECT_EQ(desk.typed.back(), "56");
}

// ---- The pipe: lines, caps and deadlines ----

// One end of an in-memory pipe; a read past its deadline fails the way an overlapped read does.
class PipeEnd final : public Conn {
public:
    struct Shared {
        std::mutex mu;
        std::condition_variable cv;
        // Named after the reader: toA holds bytes for the end made with true, toB those for the
        // other one.
        std::deque<char> toA, toB;
        bool closed = false;
    };
    PipeEnd(std::shared_ptr<Shared> s, bool a, Clock& clock) : s_(std::move(s)), a_(a), clock_(clock) {}

    Result<std::size_t> read(char* buf, std::size_t n) override {
        std::unique_lock lk(s_->mu);
        auto& in = a_ ? s_->toA : s_->toB;
        auto ready = [&] { return s_->closed || !in.empty(); };
        // The zero time means no deadline, so the read waits until bytes come or either end
        // closes.
        if (deadline_ == WallTime{}) {
            s_->cv.wait(lk, ready);
        } else {
            // The clock is virtual: a read waits a moment of real time, then looks at the clock.
            while (!ready()) {
                if (clock_.now() >= deadline_) return fail("pipe read: timed out");
                // Advancing the virtual clock wakes nobody on this condition variable, so the loop
                // must look again by itself every 2 ms.
                s_->cv.wait_for(lk, 2ms);
            }
        }
        // Bytes written before the close are still delivered, and the error comes only once the
        // queue is empty. So a client may write a request and close at once without losing it.
        if (in.empty()) return s_->closed ? Result<std::size_t>(fail("pipe closed")) : Result<std::size_t>(0);
        std::size_t k = std::min(n, in.size());
        std::copy_n(in.begin(), k, buf);
        in.erase(in.begin(), in.begin() + static_cast<std::ptrdiff_t>(k));
        return k;
    }
    Status write(std::string_view bytes) override {
        std::lock_guard lk(s_->mu);
        // Each planned failure is used up by one write, so a test can let the first write fail and
        // a later one succeed.
        if (s_->closed || failWrites > 0) {
            if (failWrites > 0) --failWrites;
            return fail("pipe write: broken pipe");
        }
        auto& out = a_ ? s_->toB : s_->toA;
        out.insert(out.end(), bytes.begin(), bytes.end());
        s_->cv.notify_all();
        return {};
    }
    void close() override {
        std::lock_guard lk(s_->mu);
        // Closing either end closes the pipe for both and wakes a waiting reader. closedHere is
        // set only on the end whose close was called, which lets a test tell who hung up.
        s_->closed = true;
        closedHere = true;
        s_->cv.notify_all();
    }
    std::string remoteAddr() const override { return "pipe"; }
    void setReadDeadline(WallTime t) override {
        std::lock_guard lk(s_->mu);
        deadline_ = t;
    }
    // Writes go into an unbounded queue and never wait, so a write deadline has nothing to end.
    void setWriteDeadline(WallTime) override {}

    int failWrites = 0;
    bool closedHere = false;

private:
    std::shared_ptr<Shared> s_;
    bool a_;
    Clock& clock_;
    WallTime deadline_{};
};

struct PipePair {
    explicit PipePair(Clock& clock)
        : shared(std::make_shared<PipeEnd::Shared>()), client(std::make_shared<PipeEnd>(shared, true, clock)),
          server(std::make_shared<PipeEnd>(shared, false, clock)) {}
    // Must stay ahead of client and server: members are built in the order of their declaration,
    // and both ends take a copy of this pointer.
    std::shared_ptr<PipeEnd::Shared> shared;
    std::shared_ptr<PipeEnd> client, server;
};

// Serves the server end, counting the requests it answers.
std::thread countingServer(PipePair& p, Clock& clock, int& answered) {
    // The counter is a plain int written on the server's thread, so a test may read it only after
    // joining that thread.
    return std::thread([&p, &clock, &answered] {
        serveLogonPipe(*p.server, clock, [&answered](const Msg&) {
            ++answered;
            return Msg{.T = "ok"};
        });
    });
}

TEST(SigninPipe, ServesEachRequestLineWithItsReply) {
    VirtualClock clock;
    PipePair p(clock);
    std::vector<std::string> seen;
    std::thread srv([&] {
        serveLogonPipe(*p.server, clock, [&](const Msg& m) {
            seen.push_back(m.T);
            return Msg{.T = "ok"};
        });
    });
    LogonConn conn([&]() -> Result<std::shared_ptr<Conn>> { return std::static_pointer_cast<Conn>(p.client); }, clock);
    auto r1 = conn.call(Msg{.T = "key", .Key = "enter"});
    auto r2 = conn.call(Msg{.T = "type", .Text = "12"});
    ASSERT_TRUE(r1.has_value());
    ASSERT_TRUE(r2.has_value());
    EXPECT_EQ(r1->T, "ok");
    // Dropping the connection closes the pipe, which ends the server's loop; without it the join
    // below would wait forever.
    conn.drop();
    srv.join();
    EXPECT_THAT(seen, ElementsAre("key", "type"));
}

TEST(SigninPipe, RequestOverOneMebibyteClosesTheConnection) {
    LogCapture log;
    VirtualClock clock;
    PipePair p(clock);
    int answered = 0;
    std::thread srv = countingServer(p, clock, answered);
    // The text alone is as long as the cap, so the JSON around it puts the request over the limit.
    std::string big = encodeMsg(Msg{.T = "type", .Text = std::string(maxPipeRequest, 'a')});
    ASSERT_TRUE(p.client->write(big).has_value());
    srv.join();
    EXPECT_EQ(answered, 0);
    EXPECT_TRUE(p.server->closedHere);
    EXPECT_TRUE(log.has("sign-in pipe: request too long"));
    // The contents of the refused request must not reach the log, since they may be something
    // typed at the sign-in screen.
    EXPECT_FALSE(log.has("aaaa"));
}

TEST(SigninPipe, RequestJustUnderTheCapIsServed) {
    VirtualClock clock;
    PipePair p(clock);
    std::size_t got = 0;
    std::thread srv([&] {
        serveLogonPipe(*p.server, clock, [&](const Msg& m) {
            got = m.Text.size();
            return Msg{.T = "ok"};
        });
    });
    // The 40 bytes leave room for the JSON around the text. The assertion below fails first if a
    // longer encoding should use them up.
    std::string text(maxPipeRequest - 40, 'b');
    ASSERT_LE(encodeMsg(Msg{.T = "type", .Text = text}).size(), maxPipeRequest);
    ASSERT_TRUE(p.client->write(encodeLine(Msg{.T = "type", .Text = text})).has_value());
    // The server reads the queued request to its end before it sees the close, and the close then
    // lets the join return.
    p.client->close();
    srv.join();
    EXPECT_EQ(got, text.size());
}

TEST(SigninPipe, ClientThatStopsMidRequestIsClosedAtTheDeadline) {
    LogCapture log;
    VirtualClock clock;
    PipePair p(clock);
    int answered = 0;
    std::thread srv = countingServer(p, clock, answered);
    ASSERT_TRUE(p.client->write(R"({"t":"type","text":"12)").has_value());
    // Real time for the server's thread to read the half request and set its deadline. If the
    // clock moved first, the deadline would be counted from the later time.
    std::this_thread::sleep_for(20ms);
    // After 19 seconds the connection must still be open, and after 21 in all it must be closed,
    // which puts the deadline between the two.
    clock.advance(19s);
    std::this_thread::sleep_for(20ms);
    EXPECT_FALSE(p.server->closedHere);
    clock.advance(2s);
    srv.join();
    EXPECT_TRUE(p.server->closedHere);
    EXPECT_EQ(answered, 0);
    EXPECT_TRUE(log.has("sign-in pipe: pipe read: timed out"));
}

TEST(SigninPipe, IdleClientWaitsWithoutLimitAndBadJsonEndsIt) {
    LogCapture log;
    VirtualClock clock;
    PipePair p(clock);
    std::thread srv([&] { serveLogonPipe(*p.server, clock, [&](const Msg&) { return Msg{.T = "ok"}; }); });
    // No byte of a request has arrived yet, so no deadline runs and even an hour changes nothing.
    // A deadline applies once a request has begun, as the test before this one shows.
    clock.advance(1h);
    std::this_thread::sleep_for(20ms);
    EXPECT_FALSE(p.server->closedHere);
    ASSERT_TRUE(p.client->write("{not json}\n").has_value());
    srv.join();
    EXPECT_TRUE(p.server->closedHere);
    EXPECT_TRUE(log.has("sign-in pipe: bad request"));
}

TEST(SigninClient, FailedDialQuietsForThreeSeconds) {
    VirtualClock clock;
    int dials = 0;
    LogonConn conn(
        [&]() -> Result<std::shared_ptr<Conn>> {
            ++dials;
            return fail("open pipe: file not found");
        },
        clock);
    auto r = conn.call(Msg{.T = "key"});
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(), "open pipe: file not found");
    // 2.9 seconds after the failure the call is refused without a dial and with a different text.
    // After 3.1 seconds the pause is over and the counter goes to 2.
    clock.advance(2900ms);
    r = conn.call(Msg{.T = "key"});
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(), "sign-in helper not reachable");
    EXPECT_EQ(dials, 1);
    clock.advance(200ms);
    conn.call(Msg{.T = "key"});
    EXPECT_EQ(dials, 2);
}

TEST(SigninClient, AFailedWriteRedialsOnceThenBrokenPipe) {
    VirtualClock clock;
    std::vector<std::shared_ptr<PipeEnd>> ends;
    LogonConn conn(
        [&]() -> Result<std::shared_ptr<Conn>> {
            auto s = std::make_shared<PipeEnd::Shared>();
            auto e = std::make_shared<PipeEnd>(s, true, clock);
            // Every new connection fails its first write, so the redial meets the same failure as
            // the first dial. Exactly two ends show that there is no third try, and the first of
            // them must have been closed.
            e->failWrites = 1;
            ends.push_back(e);
            return std::static_pointer_cast<Conn>(e);
        },
        clock);
    auto r = conn.call(Msg{.T = "key"});
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(), "broken pipe");
    ASSERT_EQ(ends.size(), 2u);
    EXPECT_TRUE(ends[0]->closedHere);
}

TEST(SigninClient, SilentHelperFailsTheExchangeAtTheDeadline) {
    VirtualClock clock;
    PipePair p(clock);
    LogonConn conn([&]() -> Result<std::shared_ptr<Conn>> { return std::static_pointer_cast<Conn>(p.client); }, clock);
    std::thread tick([&] {
        // The wait lets the call write its request and set its deadline before the clock jumps 21
        // seconds past it. Nobody serves the other end, so only the deadline can end the read.
        std::this_thread::sleep_for(30ms);
        clock.advance(21s);
    });
    auto r = conn.call(Msg{.T = "key"});
    tick.join();
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(), "pipe read: timed out");
    // A connection whose reply is overdue is closed, since a late answer could otherwise be taken
    // for the answer to the next request.
    EXPECT_TRUE(p.client->closedHere);
}

// ---- Routing ----

class Route : public ::testing::Test {
protected:
    RoutePorts ports() {
        return {.locked = [this] { return locked; },
                .call = [this](const Msg& m) -> Result<Msg> {
                    called.push_back(m.T);
                    // With callError set the call fails as if the helper could not be reached; a
                    // reply that itself carries an error is set through reply instead.
                    if (!callError.empty()) return fail(callError);
                    return reply;
                },
                .statusText = [](std::string_view k) { return uiText(k); }};
    }
    // The result says whether the request was dealt with: false leaves it to the caller. What the
    // route sends back to the phone is collected in toPhone.
    bool route(const Msg& m) {
        return logonRouteWith(ports(), m, [this](const Msg& r) { toPhone.push_back(r); });
    }
    LogCapture log;
    bool locked = true;
    std::string callError;
    Msg reply{.T = "ok"};
    std::vector<std::string> called;
    std::vector<Msg> toPhone;
};

TEST_F(Route, WhileLockedEveryRoutedKindGoesToTheHelper) {
    for (const char* k : {"key", "type", "replace", "mouse", "mdown", "mup", "click", "scroll", "tap"}) {
        EXPECT_TRUE(route(Msg{.T = k})) << k;
    }
    EXPECT_EQ(called.size(), 9u);
    // A plain ok from the helper is not passed on, so successful input sends nothing to the phone.
    EXPECT_THAT(toPhone, IsEmpty());
}

TEST_F(Route, UnlockedOrOtherKindsAreLeftToTheCaller) {
    locked = false;
    EXPECT_FALSE(route(Msg{.T = "type", .Text = "x"}));
    EXPECT_FALSE(route(Msg{.T = "screen"}));
    locked = true;
    // These kinds stay with the caller even while the PC is locked, and the helper is not asked at
    // all.
    EXPECT_FALSE(route(Msg{.T = "cmd", .Text = "open notepad"}));
    EXPECT_FALSE(route(Msg{.T = "preview"}));
    EXPECT_THAT(called, IsEmpty());
}

TEST_F(Route, ScreenReplyGoesToThePhoneUnchanged) {
    reply = Msg{.T = "screen", .Png = "iVBOR", .Sw = 1920, .Sh = 1080};
    EXPECT_TRUE(route(Msg{.T = "screen", .N = 800}));
    ASSERT_EQ(toPhone.size(), 1u);
    EXPECT_TRUE(toPhone[0].sameFields(reply));
}

// Input and screen part ways when the helper cannot be reached. Input returns false, so the caller
// can try its own way, while a screen request counts as handled and gets a text that tells the
// user which setting to turn on.
TEST_F(Route, HelperAbsentLeavesInputToTheCallerAndScreenGetsTheLockedText) {
    callError = "sign-in helper not reachable";
    EXPECT_FALSE(route(Msg{.T = "type", .Text = "x"}));
    EXPECT_TRUE(route(Msg{.T = "screen"}));
    ASSERT_EQ(toPhone.size(), 1u);
    EXPECT_EQ(toPhone[0].T, "screen");
    EXPECT_EQ(toPhone[0].Error, uiText("lockedscreen"));
    EXPECT_THAT(toPhone[0].Error, HasSubstr("turn on \"Sign in from the phone\""));
}

TEST_F(Route, ReplyErrorIsLoggedWithTheKindOnly) {
    reply = Msg{.T = "type", .Error = "the PC isn't locked"};
    EXPECT_FALSE(route(Msg{.T = "type", .Text = "4321"}));
    EXPECT_TRUE(log.has("sign-in helper: type: the PC isn't locked"));
    EXPECT_FALSE(log.has("4321"));
    // The phone gets the same hint as with no helper at all, not the raw "busy", which goes no
    // further than this process.
    reply = Msg{.T = "screen", .Error = "busy"};
    EXPECT_TRUE(route(Msg{.T = "screen"}));
    EXPECT_EQ(toPhone.back().Error, uiText("lockedscreen"));
}

// ---- A phone's typing while locked, from dispatch to the fake secure desktop ----

class LockedTyping : public LinkTest {
protected:
    void SetUp() override {
        LinkTest::SetUp();
        // Each port of the ordinary path leaves a note instead of acting, so takeCalls shows
        // whether a request went that way or to the helper.
        auto& d = dispatchPorts();
        d.notePhoneTyped = [this] { note("notePhoneTyped"); };
        d.tryTyped = [this](const std::string&) { note("tryTyped"); };
        d.streamKick = [this](const ClientPtr&) { note("streamKick"); };
        d.anchorFor = [this](Msg&) { note("anchorFor"); };
        d.typeQueuePush = [this](Msg m) { note("typeQueue " + m.T); };
        d.pcLocked = [this] { return locked.load(); };
        d.pressKey = [this](const std::string& k, std::int64_t) { note("pressKey " + k); };

        worker = std::thread([this] { jobs.serve({}); });
        helper = std::thread([this] {
            LogonDoPorts dp{.sessionLocked = [this]() -> Result<bool> { return locked.load(); },
                            .onInputDesktop = [this](std::function<void()> j) { return jobs.run(std::move(j)); },
                            .desk = &desk};
            // The ports are captured by value, so the handler has its own copy for as long as the
            // pipe is served.
            serveLogonPipe(*pipe.server, clock, [dp](const Msg& m) { return logonDo(m, dp); });
        });
        setLogonRoute([this](const ClientPtr& c, const Msg& m) {
            RoutePorts rp{.locked = [this] { return locked.load(); },
                          .call = [this](const Msg& x) { return conn.call(x); },
                          .statusText = [](std::string_view k) { return uiText(k); }};
            // The client pointer is copied into the reply function, which keeps the phone's
            // connection alive for the length of the call.
            return logonRouteWith(rp, m, [c](const Msg& r) { c->send(r); });
        });
    }
    // The order matters: the route goes first, so no new request uses the connection, and dropping
    // that ends the pipe's server. Only after the helper has been joined is the worker stopped,
    // because a request still being served may be waiting for a job.
    void TearDown() override {
        setLogonRoute(nullptr);
        conn.drop();
        helper.join();
        jobs.stop();
        worker.join();
        LinkTest::TearDown();
    }

    // Written by the test and read on the helper's and the worker's threads, hence atomic.
    std::atomic<bool> locked{true};
    FakeSecureDesk desk;
    SecureJobs jobs{1s, 2s};
    PipePair pipe{clock};
    LogonConn conn{[this]() -> Result<std::shared_ptr<Conn>> { return std::static_pointer_cast<Conn>(pipe.client); },
                   clock};
    // Both start at the end of SetUp's port changes and use the members above. They must be joined
    // in TearDown, as destroying a running thread object ends the program.
    std::thread worker, helper;
};

TEST_F(LockedTyping, TypeGoesToTheHelperNotTheTypingQueue) {
    auto [phone, pconn] = signedIn("Pixel", "10.0.0.5:40000");
    handleAuthed(phone, Msg{.T = "type", .Text = " 2580"});
    handleAuthed(phone, Msg{.T = "skey", .Key = "enter"});
    // Reading did needs no lock here: the route waits for the helper's reply, so the worker has
    // finished with the desk before handleAuthed returns.
    EXPECT_THAT(desk.did, ElementsAre("type [2580] enter", "key enter x1"));
    EXPECT_THAT(takeCalls(), ElementsAre("streamKick"));
    EXPECT_FALSE(log.has("2580"));

    locked = false;
    handleAuthed(phone, Msg{.T = "type", .Text = "hello"});
    // The count stays at the two actions from before: once unlocked, the same kind of request
    // takes the ordinary path and its ports are called in the order listed below.
    EXPECT_EQ(desk.did.size(), 2u);
    EXPECT_THAT(takeCalls(), ElementsAre("notePhoneTyped", "tryTyped", "streamKick", "anchorFor", "typeQueue type"));
}

} // namespace
} // namespace orv::test

namespace orv::test {
namespace {

TEST(SigninSwitch, AClickWhileASetUpRunsChangesNothing) {
    LogCapture log;
    std::atomic<bool> busy{false};
    std::mutex mu;
    std::condition_variable cv;
    bool inside = false, release = false;
    std::atomic<int> runs{0};
    // Blocks inside the set-up until release is set, so the test decides how long the switch stays
    // busy. It takes and returns the wanted state, like a set-up that succeeds.
    auto slow = [&](bool on) {
        ++runs;
        std::unique_lock lk(mu);
        inside = true;
        cv.notify_all();
        cv.wait(lk, [&] { return release; });
        return on;
    };
    std::thread first([&] { EXPECT_TRUE(logonSwitchOnce(busy, true, slow)); });
    {
        // Waits until the first call is inside its set-up, so the two clicks below surely find the
        // switch busy.
        std::unique_lock lk(mu);
        cv.wait(lk, [&] { return inside; });
    }
    // A click that is turned away returns the opposite of what it asked for: false for turning on,
    // true for turning off. Neither of them runs slow, so the count of runs stays at 1.
    EXPECT_FALSE(logonSwitchOnce(busy, true, slow)) << "the state before the click";
    EXPECT_TRUE(logonSwitchOnce(busy, false, slow));
    {
        std::lock_guard lk(mu);
        release = true;
        cv.notify_all();
    }
    first.join();
    EXPECT_EQ(runs.load(), 1);
    EXPECT_EQ(log.count("sign-in: the switch is busy with an earlier click"), 2);
    // Once it is over, the next click runs.
    EXPECT_FALSE(logonSwitchOnce(busy, false, [](bool on) { return on; }));
    EXPECT_FALSE(busy.load());
}

} // namespace
} // namespace orv::test
