#pragma once
// The PC's view of the phone's microphone, and the requests that ask the phone to start or
// stop listening or to switch its language. The phone owns the microphone: only its answers
// ("state", "micready") change what the PC shows.
#include "base/clock.h"
#include "base/port.h"
#include "link/addrs.h"
#include "link/cert.h"
#include "link/client.h"
#include "link/msg.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

namespace orv {

constexpr auto micWaitMax = std::chrono::seconds(3);
constexpr auto pendingToggleFor = std::chrono::seconds(20);
constexpr int statusShowMs = 4000;

extern std::atomic<bool> listening;
extern std::atomic<bool> micWaiting;
extern std::atomic<std::uint64_t> micWaitGen;

// The phone's "state" (on, lang, ready) and "micready".
void handleState(const ClientPtr& c, const Msg& m);
void micWaitStart();
void micReady(bool cue);

// Hotkeys, tray, island, bubble and page. They send, so a hook calls them from a task.
void toggleListening();
void askMic(bool on);
void setListening(bool on); // runs as a task
void switchLanguage();
// Leading characters of the phone's last "type" that were not typed.
void trimmedSpace(std::int64_t n);

// A microphone asked for while no phone was connected; replayed once by the next sign-in.
void setPendingToggle(WallTime until);
void clearPendingToggle();
// Whether a toggle was pending at now; clears it either way.
bool takePendingToggle(WallTime now);

struct ListenPorts {
    Port<void(std::string, std::function<void()>)> startTask{"listen.startTask"};
    Port<void(const std::string&, bool, int)> previewSet{"listen.previewSet"};
    Port<void(bool)> playCue{"listen.playCue"};
    Port<void(bool)> quietMedia{"listen.quietMedia"};
    Port<void()> quietMediaNow{"listen.quietMediaNow"};
    Port<std::string()> layoutLanguage{"listen.layoutLanguage"};
    Port<void(const std::string&, bool)> backToWork{"listen.backToWork"};
    Port<void()> callPhones{"listen.callPhones"};
    Port<void()> refreshStatus{"listen.refreshStatus"};
};
ListenPorts& listenPorts();

} // namespace orv
