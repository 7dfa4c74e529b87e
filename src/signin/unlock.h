#pragma once
// Fingerprint unlock: the records of the unlock pipe, shared by the sign-in service (the store and
// the pipe server), the tray application's client and its set-up and unlock flow.
#include "base/error.h"

#include <string>
#include <string_view>
#include <vector>

namespace orv {

inline constexpr std::string_view unlockPipeName = R"(\\.\pipe\OrvalescaUnlock)";

// The context label: the additional data of the password's AES-256-GCM sealing and the prefix of
// the challenge the phone signs. The phone app uses the same 20 bytes (tools/phone/README.md).
inline constexpr std::string_view ulContextLabel = "OrvalescaUnlock/v1.0";
static_assert(ulContextLabel.size() == 20);

// One request line of the tray application. Text carries the password (set-up) and K the phone's
// key (unlock): whoever holds a request wipes it once it is no longer needed.
struct ulReq {
    std::string Op;
    std::string User;
    std::string Domain;
    std::string Text;
    std::string Pub;
    std::string Sig;
    std::string K;
    std::vector<std::string> Alts;
    std::string caller; // the caller's SID, filled in by the server; never serialised

    void wipe();
};

// One reply line. K carries the phone's key after set-up.
struct ulResp {
    bool Ok = false;
    bool On = false;
    std::string Error;
    std::string Text;
    std::string K;
    std::string User;
    std::string V;

    void wipe();
};

// The tray application's client: one request per call on a connection of its own.
Result<ulResp> ulCall(const ulReq& req);

} // namespace orv
