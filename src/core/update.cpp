/*
 * Keeps the program current: it fetches a JSON feed from the product site, compares versions, and
 * on request downloads, checks and starts the installer. Control enters through updateLoop, whose
 * timer alternates between armLoop and loopTick, or through updateAction for commands given by
 * name. The feed and the installer both travel through updateGet, which holds each address to
 * updateAddress and puts the whole exchange under one deadline. Results land in upd under updMu,
 * and updateState reads them back for display. The ports have to be filled before updateLoop or
 * updateAction is called.
 */
#include "core/update.h"

#include "base/file.h"
#include "base/log.h"
#include "base/utf.h"
#include "base/quoted.h"
#include "core/config.h"

#include <fmt/format.h>
#include <mbedtls/sha256.h>
#include <nlohmann/json.hpp>

#include <array>
#include <cstdlib>
#include <fstream>
#include <mutex>

namespace orv {

// Ties the watchdog timer to whichever request is current, since a redirect replaces the request
// while the timer runs on. Both set and expire take mu, so whichever comes second sees what the
// other did and the request is cancelled in either order.
struct UpdateResponse::Watch {
    std::mutex mu;
    std::shared_ptr<UpdateRequest> cur;
    bool expired = false;

    void set(const std::shared_ptr<UpdateRequest>& r) {
        std::lock_guard lk(mu);
        cur = r;
        // Time may run out between two hops, when expire could reach only the previous request.
        // The new one is then cancelled here, before updateGet calls send on it.
        if (expired && cur) cur->cancel();
    }
    void expire() {
        std::shared_ptr<UpdateRequest> r;
        {
            std::lock_guard lk(mu);
            expired = true;
            r = cur;
        }
        // Called after mu is released; the local shared_ptr keeps the request alive even if set
        // replaces cur in the meantime.
        if (r) r->cancel();
    }
    bool isExpired() {
        std::lock_guard lk(mu);
        return expired;
    }
};

namespace {

const std::string programVersion = ORV_VERSION;

// No lock covers the clock pointer or dirOverride, so change them only while no timer, check or
// download is running.
Clock* updClock = &systemClock();
std::optional<std::filesystem::path> dirOverride;

// The update lock guards upd; cfgMu may be taken while it is held, never the other way round.
std::mutex updMu;
// What the page shows about updates, written by checks and downloads that may run at the same
// time. Hold updMu for each access.
struct UpdState {
    std::optional<updateInfo> avail;
    // Empty when nothing is offered, otherwise "available", "downloading", "error" or "started".
    // checkForUpdate sets the first two of these five values, startUpdate and its task the rest.
    std::string state;
    std::int64_t pct = 0;
    std::string err;
    // For display only: updateAction sets it before the check's task has begun. The flag that
    // keeps two checks apart is running.
    bool checking = false;
    bool running = false;
    std::string line;
};
UpdState upd;

std::mutex loopMu;
std::shared_ptr<Timer> loopTimer;
// Number of the current loop. resetUpdateForTests raises it, and armLoop then ignores callers that
// still carry the old number.
std::uint64_t loopGen = 0;

// Changes ASCII letters only, independent of the locale, which is enough for schemes, host names
// and hex digits.
std::string lower(std::string_view s) {
    std::string out(s);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

std::string hhmm(WallTime t) {
    LocalTime lt = localTime(t);
    return fmt::format("{:02}:{:02}", lt.hour, lt.minute);
}

std::string siteAddress() {
    return "https://" + std::string(productSite);
}

bool isRedirect(int status) {
    return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// The high half of each byte comes first, so 0xAF gives "af". The digits are lower-case because
// downloadUpdate compares the text directly with the hash that parseUpdateInfo lowered.
std::string toHex(const unsigned char* d, std::size_t n) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(n * 2);
    for (std::size_t i = 0; i < n; ++i) {
        out += digits[d[i] >> 4];
        out += digits[d[i] & 15];
    }
    return out;
}

// Owns one mbedtls context from init to free. Copying is disabled because a bytewise copy of the
// context would be freed twice.
class Sha256 {
public:
    Sha256() {
        mbedtls_sha256_init(&ctx_);
        // The 0 selects SHA-256; 1 would select SHA-224.
        mbedtls_sha256_starts(&ctx_, 0);
    }
    ~Sha256() { mbedtls_sha256_free(&ctx_); }
    Sha256(const Sha256&) = delete;
    Sha256& operator=(const Sha256&) = delete;
    void update(const char* p, std::size_t n) {
        mbedtls_sha256_update(&ctx_, reinterpret_cast<const unsigned char*>(p), n);
    }
    // Finishes the hash, so call it once, after the last update.
    std::string hex() {
        unsigned char out[32];
        mbedtls_sha256_finish(&ctx_, out);
        return toHex(out, sizeof out);
    }

private:
    mbedtls_sha256_context ctx_;
};

// Call it with updMu released: updateState takes that lock, and a port that read the state
// straight away would block on it.
void pushPage() {
    updatePorts().pushState();
}

} // namespace

std::string siteHost() {
    return std::string(productSite);
}

UpdatePorts& updatePorts() {
    static UpdatePorts p;
    return p;
}

std::optional<UpdateAddress> updateAddress(std::string_view url) {
    for (char c : url) {
        auto u = static_cast<unsigned char>(c);
        // Refuses control characters, spaces and anything outside ASCII before the address is
        // split, so no line break can reach the request's host or target.
        if (u <= 0x20 || u >= 0x7f || c == '\\') return std::nullopt;
    }
    auto sep = url.find("://");
    if (sep == std::string_view::npos || lower(url.substr(0, sep)) != "https") return std::nullopt;
    std::string_view rest = url.substr(sep + 3);
    std::size_t end = rest.find_first_of("/?#");
    std::string_view authority = rest.substr(0, end);
    if (authority.empty()) return std::nullopt;
    for (char c : authority) {
        bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.';
        if (!ok) return std::nullopt; // user info, a port, an escape, brackets
    }
    std::string host = lower(authority);
    // The whole host is compared, not its ending, so a longer name that merely ends in the site's
    // name is refused.
    if (host != productSite && host != "www." + std::string(productSite)) return std::nullopt;
    std::string_view tail = end == std::string_view::npos ? std::string_view() : rest.substr(end);
    // A fragment is not sent to a server, so it is cut off. With the slash added below, a tail of
    // "?v=1#top" becomes the target "/?v=1".
    if (auto hash = tail.find('#'); hash != std::string_view::npos) tail = tail.substr(0, hash);
    std::string target(tail);
    if (target.empty() || target.front() != '/') target.insert(0, "/");
    return UpdateAddress{std::move(host), std::move(target)};
}

bool updateHostOK(std::string_view url) {
    return updateAddress(url).has_value();
}

std::optional<std::vector<int>> splitVersion(std::string_view v) {
    std::vector<int> parts;
    while (true) {
        auto dot = v.find('.');
        std::string_view p = trimAscii(v.substr(0, dot));
        // Five digits at most keep n within 99999, so the int can't overflow. An empty piece, as
        // in "1..2" or "1.", makes the whole version invalid.
        if (p.empty() || p.size() > 5) return std::nullopt;
        int n = 0;
        for (char c : p) {
            if (c < '0' || c > '9') return std::nullopt;
            n = n * 10 + (c - '0');
        }
        parts.push_back(n);
        if (parts.size() > 4) return std::nullopt;
        if (dot == std::string_view::npos) break;
        v = v.substr(dot + 1);
    }
    if (parts.size() < 2) return std::nullopt;
    return parts;
}

// Compares number by number, with missing places counted as 0: "1.10" is newer than "1.9", while
// "1.2" and "1.2.0" are equal. If either side can't be parsed the answer is false, so a malformed
// version is not offered.
bool newerVersion(std::string_view a, std::string_view b) {
    auto pa = splitVersion(a), pb = splitVersion(b);
    if (!pa || !pb) return false;
    std::size_t n = std::max(pa->size(), pb->size());
    for (std::size_t i = 0; i < n; ++i) {
        int x = i < pa->size() ? (*pa)[i] : 0;
        int y = i < pb->size() ? (*pb)[i] : 0;
        if (x != y) return x > y;
    }
    return false;
}

// Turns the feed into a checked updateInfo or an error. Version, url and sha256 are in effect
// required, because the empty default of a missing or null key fails the checks below; notes and
// size may be left out.
Result<updateInfo> parseUpdateInfo(std::string_view bytes) {
    auto bad = [](std::string what) { return fail("version file: " + what); };
    // The false turns exceptions off: bad input gives a discarded value, tested on the next line.
    nlohmann::json j = nlohmann::json::parse(bytes, nullptr, false);
    if (j.is_discarded()) return bad("the feed is not valid JSON");
    if (!j.is_object()) return bad("the feed is not a JSON object");
    updateInfo u;
    for (auto [key, field] : {std::pair<const char*, std::string*>{"version", &u.Version},
                              {"url", &u.URL},
                              {"sha256", &u.Sha256},
                              {"notes", &u.Notes}}) {
        auto it = j.find(key);
        if (it == j.end() || it->is_null()) continue;
        if (!it->is_string()) return bad(fmt::format("{} is not a string", key));
        *field = it->get<std::string>();
    }
    if (auto it = j.find("size"); it != j.end() && !it->is_null()) {
        // The library counts unsigned values as integers too, so this branch takes the signed ones
        // and the next takes unsigned ones that fit in 64 signed bits. A negative size passes here
        // and is refused by the range check below.
        if (it->is_number_integer() && !it->is_number_unsigned())
            u.Size = it->get<std::int64_t>();
        else if (it->is_number_unsigned() && it->get<std::uint64_t>() <= std::uint64_t(INT64_MAX))
            u.Size = static_cast<std::int64_t>(it->get<std::uint64_t>());
        else
            return bad("size is not a 64-bit integer");
    }
    if (!splitVersion(u.Version)) return bad("bad version " + orv::quoted(std::string_view(u.Version)));
    if (!updateHostOK(u.URL))
        return bad("installer must be on " + siteAddress() + " (" + orv::quoted(std::string_view(u.URL)) + ")");
    u.Sha256 = lower(trimAscii(u.Sha256));
    if (u.Sha256.size() != 64 || u.Sha256.find_first_not_of("0123456789abcdef") != std::string::npos)
        return bad("bad sha256");
    // A size of 0 is accepted and means unknown; downloadUpdate then skips its comparisons with
    // Size.
    if (u.Size < 0 || u.Size > updateMaxSize) return bad("bad size");
    // The limit counts bytes, not characters, so utf8Cut chooses the length to keep. Long notes
    // are shortened rather than failing the feed.
    if (u.Notes.size() > updateNotesLimit) u.Notes.resize(utf8Cut(u.Notes, updateNotesLimit));
    return u;
}

UpdateResponse::UpdateResponse(std::shared_ptr<UpdateRequest> req, std::shared_ptr<Watch> watch,
                               std::shared_ptr<Timer> watchdog)
    : req_(std::move(req)), watch_(std::move(watch)), watchdog_(std::move(watchdog)) {}

// Ends the deadline. Until the response is dropped the watchdog keeps running, so callers drop it
// once the body is read.
UpdateResponse::~UpdateResponse() {
    if (watchdog_) watchdog_->stop();
}

Result<std::size_t> UpdateResponse::read(char* buf, std::size_t n) {
    auto r = req_->read(buf, n);
    // A cancelled read reports only a transport error; the expired flag tells that the deadline
    // was the cause. A read that succeeded is passed on even if time has run out since.
    if (!r && watch_->isExpired()) return fail("the request took longer than 600 s");
    return r;
}

// Sends requests in a loop until one answers 200, then hands that request and the running watchdog
// to the UpdateResponse. The error paths inside the loop stop the watchdog themselves, since no
// response exists yet to do it.
Result<std::unique_ptr<UpdateResponse>> updateGet(const std::string& url) {
    auto addr = updateAddress(url);
    if (!addr) return fail("redirect away from " + siteHost());
    const UpdateHeaders headers = {{"User-Agent", "Orvalesca/" + programVersion + " (Windows; update check)"},
                                   {"Cache-Control", "no-cache"}};
    auto watch = std::make_shared<UpdateResponse::Watch>();
    // The whole exchange, redirects and body included, has one deadline; the timer owns what it
    // touches, so it may fire after this call has returned.
    std::shared_ptr<Timer> watchdog = updClock->afterFunc(updateRequestLimit, [watch] { watch->expire(); });
    std::string current = url;
    for (int made = 1;; ++made) {
        std::shared_ptr<UpdateRequest> req = updatePorts().openRequest(addr->host, addr->target, headers);
        if (!req) {
            watchdog->stop();
            return fail(current + ": the request could not be made");
        }
        watch->set(req);
        if (auto st = req->send(); !st) {
            // Read before the timer is stopped, to tell a send cancelled by the deadline from one
            // that failed by itself.
            bool late = watch->isExpired();
            watchdog->stop();
            if (late) return fail(current + ": the request took longer than 600 s");
            return fail(wrap(current, st.error()));
        }
        int status = req->status();
        if (status == 200) return std::make_unique<UpdateResponse>(std::move(req), watch, watchdog);
        if (!isRedirect(status)) {
            watchdog->stop();
            return fail(fmt::format("{}: HTTP {}", current, status));
        }
        std::string loc = req->location();
        // A path-only location stays on the host that sent it. One starting with "//" names
        // another host and gets no prefix, so updateAddress refuses it for want of the https
        // scheme.
        if (loc.starts_with("/") && !loc.starts_with("//")) loc = "https://" + addr->host + loc;
        auto next = updateAddress(loc);
        // The count includes the first request: with a limit of 5, four redirects are followed and
        // a fifth ends in this error. The new address has to pass the same host rule as the first.
        if (made >= updateMaxRequests || !next) {
            watchdog->stop();
            return fail("redirect away from " + siteHost());
        }
        addr = std::move(next);
        current = loc;
    }
}

Result<updateInfo> fetchUpdateInfo() {
    auto resp = updateGet(siteAddress() + "/download/version.json?v=" + programVersion);
    if (!resp) return fail(resp.error());
    std::string body;
    std::array<char, 16384> buf;
    // Never holds more than updateFeedLimit bytes: each read asks for no more than the room left,
    // and a longer feed is cut there before parsing.
    while (body.size() < updateFeedLimit) {
        auto n = (*resp)->read(buf.data(), std::min(buf.size(), updateFeedLimit - body.size()));
        if (!n) return fail(n.error());
        if (*n == 0) break;
        body.append(buf.data(), *n);
    }
    // Destroys the response, which stops its watchdog before the parsing starts.
    resp->reset();
    return parseUpdateInfo(body);
}

std::string fileSHA256(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    if (!in) return "";
    Sha256 h;
    std::array<char, 65536> buf;
    while (in) {
        in.read(buf.data(), buf.size());
        // The last read usually hits the end of the file and sets the fail state, yet gcount still
        // holds the bytes it got. They have to be hashed before the loop condition is tested.
        if (in.gcount() > 0) h.update(buf.data(), static_cast<std::size_t>(in.gcount()));
    }
    if (in.bad()) return "";
    return h.hex();
}

std::filesystem::path updateDir() {
    if (dirOverride) return *dirOverride;
#ifdef _WIN32
    // The wide call keeps user names that the ANSI code page can't express.
    const wchar_t* v = ::_wgetenv(L"LOCALAPPDATA");
    if (v && *v) return std::filesystem::path(v) / L"Orvalesca" / L"Updates";
#else
    const char* v = std::getenv("LOCALAPPDATA");
    if (v && *v) return std::filesystem::path(v) / "Orvalesca" / "Updates";
#endif
    std::error_code ec;
    return std::filesystem::temp_directory_path(ec) / "Orvalesca" / "Updates";
}

// Deletes the regular files directly in the folder and leaves subfolders alone. A missing folder
// only sets ec and gives an empty loop.
void cleanUpdateDir() {
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(updateDir(), ec)) {
        std::error_code ec2;
        if (e.is_regular_file(ec2)) std::filesystem::remove(e.path(), ec2);
    }
}

// Streams the installer into a ".part" file while hashing it, and gives it the final name only
// once hash and size match. The signature is not checked here; startUpdate does that with the
// returned path.
Result<std::filesystem::path> downloadUpdate(const updateInfo& info, const std::filesystem::path& folder,
                                             const std::function<void(int)>& progress) {
    if (auto st = makeDirs(folder); !st) return fail(st.error());
    const std::filesystem::path path = folder / u8path("Orvalesca-Setup-" + info.Version + ".exe");
    // An installer already fetched in full is reused without a request. A file with other contents
    // fails the hash and is replaced further down.
    if (fileExists(path) && fileSHA256(path) == info.Sha256) return path;
    auto resp = updateGet(info.URL);
    if (!resp) return fail(wrap("couldn't download the update", resp.error()));
    std::filesystem::path part = path;
    part += ".part";
    std::ofstream out(part, std::ios::binary | std::ios::trunc);
    if (!out) return fail("couldn't create " + pathText(part));
#ifndef _WIN32
    std::error_code pec;
    std::filesystem::permissions(part, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write, pec);
#endif
    // Closes the stream before removing the file, because Windows doesn't delete a file that is
    // still open this way.
    auto failed = [&](Error e) -> Result<std::filesystem::path> {
        out.close();
        std::error_code ec;
        std::filesystem::remove(part, ec);
        return fail(e);
    };
    std::int64_t total = info.Size;
    // The server's length serves only the percentage. The limits below use info.Size and
    // updateMaxSize, so a wrong header can't loosen them.
    if (total == 0) total = (*resp)->contentLength().value_or(0);
    Sha256 h;
    std::int64_t got = 0;
    int lastPct = -1;
    std::optional<WallTime> lastAt;
    std::vector<char> buf(65536);
    while (true) {
        auto n = (*resp)->read(buf.data(), buf.size());
        if (!n) return failed(wrap("the download stopped", n.error()));
        if (*n == 0) break;
        got += static_cast<std::int64_t>(*n);
        // Checked before the piece is written, so an endless or oversized body stops early instead
        // of filling the disk.
        if (got > updateMaxSize || (info.Size > 0 && got > info.Size))
            return failed(Error("the download is bigger than expected; nothing was installed"));
        h.update(buf.data(), *n);
        out.write(buf.data(), static_cast<std::streamsize>(*n));
        if (!out) return failed(Error("couldn't write " + pathText(part)));
        if (total > 0) {
            int pct = static_cast<int>(got * 100 / total);
            WallTime now = updClock->now();
            // Reports the first percentage at once, and later ones only if the value changed and
            // more than 250 ms have passed. The final 100 may therefore not be reported; the end
            // shows in the state, not in pct.
            if (pct != lastPct && (!lastAt || now - *lastAt > std::chrono::milliseconds(250))) {
                lastPct = pct;
                lastAt = now;
                if (progress) progress(pct);
            }
        }
    }
    resp->reset();
    out.close();
    // Closing flushes the last buffered bytes, so a full disk may show up only here.
    if (!out) return failed(Error("couldn't write " + pathText(part)));
    if (h.hex() != info.Sha256 || (info.Size != 0 && got != info.Size))
        return failed(Error("the downloaded file didn't match the one published on " + siteHost() +
                            ", so it was deleted and nothing was installed. Try again in a few minutes"));
    std::error_code ec;
    std::filesystem::remove(path, ec);
    if (auto st = moveFile(part, path); !st) return failed(st.error());
    return path;
}

// Runs one check from start to end on the caller's thread. It takes updMu in short stretches and
// releases it around the network, the config and the ports, so updateState isn't held up by a slow
// request.
Status checkForUpdate() {
    {
        std::lock_guard lk(updMu);
        // A second caller returns success without checking; the check already under way will
        // publish the result and clear both flags.
        if (upd.running) return {};
        upd.checking = true;
        upd.running = true;
    }
    auto info = fetchUpdateInfo();
    WallTime now = updClock->now();
    if (!info) {
        {
            std::lock_guard lk(updMu);
            upd.line = "Couldn't check for updates (" + hhmm(now) + "). It tries again later.";
        }
        // Dates the failed check 23 hours back so that updateDue is true again after one hour. A
        // failure at 100000 stores 17200, and at 103600 the difference is 86400, a full day.
        std::int64_t retry = unixSeconds(now) - 23 * 3600;
        withConfig([retry](Config& c) { c.UpdateLastCheck = retry; });
        {
            std::lock_guard lk(updMu);
            upd.checking = false;
            upd.running = false;
        }
        pushPage();
        return fail(info.error());
    }
    std::int64_t at = unixSeconds(now);
    withConfig([at](Config& c) { c.UpdateLastCheck = at; });
    if (newerVersion(info->Version, programVersion)) {
        {
            std::lock_guard lk(updMu);
            // A version not offered before clears an old error or "started". The same version
            // found again keeps its state, and a running download keeps its state and progress.
            if ((!upd.avail || upd.avail->Version != info->Version) && upd.state != "downloading") {
                upd.state = "available";
                upd.pct = 0;
                upd.err.clear();
            }
            upd.avail = *info;
            upd.line = "Orvalesca " + info->Version + " is available (this PC has " + programVersion + ").";
        }
        logf("update: {} available (this is {})", info->Version, programVersion);
        updatePorts().setTrayUpdate(info->Version);
        std::string told;
        {
            std::lock_guard lk(cfgMu);
            told = cfg.UpdateTold;
        }
        // UpdateTold remembers the version across checks, so the notification appears once per
        // version, while the tray mark is set each time.
        if (told != info->Version) {
            std::string v = info->Version;
            withConfig([v](Config& c) { c.UpdateTold = v; });
            updatePorts().trayNotify("Orvalesca " + v + " is available",
                                     "Right-click the Orvalesca icon next to the clock and choose Update, or open "
                                     "Orvalesca.");
        }
    } else {
        {
            std::lock_guard lk(updMu);
            // The offer is withdrawn unless a download or a started installer still needs its
            // card.
            if (upd.state != "downloading" && upd.state != "started") {
                upd.avail.reset();
                upd.state.clear();
                upd.err.clear();
            }
            upd.line = "Orvalesca " + programVersion + " is the latest version (checked " + hhmm(now) + ").";
        }
        updatePorts().setTrayUpdate("");
        logf("update: {} is current (feed says {})", programVersion, info->Version);
    }
    {
        std::lock_guard lk(updMu);
        upd.checking = false;
        upd.running = false;
    }
    pushPage();
    return {};
}

// Marks the download as begun under the lock, then leaves the work to a task. Setting the state
// before the task starts makes a second call return early; after "error" or "started" a new
// attempt is allowed.
void startUpdate() {
    updateInfo info;
    {
        std::lock_guard lk(updMu);
        if (!upd.avail || upd.state == "downloading") return;
        upd.state = "downloading";
        upd.pct = 0;
        upd.err.clear();
        // The task works on this copy, because a later check may replace or clear upd.avail during
        // the download.
        info = *upd.avail;
    }
    pushPage();
    updatePorts().startTask("update download", [info] {
        auto progress = [](int pct) {
            {
                std::lock_guard lk(updMu);
                upd.pct = pct;
            }
            pushPage();
        };
        Status st;
        auto path = downloadUpdate(info, updateDir(), progress);
        if (!path)
            st = fail(path.error());
        else {
            // The file is held so that nothing can swap it between the check and the start.
            auto held = updatePorts().verifySigned(*path, std::string(productPublisher));
            if (!held) {
                std::error_code ec;
                std::filesystem::remove(*path, ec);
                st = fail(wrap("the installer isn't signed by " + std::string(productPublisher) +
                                   ", so it was deleted and nothing was installed",
                               held.error()));
            } else {
                logf("update: {} downloaded and checked, opening the installer", info.Version);
                // The variable held is still in scope, so the file stays held until runInstaller
                // returns. Moving this call out of the block would drop it first.
                st = updatePorts().runInstaller(*path);
            }
        }
        {
            std::lock_guard lk(updMu);
            if (!st) {
                logf("update: {}", st.error().message());
                upd.state = "error";
                upd.err = st.error().message();
            } else {
                upd.state = "started";
            }
        }
        pushPage();
    });
}

// Takes cfgMu inside updMu, the one allowed order, so the version and the "later" flag are judged
// against the same offer.
std::pair<std::optional<UpdateCard>, std::string> updateState() {
    std::lock_guard lk(updMu);
    std::string line = upd.checking ? "Checking for updates…" : upd.line;
    if (!upd.avail) return {std::nullopt, line};
    bool later;
    {
        std::lock_guard cl(cfgMu);
        // Postponing applies to one version only; a newer offer no longer matches and shows as not
        // postponed.
        later = cfg.UpdateLater == upd.avail->Version;
    }
    return {UpdateCard{upd.avail->Version, upd.avail->Notes, upd.state, upd.pct, upd.err, later}, line};
}

namespace {

void runCheckTask() {
    updatePorts().startTask("update check", [] {
        if (auto st = checkForUpdate(); !st) logf("update: check failed: {}", st.error().message());
    });
}

void armLoop(std::uint64_t gen, Duration d);

// One tick of the loop. It either re-arms at once or lets the check's task do so at its end, so a
// single chain of timers continues and its checks don't overlap.
void loopTick(std::uint64_t gen) {
    bool off;
    std::int64_t last;
    {
        std::lock_guard lk(cfgMu);
        // Both settings are read under one lock and used after it is released, as armLoop and
        // startTask need no config.
        off = cfg.UpdateCheckOff;
        last = cfg.UpdateLastCheck;
    }
    if (!updateDue(off, last, unixSeconds(updClock->now()))) {
        armLoop(gen, updateEvery);
        return;
    }
    // A check can take minutes: it runs on a task, and the next hour counts from its end.
    updatePorts().startTask("update check", [gen] {
        if (auto st = checkForUpdate(); !st) logf("update: check failed: {}", st.error().message());
        armLoop(gen, updateEvery);
    });
}

void armLoop(std::uint64_t gen, Duration d) {
    std::lock_guard lk(loopMu);
    // A check that outlives resetUpdateForTests arrives here with an old number and arms nothing,
    // so the loop stays stopped.
    if (gen != loopGen) return;
    loopTimer = updClock->afterFunc(d, [gen] { loopTick(gen); });
}

} // namespace

void updateAction(const std::string& name, const std::string& arg) {
    if (name == "update") {
        startUpdate();
    } else if (name == "updateauto") {
        // Only "1" switches automatic checks on; any other argument switches them off. The timer
        // keeps ticking either way, and updateDue reads the setting at each tick.
        bool off = arg != "1";
        withConfig([off](Config& c) { c.UpdateCheckOff = off; });
    } else if (name == "updatecheck") {
        bool running;
        {
            std::lock_guard lk(updMu);
            // Set at once so that updateState shows the check before its task begins. If one is
            // already running, no task is added and the running one clears the flag.
            upd.checking = true;
            running = upd.running;
        }
        if (!running) runCheckTask();
    } else if (name == "updatelater") {
        std::string v;
        {
            std::lock_guard lk(updMu);
            // With nothing offered v stays empty, and storing it replaces any version postponed
            // earlier.
            if (upd.avail) v = upd.avail->Version;
        }
        withConfig([v](Config& c) { c.UpdateLater = v; });
    }
}

bool updateDue(bool off, std::int64_t lastCheck, std::int64_t now) {
    if (off) return false;
    // Exactly 24 hours counts as due. A lastCheck of 0, or one in the future, is due as well, so a
    // clock set back can't hold off checks until it catches up.
    return lastCheck > now || now - lastCheck >= 24 * 3600;
}

void updateLoop() {
    if (updatePorts().isPackaged()) return;
    // Runs before the first timer is armed, so it clears installers and partial files left behind
    // without meeting a download begun by this loop.
    cleanUpdateDir();
    std::uint64_t gen;
    {
        std::lock_guard lk(loopMu);
        gen = loopGen;
    }
    armLoop(gen, updateFirstWait);
}

// Keeps only the address, so the clock must outlive its use here, until resetUpdateForTests puts
// the system clock back.
void setUpdateClock(Clock& c) {
    updClock = &c;
}

void setUpdateDirForTests(std::optional<std::filesystem::path> dir) {
    dirOverride = std::move(dir);
}

void resetUpdateForTests() {
    std::shared_ptr<Timer> t;
    {
        std::lock_guard lk(loopMu);
        // Raising the number and taking the timer in one locked step means that a tick already
        // under way can't arm a new timer afterwards.
        ++loopGen;
        t = std::move(loopTimer);
    }
    // Stopped with loopMu released, since a tick running right now may be waiting for that lock in
    // armLoop.
    if (t) t->stop();
    {
        std::lock_guard lk(updMu);
        upd = UpdState{};
    }
    updClock = &systemClock();
    dirOverride.reset();
}

} // namespace orv
