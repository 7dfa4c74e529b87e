#pragma once
// Pairing and sign-in: what a connection that is not signed in may do, the QR secrets and the
// pairing link shown as a QR code.
#include "base/secret.h"
#include "core/config.h"
#include "core/seams.h"
#include "link/addrs.h"
#include "link/cert.h"
#include "ui/tray.h"
#include "ui/uithread.h"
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

constexpr auto pairRequestGap = std::chrono::seconds(5); // for the whole PC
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

// What pairing and sign-in call on the rest of the program; tests replace members.
struct PairPorts {
    std::function<void(std::string, std::function<void()>)> startTask;
    std::function<std::string()> hostname = orv::hostname;
    std::function<std::string(std::size_t)> randomHex;
    std::function<std::string()> randomCode;
    std::function<void(const std::string&, const std::string&)> showPairCode = orv::showPairCode;
    std::function<void()> closePairCode = orv::closePairCode;
    std::function<bool(const std::string&)> clearPairingIf = orv::clearPairingIf;
    std::function<void()> pushState = orv::pushState;
    std::function<void(const std::string&, const std::string&)> notePhoneAddr = orv::notePhoneAddr;
    std::function<void()> refreshStatus = orv::refreshStatus;
    std::function<std::string()> layoutLanguage = orv::layoutLanguage;
    std::function<std::string()> btAddress = orv::btAddress;
    std::function<bool()> vpnUp;
    std::function<std::string()> certFinger = [] { return orv::certFinger; };
    std::function<std::vector<std::string>()> localIPs = orv::localIPs;
    std::function<std::string()> pcID;
    std::function<bool()> pcAway = orv::pcAway;
    std::function<void(const std::function<void(Config&)>&)> withConfig;
    std::function<std::string(const std::string&, const std::string&)> phoneForToken;
    std::function<std::int64_t(const std::string&)> phoneAge;

    PairPorts();
};
PairPorts& pairPorts();

} // namespace orv
