#pragma once
// Pairing and sign-in: what a connection that is not signed in may do, the QR secrets and the
// pairing link shown as a QR code.
#include "base/secret.h"
#include "core/config.h"
#include "base/port.h"
#include "link/addrs.h"
#include "link/cert.h"
#include "link/client.h"
#include "link/msg.h"

#include <chrono>
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace orv {

// The gate between accepted "pair_request"s: 5 s per remote address, so a peer that asks again and
// again keeps no other phone waiting. Every code that ends without pairing after a wrong guess (its
// fifth wrong try, or replaced, expired or its connection gone after one) doubles it, at most 10
// minutes, and the doubled gate holds for the whole PC, measured from the later of the last
// accepted request and the last failed code. A pairing, or the user opening pairing on the PC,
// puts it back to 5 s. Refused requests get "Please wait" and change nothing.
constexpr auto pairRequestGap = std::chrono::seconds(5);
constexpr auto pairGateMax = std::chrono::minutes(10);
constexpr auto pairCodeFor = std::chrono::seconds(120);
constexpr int pairWrongMax = 4; // the try after this many wrong ones ends the code
constexpr auto qrSecretTTL = std::chrono::seconds(600);
constexpr auto qrAcceptFor = std::chrono::minutes(30);
constexpr auto qrRetryFor = std::chrono::minutes(5);
constexpr std::size_t qrKeep = 8;
// A name from a phone that has not signed in is shown on the PC and written to the log.
constexpr std::size_t deviceNameMax = 64;

// The product web site, where the pairing link points.
inline constexpr std::string_view pairingSiteHost = "orvalesca.app";

// Serves one message of a connection that has not signed in; other kinds are ignored.
void handleUnauthed(const ClientPtr& c, const Msg& m);
// Completes a sign-in: registers and greets the phone.
void markAuthed(const ClientPtr& c);

std::string currentQRSecret();
// The page's "newqr": every code shown so far stops working, except a used one's retry.
void rotateQRSecret();
struct QRVerdict {
    bool ok = false;
    std::string reason; // for the log only
};
QRVerdict consumeQRSecret(const std::string& secret, const std::string& pid);

// The pairing link: https://<site>/pair#<form>.
std::string qrPayload();

// The user opened pairing from the tray or the page: the gate is back to 5 s.
void resetPairGate();
// The gate as it stands (the status and tests).
Duration pairGateNow();
// Tests: the gate as if codes had been guessed at.
void setPairGate(Duration d);

// Forgets the rate limit and every QR secret (a fresh process, for tests and the fuzzer).
void resetPairing();

// Pure pieces, exposed for tests.

// The paired phones after pairing device (install id pid): the entries of that install, and
// those without id of the same name, give way; the new one goes last.
std::vector<PairedPhone> withPairedPhone(std::vector<PairedPhone> phones, const std::string& device,
                                         const std::string& token, const std::string& pid);
// A phone-supplied name made safe to show and log: control and direction-override characters
// removed, at most deviceNameMax characters.
std::string cleanDeviceName(std::string_view name);
// Leading and trailing white space (ASCII and Unicode) removed.
std::string trimSpace(std::string_view s);
// A duration rounded to whole minutes, as 1h5m0s, 45m0s or 0s.
std::string roundedAge(Duration d);
// Query-string escaping: a blank as "+", other bytes outside [A-Za-z0-9-_.~] as %XX.
std::string queryEscape(std::string_view s);

// What pairing and sign-in call on the rest of the program; the composition root fills every
// member, tests replace them.
struct PairPorts {
    Port<void(std::string, std::function<void()>)> startTask{"pair.startTask"};
    Port<std::string()> hostname{"pair.hostname"};
    Port<std::string(std::size_t)> randomHex{"pair.randomHex"};
    Port<std::string()> randomCode{"pair.randomCode"};
    Port<void(const std::string&, const std::string&)> showPairCode{"pair.showPairCode"};
    Port<void()> closePairCode{"pair.closePairCode"};
    Port<bool(const std::string&)> clearPairingIf{"pair.clearPairingIf"};
    Port<void()> pushState{"pair.pushState"};
    Port<void(const std::string&, const std::string&)> notePhoneAddr{"pair.notePhoneAddr"};
    Port<void()> refreshStatus{"pair.refreshStatus"};
    Port<std::string()> layoutLanguage{"pair.layoutLanguage"};
    Port<std::string()> btAddress{"pair.btAddress"};
    Port<bool()> vpnUp{"pair.vpnUp"};
    Port<std::string()> certFinger{"pair.certFinger"};
    Port<std::vector<std::string>()> localIPs{"pair.localIPs"};
    Port<std::string()> pcID{"pair.pcID"};
    Port<bool()> pcAway{"pair.pcAway"};
    Port<void(const std::function<void(Config&)>&)> withConfig{"pair.withConfig"};
    Port<std::string(const std::string&, const std::string&)> phoneForToken{"pair.phoneForToken"};
    Port<std::int64_t(const std::string&)> phoneAge{"pair.phoneAge"};
};
PairPorts& pairPorts();

} // namespace orv
