#include "link/pair.h"

#include "base/log.h"
#include "base/random.h"
#include "base/task.h"
#include "base/utf.h"
#include "link/dispatch.h"
#include "link/listen.h"
#include "link/server.h"

#include <algorithm>
#include <map>
#include <mutex>

namespace orv {

namespace {

const std::string errWait = "Please wait a few seconds and try again";
const std::string errQR = "That QR code no longer works. Scan the one in the Orvalesca window on the PC.";
const std::string errExpired = "Pairing code expired, try again";
const std::string errWrong = "Wrong code";
const std::string errOldApp = "This is the old Pelquin app. Uninstall it and use Orvalesca.";

// The pairing gate, under pairMu. Every code that ends without pairing after a wrong guess doubles
// it: the guesser is slowed, not the phone that pairs at the first try.
std::mutex pairMu;
WallTime lastPairRequest{}; // epoch: none yet
WallTime lastCodeFailed{};  // epoch: none since the gate was last reset
Duration pairGate = pairRequestGap;
// While no code has failed, the 5 s gate is kept per address, so one peer asking again and again
// cannot keep the phones on other addresses waiting. Entries older than the gate are dropped.
std::map<std::string, WallTime> lastRequestFrom;
constexpr std::size_t requestSourcesKept = 256;

// The codes handed out and not yet ended, so a code given up after wrong guesses (replaced,
// expired, its connection gone) counts as well as one ended by its fifth wrong try. At most one
// per gate within a code's lifetime, so a few dozen at most.
struct IssuedCode {
    std::weak_ptr<Client> owner;
    WallTime expires{};
    int wrong = 0;
};
std::vector<IssuedCode> issued;

bool sameClient(const std::weak_ptr<Client>& w, const ClientPtr& c) {
    return !w.owner_before(c) && !c.owner_before(w);
}

// Under pairMu.
void codeFailedLocked(WallTime now) {
    pairGate = std::min<Duration>(pairGate * 2, pairGateMax);
    lastCodeFailed = now;
}

// Under pairMu: ends the codes whose connection went or whose time ran out.
void sweepLocked(WallTime now) {
    std::erase_if(issued, [&](const IssuedCode& i) {
        if (!i.owner.expired() && now <= i.expires) return false;
        if (i.wrong > 0) codeFailedLocked(now);
        return true;
    });
}

// Under pairMu: ends this connection's code, if it has one; failed tells whether it counts.
void endCodeLocked(const ClientPtr& c, WallTime now, bool failed) {
    std::erase_if(issued, [&](const IssuedCode& i) {
        if (!sameClient(i.owner, c)) return false;
        if (failed && i.wrong > 0) codeFailedLocked(now);
        return true;
    });
}

void resetGateLocked() {
    pairGate = pairRequestGap;
    lastCodeFailed = WallTime{};
}

struct QRUse {
    std::string secret;
    WallTime issued{};
    std::string pid;
    WallTime used{}; // epoch: not used
};

std::mutex qrMu;
std::string qrSecret;
WallTime qrIssued{};
std::vector<QRUse> qrRecent; // oldest first

// Under qrMu.
void mintQR(WallTime now) {
    qrSecret = pairPorts().randomHex(16);
    qrIssued = now;
}

// Under qrMu.
void rememberQR(QRUse u) {
    qrRecent.push_back(std::move(u));
    if (qrRecent.size() > qrKeep) qrRecent.erase(qrRecent.begin(), qrRecent.end() - qrKeep);
}

bool acceptPairRequest(const ClientPtr& c, WallTime now) {
    std::lock_guard lk(pairMu);
    sweepLocked(now);
    std::erase_if(lastRequestFrom, [&](const auto& e) { return now - e.second >= pairGate; });
    std::string source = sourceOf(c->conn->remoteAddr());
    if (pairGate > pairRequestGap) {
        // A code was guessed at: the slower gate holds for the whole PC, so more addresses buy a
        // guesser nothing.
        WallTime from = std::max(lastPairRequest, lastCodeFailed);
        if (from != WallTime{} && now - from < pairGate) return false;
    } else if (lastRequestFrom.contains(source)) {
        return false;
    }
    if (lastRequestFrom.size() >= requestSourcesKept)
        lastRequestFrom.erase(std::min_element(lastRequestFrom.begin(), lastRequestFrom.end(),
                                               [](const auto& a, const auto& b) { return a.second < b.second; }));
    lastRequestFrom[source] = now;
    lastPairRequest = now;
    // The new code replaces this connection's earlier one, which counts if it was guessed at.
    endCodeLocked(c, now, true);
    issued.push_back(IssuedCode{.owner = c, .expires = now + pairCodeFor});
    return true;
}

// A wrong try against this connection's code; ended tells whether it was the last one allowed.
void wrongGuess(const ClientPtr& c, WallTime now, bool ended) {
    std::lock_guard lk(pairMu);
    for (auto& i : issued)
        if (sameClient(i.owner, c)) i.wrong++;
    if (ended) endCodeLocked(c, now, true);
}

void pairedOK(const ClientPtr& c, WallTime now) {
    std::lock_guard lk(pairMu);
    endCodeLocked(c, now, false);
    resetGateLocked();
}

void sendError(const ClientPtr& c, const std::string& text) { c->send(Msg{.T = "error", .Error = text}); }

void pairRequest(const ClientPtr& c, const Msg& m) {
    auto& p = pairPorts();
    std::string device = cleanDeviceName(m.Device);
    logf("pairing request from {} ({})", phoneText(device), c->conn->remoteAddr());
    WallTime now = linkClock().now();
    if (!acceptPairRequest(c, now)) {
        sendError(c, errWait);
        return;
    }
    c->device = device;
    c->pairCode = p.randomCode();
    c->pairExpires = now + pairCodeFor;
    c->pairAttempts = 0;
    std::string code = c->pairCode;
    p.startTask("pair code", [device, code] { pairPorts().showPairCode(device, code); });
    linkClock().afterFunc(pairCodeFor, [code] {
        auto& pp = pairPorts();
        if (pp.clearPairingIf(code)) pp.pushState();
    });
    c->send(Msg{.T = "pair_code_shown", .Name = p.hostname()});
}

void pairSucceeded(const ClientPtr& c, const std::string& pid) {
    auto& p = pairPorts();
    std::string token = p.randomHex(24);
    c->token = token;
    c->pid = pid;
    std::string device = c->device;
    pairedOK(c, linkClock().now());
    p.withConfig([&](Config& cfg) { cfg.Phones = withPairedPhone(std::move(cfg.Phones), device, token, pid); });
    p.closePairCode();
    c->send(Msg{.T = "paired", .Token = token, .Name = p.hostname()});
    markAuthed(c);
}

void pairByQR(const ClientPtr& c, const Msg& m) {
    QRVerdict v = consumeQRSecret(m.Secret, m.Pid);
    if (!v.ok) {
        logf("QR pairing from {} refused: {}", c->conn->remoteAddr(), v.reason);
        sendError(c, errQR);
        return;
    }
    std::string device = cleanDeviceName(m.Device);
    c->device = device.empty() ? "Phone" : device;
    pairSucceeded(c, m.Pid);
}

void pairByCode(const ClientPtr& c, const Msg& m) {
    if (c->pairCode.empty() || linkClock().now() > c->pairExpires) {
        sendError(c, errExpired);
        return;
    }
    c->pairAttempts++;
    if (sameSecret(m.Code, c->pairCode)) {
        c->pairCode.clear();
        pairSucceeded(c, m.Pid);
        return;
    }
    logf("pairing from {}: wrong code (attempt {})", c->conn->remoteAddr(), c->pairAttempts);
    bool ended = c->pairAttempts > pairWrongMax;
    if (ended) c->pairCode.clear();
    wrongGuess(c, linkClock().now(), ended);
    sendError(c, errWrong);
}

void hello(const ClientPtr& c, const Msg& m) {
    auto& p = pairPorts();
    std::string name = p.phoneForToken(m.Token, m.Pid);
    if (name.empty()) {
        c->send(Msg{.T = "unauthorized"});
        return;
    }
    if (m.Pid.empty()) {
        logf("refused the old Pelquin app from {}: uninstall it and use Orvalesca", c->conn->remoteAddr());
        sendError(c, errOldApp);
        c->send(Msg{.T = "unauthorized"});
        return;
    }
    c->token = m.Token;
    c->pid = m.Pid;
    if (m.V > 0) c->proto.store(m.V);
    std::string device = cleanDeviceName(m.Device);
    c->device = device.empty() ? name : device;
    std::string wake = trimSpace(m.Wake);
    if (!wake.empty()) {
        std::lock_guard lk(clientsMu);
        c->wake = wake;
    }
    markAuthed(c);
}

// Appends the byte as the two upper-case hexadecimal digits of a query escape.
void appendPercent(std::string& out, unsigned char b) {
    static constexpr char hex[] = "0123456789ABCDEF";
    out += '%';
    out += hex[b >> 4];
    out += hex[b & 15];
}

} // namespace

namespace {
// Built before main and never destroyed: detached tasks may still call a port at exit.
PairPorts& pairSlots = *new PairPorts;
} // namespace

PairPorts& pairPorts() { return pairSlots; }

void handleUnauthed(const ClientPtr& c, const Msg& m) {
    if (m.T == "ping") {
        c->send(Msg{.T = "pong"});
    } else if (m.T == "pair_request") {
        pairRequest(c, m);
    } else if (m.T == "pair") {
        if (!m.Secret.empty())
            pairByQR(c, m);
        else
            pairByCode(c, m);
    } else if (m.T == "hello") {
        hello(c, m);
    }
}

void markAuthed(const ClientPtr& c) {
    auto& p = pairPorts();
    if (!enterSignedIn(*c)) return; // evicted from the waiting room meanwhile: its connection is closing
    {
        std::lock_guard lk(clientsMu);
        if (std::find(clients.begin(), clients.end(), c) == clients.end()) clients.push_back(c);
        lastActive = c;
    }
    c->send(Msg{.T = "welcome",
                .Name = p.hostname(),
                .Paused = paused.load(),
                .V = protocolVersion,
                .Bt = p.btAddress(),
                .Age = p.phoneAge(c->pid)});
    if (p.pcAway()) c->send(Msg{.T = "away", .On = true});
    logf("phone connected: {} ({}) protocol {}", phoneText(c->device), c->conn->remoteAddr(), c->proto.load());
    p.notePhoneAddr(c->token, c->conn->remoteAddr());
    p.refreshStatus();
    if (takePendingToggle(linkClock().now())) c->send(Msg{.T = "toggle", .Lang = p.layoutLanguage()});
}

std::string currentQRSecret() {
    WallTime now = linkClock().now();
    std::lock_guard lk(qrMu);
    if (qrSecret.empty() || now - qrIssued > qrSecretTTL) {
        if (!qrSecret.empty()) rememberQR(QRUse{.secret = qrSecret, .issued = qrIssued});
        mintQR(now);
    }
    return qrSecret;
}

void rotateQRSecret() {
    WallTime now = linkClock().now();
    std::lock_guard lk(qrMu);
    std::erase_if(qrRecent, [](const QRUse& u) { return u.used == WallTime{}; });
    mintQR(now);
}

QRVerdict consumeQRSecret(const std::string& s, const std::string& pid) {
    WallTime now = linkClock().now();
    std::lock_guard lk(qrMu);
    if (s.empty()) return {false, "no code"};
    if (!qrSecret.empty() && sameSecret(s, qrSecret)) {
        if (now - qrIssued > qrAcceptFor) return {false, "the code on screen is " + roundedAge(now - qrIssued) + " old"};
        rememberQR(QRUse{.secret = qrSecret, .issued = qrIssued, .pid = pid, .used = now});
        mintQR(now);
        return {true, {}};
    }
    // Every entry is compared, so the time taken does not tell which one matched.
    QRUse* hit = nullptr;
    for (auto& u : qrRecent)
        if (sameSecret(s, u.secret) && !hit) hit = &u;
    if (!hit) return {false, "the code isn't one this PC showed since it started"};
    if (hit->used == WallTime{}) {
        if (now - hit->issued <= qrAcceptFor) {
            hit->pid = pid;
            hit->used = now;
            return {true, {}};
        }
        return {false, "the code was shown " + roundedAge(now - hit->issued) + " ago"};
    }
    if (!pid.empty() && pid == hit->pid && now - hit->used <= qrRetryFor) return {true, {}};
    return {false, "the code was already used"};
}

std::string qrPayload() {
    auto& p = pairPorts();
    std::vector<std::pair<std::string, std::string>> fields;
    std::string bt = p.btAddress();
    if (!bt.empty()) fields.emplace_back("b", bt);
    fields.emplace_back("fp", p.certFinger());
    std::string hosts;
    for (const auto& ip : p.localIPs()) hosts += (hosts.empty() ? "" : ",") + ip;
    fields.emplace_back("h", hosts);
    fields.emplace_back("i", p.pcID());
    fields.emplace_back("n", p.hostname());
    fields.emplace_back("p", std::to_string(tcpPort));
    fields.emplace_back("s", currentQRSecret());
    if (p.vpnUp()) fields.emplace_back("v", "1");
    std::string out = "https://" + std::string(pairingSiteHost) + "/pair#";
    for (std::size_t i = 0; i < fields.size(); i++) {
        if (i) out += '&';
        out += queryEscape(fields[i].first) + "=" + queryEscape(fields[i].second);
    }
    return out;
}

void resetPairGate() {
    std::lock_guard lk(pairMu);
    resetGateLocked();
}

Duration pairGateNow() {
    std::lock_guard lk(pairMu);
    return pairGate;
}

void setPairGate(Duration d) {
    std::lock_guard lk(pairMu);
    pairGate = d;
}

void resetPairing() {
    {
        std::lock_guard lk(pairMu);
        lastPairRequest = WallTime{};
        lastRequestFrom.clear();
        resetGateLocked();
        issued.clear();
    }
    std::lock_guard lk(qrMu);
    qrSecret.clear();
    qrIssued = WallTime{};
    qrRecent.clear();
}

std::vector<PairedPhone> withPairedPhone(std::vector<PairedPhone> phones, const std::string& device,
                                         const std::string& token, const std::string& pid) {
    std::erase_if(phones, [&](const PairedPhone& e) {
        if (!pid.empty() && e.ID == pid) return true;
        return e.ID.empty() && e.Name == device;
    });
    phones.push_back(PairedPhone{.Name = device, .Token = token, .ID = pid});
    return phones;
}

std::string cleanDeviceName(std::string_view name) {
    std::string out;
    std::size_t kept = 0;
    for (std::size_t i = 0; i < name.size() && kept < deviceNameMax;) {
        char32_t r = decodeRune(name, i);
        bool control = r < 0x20 || (r >= 0x7F && r < 0xA0);
        // Marks that reorder or hide the text around them, and line and paragraph separators.
        bool format = (r >= 0x200B && r <= 0x200F) || (r >= 0x2028 && r <= 0x202E) || (r >= 0x2060 && r <= 0x2069) ||
                      r == 0xFEFF;
        if (control || format) continue;
        appendRune(out, r);
        kept++;
    }
    return out;
}

std::string trimSpace(std::string_view s) {
    auto space = [](char32_t r) {
        return r == ' ' || (r >= 0x09 && r <= 0x0D) || r == 0x85 || r == 0xA0 || r == 0x1680 ||
               (r >= 0x2000 && r <= 0x200A) || r == 0x2028 || r == 0x2029 || r == 0x202F || r == 0x205F ||
               r == 0x3000;
    };
    std::size_t first = std::string_view::npos, lastEnd = 0;
    for (std::size_t i = 0; i < s.size();) {
        std::size_t start = i;
        if (space(decodeRune(s, i))) continue;
        if (first == std::string_view::npos) first = start;
        lastEnd = i;
    }
    if (first == std::string_view::npos) return {};
    return std::string(s.substr(first, lastEnd - first));
}

std::string roundedAge(Duration d) {
    using namespace std::chrono;
    if (d < Duration::zero()) d = Duration::zero();
    std::int64_t mins = duration_cast<minutes>(d + seconds(30)).count();
    if (mins == 0) return "0s";
    std::int64_t h = mins / 60, m = mins % 60;
    return (h ? std::to_string(h) + "h" : std::string()) + std::to_string(m) + "m0s";
}

std::string queryEscape(std::string_view s) {
    std::string out;
    for (char ch : s) {
        auto b = static_cast<unsigned char>(ch);
        if ((b >= 'A' && b <= 'Z') || (b >= 'a' && b <= 'z') || (b >= '0' && b <= '9') || b == '-' || b == '_' ||
            b == '.' || b == '~')
            out += ch;
        else if (b == ' ')
            out += '+';
        else
            appendPercent(out, b);
    }
    return out;
}

} // namespace orv
