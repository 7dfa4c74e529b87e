#pragma once
// Fingerprint unlock in the tray application: the go-between of the phone (its "ul_*" messages)
// and the sign-in service (the unlock pipe). Set-up and turn-off behind the tray item, the unlock
// attempt when the phone sends its signed answer, the asking of the phone when the user picks the
// tile, and two traces for the log. The decisions are portable and run against ports; the process's
// own ports are built in unlockflow_windows.cpp (and unlockflow_posix.cpp, where there is no service).
#include "base/clock.h"
#include "base/error.h"
#include "link/client.h"
#include "link/msg.h"
#include "signin/unlock.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace orv {

inline constexpr std::size_t ulPhoneRoom = 4;
inline constexpr auto ulPubWait = std::chrono::seconds(60);
inline constexpr auto ulStoredWait = std::chrono::seconds(120);
inline constexpr auto ulInstallWait = std::chrono::seconds(120);
inline constexpr auto ulAfterInstall = std::chrono::seconds(1);
inline constexpr auto ulPollEvery = std::chrono::milliseconds(500);
inline constexpr int ulPolls = 16;
inline constexpr auto ulAskAgainAfter = std::chrono::seconds(8);
inline constexpr auto ulWatchEvery = std::chrono::seconds(1);
inline constexpr auto ulWatchUnlocked = std::chrono::seconds(4);
inline constexpr auto ulWatchNoService = std::chrono::seconds(9);

// The phone's answers during set-up, with the phone that sent each. Room for a few: the dispatch
// hook never waits, a message that finds it full is dropped. Waiting is on the given clock, so a
// test's virtual clock ends a wait when it passes the deadline.
class UlPhone {
public:
    struct Entry {
        ClientPtr from;
        Msg msg;
    };
    explicit UlPhone(Clock& clock) : clock_(clock), sync_(std::make_shared<Sync>()) {}
    UlPhone(const UlPhone&) = delete;
    UlPhone& operator=(const UlPhone&) = delete;

    // False when it was full and the message was dropped.
    bool offer(ClientPtr from, Msg m);
    void clear();
    // The next message, waiting until the deadline passes; nothing once it has.
    std::optional<Entry> take(WallTime deadline);

private:
    struct Sync {
        std::mutex mu;
        std::condition_variable cv;
        std::deque<Entry> q;
    };
    Clock& clock_;
    std::shared_ptr<Sync> sync_;
};

// What the Windows credential prompt returned. The password is wiped by wipe() (and by nothing
// else): whoever holds one calls it on every way out.
struct WindowsPassword {
    std::string user;
    std::string domain;
    std::string password;
    bool ok = false;
    void wipe();
};

// A user name typed as "domain\user" with the domain field left empty: the part before the first
// backslash is the domain, the rest the user. Anything else is left as it is.
void splitDomainUser(std::string& user, std::string& domain);

// The name the prompt is pre-filled with: the only Microsoft-account name when there is exactly
// one, else the current user as domain\user (empty when that is unknown too).
std::string prefillName(const std::vector<std::string>& msaNames, const std::string& domainUser);

// The Microsoft-account names among the subkey names of Windows' identity list: those with an at
// sign, the first few only. The service tries each with the password, and every wrong one is a
// failed sign-in of that account: a list stuffed with names must not become a stream of them.
inline constexpr std::size_t maxMsaNames = maxAlts;
std::vector<std::string> msaNamesOf(const std::vector<std::string>& subkeys);

struct UnlockFlowPorts {
    // The sign-in service's unlock pipe: one request per call.
    std::function<Result<ulResp>(const ulReq&)> call;
    std::function<bool()> pcLocked;
    // The sign-in route for a key press on the sign-in screen; true when it took the message.
    std::function<bool(const ClientPtr&, const Msg&)> logonRoute;
    std::function<bool()> credProvRegistered;
    // The elevated set-up run: true only when it ended with exit code 0 within the wait.
    std::function<bool(const std::string&, Duration)> runElevated;
    std::function<WindowsPassword()> askWindowsPassword;
    std::function<std::vector<std::string>()> msaEmails;
    std::function<bool(const std::string&)> yesNo;
    std::function<void(const std::string&)> messageBox; // titled "Orvalesca"
    std::function<std::string(std::string_view)> tr;
    std::function<std::string(std::string_view)> statusText; // uiText
    std::function<std::string()> hostname;
    std::function<ClientPtr()> lastActive; // read under clientsMu
    std::function<void(const ClientPtr&, const Msg&)> send;
    // Sends a message that carries a key and wipes its encoded bytes afterwards.
    std::function<void(const ClientPtr&, const Msg&)> sendSecret;
    std::function<void(std::string, std::function<void()>)> startTask;
    std::function<void(Duration)> sleep;
    Clock* clock = nullptr;
};

class UnlockFlow {
public:
    explicit UnlockFlow(UnlockFlowPorts p);
    UnlockFlow(const UnlockFlow&) = delete;
    UnlockFlow& operator=(const UnlockFlow&) = delete;

    // unlockFromPhone: the link's hook for "ul_pub", "ul_stored", "ul_req" and "ul_go". Never blocks.
    // Answers are kept only from the phone a running set-up talks to.
    void fromPhone(const ClientPtr& c, const Msg& m);
    // The tray item: on or off; the result is the item's new check mark. One at a time: a second
    // switch while one is under way changes nothing (its result is !on).
    bool setEnabled(bool on);
    bool enabled();
    // Asks that phone for the fingerprint (nothing without one).
    void ask(const ClientPtr& c);
    // One unlock attempt for the phone's signed answer; the message's key is wiped.
    void go(const ClientPtr& c, Msg m);
    // The first message of the kind from the phone within the wait; its error text, or the
    // translated "no answer", otherwise. Other kinds and other phones' messages are dropped.
    Result<Msg> waitPhone(std::string_view kind, Duration wait, const ClientPtr& from);
    // The unlock-request watcher: loops while more() says so, pausing on the ports' sleep.
    void watch(const std::function<bool()>& more);
    // Its steps, for the program's watcher on the timer: the first look ("sid"); whether the
    // next look is only the cheap one (unlocked, or no tile registered); one look after the 1 s
    // pause, giving how much longer to pause before the next.
    void watchStart();
    bool watchCheap();
    Duration watchStep();
    // The after-lock trace.
    void logAfterLock();

    std::int64_t askedAt() const { return askedAt_.load(); }

private:
    bool turnOn();
    bool turnOff();
    // The tasks a phone may have running: one ask and one attempt at a time each.
    bool claim(std::set<const Client*>& running, const ClientPtr& c);
    void release(std::set<const Client*>& running, const ClientPtr& c);

    UnlockFlowPorts p_;
    UlPhone phone_;
    std::atomic<std::int64_t> askedAt_{0}; // ulAskedAt, Unix ns; 0 when never asked
    std::atomic<bool> switching_{false};   // a set-up or turn-off is under way
    std::mutex runningMu_;                 // a leaf lock
    std::set<const Client*> asking_, going_;
    const Client* settingUp_ = nullptr;    // the phone a set-up talks to
};

// ---- The process's flow (the ports of this platform) -----------------------------------------------

UnlockFlowPorts unlockFlowPorts();
UnlockFlow& unlockFlow();

void unlockFromPhone(const ClientPtr& c, const Msg& m);
bool setUnlockEnabled(bool on);
bool unlockEnabled();
void ulAsk(const ClientPtr& c);
Result<Msg> ulWaitPhone(std::string_view kind, Duration wait, const ClientPtr& from);
// The watcher on the timer thread, for the life of the process; returns at once.
void watchUnlockWanted();
void ulLogAfterLock();
// Installs unlockFromPhone as the link's unlockMsg hook.
void initUnlockHook();

// The platform's side: the credential prompt on a thread of its own, the Microsoft-account names
// Windows keeps, the name the prompt is pre-filled with, and the yes/no box.
WindowsPassword askWindowsPassword();
std::vector<std::string> msaEmails();
std::string currentAccountName();
bool yesNo(const std::string& question);

} // namespace orv
