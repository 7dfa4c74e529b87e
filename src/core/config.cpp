#include "core/config.h"

#include "base/file.h"
#include "base/log.h"
#include "base/random.h"
#include "base/secret.h"
#include "base/task.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdlib>
#include <ctime>
#include <limits>
#include <optional>
#include <thread>
#include <variant>

namespace orv {

Config cfg;
std::mutex cfgMu;

namespace {
// At namespace scope so its ports are registered before start-up checks them.
// Built before main and never destroyed: detached tasks may still call a port at exit.
ConfigPorts& configSlots = *new ConfigPorts;
} // namespace

ConfigPorts& configPorts() {
    return configSlots;
}

namespace {

using nlohmann::json;
using nlohmann::ordered_json;

constexpr auto statsDelay = std::chrono::seconds(5);
// Our file is three levels deep; anything far deeper is not ours and only costs memory.
constexpr int maxDepth = 64;

// Guarded by cfgMu.
std::filesystem::path cfgPath;
bool savesAllowed = false;               // this process is the session's instance
bool savesOff = false;                   // the file could not be read or set aside: memory only for this run
std::optional<std::string> damagedBytes; // a damaged file to keep before the first save
bool damagedTooLarge = false;            // ...too large to hold: moved aside instead
std::shared_ptr<Timer> statsSave;
// The newest encoding of cfg not yet taken by a writer; numbered in the order of the changes.
struct PendingSave {
    std::uint64_t seq;
    std::filesystem::path path;
    std::string bytes;
};
std::uint64_t saveSeq = 0;
std::optional<PendingSave> pendingSave;

// One file write at a time. Taken without cfgMu; cfgMu is taken inside it only to take the
// pending encoding, so the typing worker never waits for the disk.
std::mutex writeMu;
std::uint64_t writtenSeq = 0; // guarded by writeMu

std::atomic<Clock*> configClock{nullptr};

std::mutex writerMu;
std::function<Status(const std::filesystem::path&, std::string_view)> writer;

Status writeConfigFile(const std::filesystem::path& p, std::string_view bytes) {
    std::function<Status(const std::filesystem::path&, std::string_view)> w;
    {
        std::lock_guard lk(writerMu);
        w = writer;
    }
    return w ? w(p, bytes) : writeFileAtomic(p, bytes);
}

std::mutex retryMu;
int readTries = 5;
std::function<void()> readPause = [] { std::this_thread::sleep_for(std::chrono::milliseconds(250)); };

Clock& clock() {
    Clock* c = configClock.load();
    return c ? *c : systemClock();
}

std::int64_t saturatingAdd(std::int64_t a, std::int64_t b) {
    std::int64_t r;
    if (__builtin_add_overflow(a, b, &r))
        return b > 0 ? std::numeric_limits<std::int64_t>::max() : std::numeric_limits<std::int64_t>::min();
    return r;
}

std::int64_t saturatingSub(std::int64_t a, std::int64_t b) {
    std::int64_t r;
    if (__builtin_sub_overflow(a, b, &r))
        return b < 0 ? std::numeric_limits<std::int64_t>::max() : std::numeric_limits<std::int64_t>::min();
    return r;
}

// Nesting depth of arrays and objects stays within limit (strings skipped). The parser
// rejects what is not JSON; this only bounds the memory a deep file could take.
bool depthWithin(std::string_view s, int limit) {
    int depth = 0;
    bool inString = false;
    for (std::size_t i = 0; i < s.size(); ++i) {
        char ch = s[i];
        if (inString) {
            if (ch == '\\')
                ++i;
            else if (ch == '"')
                inString = false;
        } else if (ch == '"') {
            inString = true;
        } else if (ch == '[' || ch == '{') {
            if (++depth > limit) return false;
        } else if (ch == ']' || ch == '}') {
            --depth;
        }
    }
    return true;
}

std::optional<std::int64_t> asInt64(const json& v) {
    if (v.is_number_unsigned()) {
        auto u = v.get<std::uint64_t>();
        if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
        return static_cast<std::int64_t>(u);
    }
    if (v.is_number_integer()) return v.get<std::int64_t>();
    return std::nullopt; // floats, including 5.0, are not integers here
}

// ---- the file's fields: one table for reading and writing ----

using FirstSeenMap = std::map<std::string, std::int64_t>;
using Strings = std::vector<std::string>;
using Phones = std::vector<PairedPhone>;

// Whether a key is still written when its value is empty (false, 0, "", an empty list or map).
enum class Empty : bool { written, leftOut };
constexpr auto leftOut = Empty::leftOut;

template <class Rec>
using Member = std::variant<std::string Rec::*, bool Rec::*, std::int64_t Rec::*, Phones Rec::*, FirstSeenMap Rec::*,
                            Strings Rec::*>;

template <class Rec> struct Field {
    const char* key;
    Member<Rec> member;
    Empty empty = Empty::written;
};

// A value of the wrong type leaves the field as it was; bad entries of a list or map are skipped.
void read(const json& v, std::string& out) {
    if (v.is_string()) out = v.get<std::string>();
}
void read(const json& v, bool& out) {
    if (v.is_boolean()) out = v.get<bool>();
}
void read(const json& v, std::int64_t& out) {
    if (auto n = asInt64(v)) out = *n;
}
void read(const json& v, Strings& out) {
    if (!v.is_array()) return;
    Strings list;
    for (const auto& e : v)
        if (e.is_string()) list.push_back(e.get<std::string>());
    out = std::move(list);
}
void read(const json& v, FirstSeenMap& out) {
    if (!v.is_object()) return;
    FirstSeenMap m;
    for (const auto& [k, n] : v.items())
        if (auto i = asInt64(n)) m[k] = *i;
    out = std::move(m);
}
void read(const json& v, Phones& out);

ordered_json toJson(const std::string& v) {
    return v;
}
ordered_json toJson(bool v) {
    return v;
}
ordered_json toJson(std::int64_t v) {
    return v;
}
ordered_json toJson(const Strings& v) {
    return v;
}
ordered_json toJson(const FirstSeenMap& v) {
    ordered_json m = ordered_json::object();
    for (const auto& [k, n] : v)
        m[k] = n; // std::map: sorted keys
    return m;
}
ordered_json toJson(const Phones& v);

bool isEmpty(const std::string& v) {
    return v.empty();
}
bool isEmpty(bool v) {
    return !v;
}
bool isEmpty(std::int64_t v) {
    return v == 0;
}
template <class C> bool isEmpty(const C& v) {
    return v.empty();
}

template <class Rec, std::size_t N> void readFields(const json& j, Rec& r, const Field<Rec> (&fields)[N]) {
    for (const auto& f : fields) {
        auto it = j.find(f.key);
        if (it == j.end()) continue;
        std::visit([&](auto m) { read(*it, r.*m); }, f.member);
    }
}

template <class Rec, std::size_t N> ordered_json writeFields(const Rec& r, const Field<Rec> (&fields)[N]) {
    ordered_json j = ordered_json::object();
    for (const auto& f : fields) {
        std::visit(
            [&](auto m) {
                const auto& v = r.*m;
                if (f.empty == Empty::leftOut && isEmpty(v)) return;
                j[f.key] = toJson(v);
            },
            f.member);
    }
    return j;
}

// Keys in file order.
constexpr Field<PairedPhone> phoneFields[] = {
    {"name", &PairedPhone::Name},
    {"token", &PairedPhone::Token},
    {"id", &PairedPhone::ID, leftOut},
    {"addr", &PairedPhone::Addr, leftOut},
};

constexpr Field<Config> configFields[] = {
    {"id", &Config::ID},
    {"mode", &Config::Mode},
    {"phones", &Config::Phones}, // an empty list is written as [], which older files' null also reads as
    {"setup", &Config::Setup},
    {"uiLang", &Config::UILang, leftOut},
    {"confirmDangerous", &Config::ConfirmDangerous},
    {"hideBubble", &Config::HideBubble},
    {"noSound", &Config::NoSound},
    {"bubbleX", &Config::BubbleX},
    {"bubbleY", &Config::BubbleY},
    {"bubbleMoved", &Config::BubbleMoved},
    {"haloX", &Config::HaloX},
    {"haloY", &Config::HaloY},
    {"haloMoved", &Config::HaloMoved},
    {"ignoreLayout", &Config::IgnoreLayout},
    {"followLayout", &Config::FollowLayout},
    {"saveVoiceText", &Config::SaveVoiceText},
    {"followLayoutOff", &Config::FollowLayoutOff},
    {"trayTipSeen", &Config::TrayTipSeen, leftOut},
    {"trayPromoted", &Config::TrayPromoted},
    {"keepMedia", &Config::KeepMedia},
    {"bubbleOpacity", &Config::BubbleOpacity},
    {"keysMode", &Config::KeysMode},
    {"autoMode", &Config::AutoMode},
    {"look", &Config::Look},
    {"islandIdleOff", &Config::IslandIdleOff},
    {"firstSeen", &Config::FirstSeen, leftOut},
    {"tippedApps", &Config::TippedApps, leftOut},
    {"dictChars", &Config::DictChars},
    {"dictSince", &Config::DictSince},
    {"hotkey", &Config::Hotkey},
    {"langHotkey", &Config::LangHotkey},
    {"targetsHotkeySet", &Config::TargetsHotkeySet},
    {"targetsHotkey", &Config::TargetsHotkey},
    {"speakerHotkeySet", &Config::SpeakerHotkeySet},
    {"speakerHotkey", &Config::SpeakerHotkey},
    {"remoteHotkeySet", &Config::RemoteHotkeySet},
    {"voiceHotkeySet", &Config::VoiceHotkeySet},
    {"voiceHotkey", &Config::VoiceHotkey},
    {"remoteHotkey", &Config::RemoteHotkey},
    {"enterTipDay", &Config::EnterTipDay, leftOut},
    {"updateCheckOff", &Config::UpdateCheckOff, leftOut},
    {"updateLastCheck", &Config::UpdateLastCheck, leftOut},
    {"updateTold", &Config::UpdateTold, leftOut},
    {"firewallAsked", &Config::FirewallAsked, leftOut},
    {"updateLater", &Config::UpdateLater, leftOut},
};
static_assert(std::size(configFields) == 46, "the settings file has 46 keys");

void read(const json& v, Phones& out) {
    if (!v.is_array()) return; // null reads as no phones
    Phones phones;
    for (const auto& e : v)
        if (e.is_object()) readFields(e, phones.emplace_back(), phoneFields);
    out = std::move(phones);
}

ordered_json toJson(const Phones& v) {
    ordered_json list = ordered_json::array();
    for (const auto& p : v)
        list.push_back(writeFields(p, phoneFields));
    return list;
}

bool samePhone(const PairedPhone& a, const PairedPhone& b) {
    if (!a.ID.empty() && !b.ID.empty()) return a.ID == b.ID;
    if (a.ID.empty() && b.ID.empty()) return a.Name == b.Name;
    return false;
}

// The copy the user can still recover from: "config.json.damaged-YYYYMMDD-HHMMSS", with a
// count appended should that name be taken.
std::filesystem::path damagedName() {
    auto t = localTime(clock().now());
    auto base = cfgPath;
    base += fmt::format(".damaged-{:04}{:02}{:02}-{:02}{:02}{:02}", t.year, t.month, t.day, t.hour, t.minute, t.second);
    auto name = base;
    for (int n = 2; fileExists(name) && n < 1000; ++n) {
        name = base;
        name += fmt::format("-{}", n);
    }
    return name;
}

// cfgMu held. False when the damaged file could not be kept, so it must not be overwritten.
bool keepDamaged() {
    if (!damagedBytes) return true;
    auto name = damagedName();
    Status st = damagedTooLarge ? moveFile(cfgPath, name) : writeFileAtomic(name, *damagedBytes);
    if (!st) {
        logf("config: cannot keep the damaged settings file: {}", st.error().message());
        return false;
    }
    logf("config: the settings file was damaged; kept as {}", pathText(name));
    damagedBytes.reset();
    return true;
}

// The failure came from putting the written temporary file in place, not from writing it:
// only then is writing the file in place worth a try (it cannot make a full disk fit more).
bool replaceFailed(const Error& e) {
    const auto& m = e.message();
    return m.starts_with("rename") || m.starts_with("replace ");
}

// Whether the path certainly does not exist; an error asking counts as "it might".
bool certainlyMissing(const std::filesystem::path& p) {
    std::error_code ec;
    auto st = std::filesystem::symlink_status(p, ec);
    return st.type() == std::filesystem::file_type::not_found;
}

// The last start the statistics can show: 9999-12-31 00:00:00 UTC.
constexpr std::int64_t lastSince = 253402214400;

// The file may hold anything: milliseconds written for seconds are read as such, the rest is
// held between 1970 and the year 9999.
std::int64_t sinceInRange(std::int64_t s) {
    if (s > lastSince && s / 1000 <= lastSince) s /= 1000;
    return std::clamp<std::int64_t>(s, 0, lastSince);
}

struct Date {
    int year, month, day;
};

Date utcDate(std::int64_t s) {
    using namespace std::chrono;
    year_month_day d{floor<days>(sys_seconds{seconds{s}})};
    return {static_cast<int>(d.year()), static_cast<int>(static_cast<unsigned>(d.month())),
            static_cast<int>(static_cast<unsigned>(d.day()))};
}

Date localDate(std::int64_t s) {
    std::time_t t = static_cast<std::time_t>(s);
    std::tm tm{};
#ifdef _WIN32
    bool ok = localtime_s(&tm, &t) == 0;
#else
    bool ok = localtime_r(&t, &tm) != nullptr;
#endif
    // Windows refuses dates past the year 3000 (and fills the fields with -1): the day in UTC then.
    if (!ok || tm.tm_mon < 0 || tm.tm_mon > 11 || tm.tm_mday < 1 || tm.tm_mday > 31) return utcDate(s);
    return {tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday};
}

std::string roundedText(double v) {
    return fmt::format("{}", static_cast<std::int64_t>(std::floor(v + 0.5)));
}

} // namespace

std::filesystem::path configDir() {
#ifdef _WIN32
    const wchar_t* v = ::_wgetenv(L"APPDATA");
    if (v && *v) return std::filesystem::path(v) / L"Orvalesca";
    return std::filesystem::path(L"Orvalesca");
#else
    const char* v = std::getenv("APPDATA");
    if (v && *v) return std::filesystem::path(v) / "Orvalesca";
    return std::filesystem::path("Orvalesca");
#endif
}

void migrateFromPelquin(const std::filesystem::path& folder) {
    // A folder named with a trailing separator still has its former sibling beside it, not inside it.
    auto dir = folder.has_filename() ? folder : folder.parent_path();
    if (!certainlyMissing(dir / "config.json")) return;
    auto former = dir.parent_path() / "Pelquin";
    for (const char* name : {"config.json", "cert.pem", "key.pem"}) {
        auto target = dir / name;
        if (!certainlyMissing(target)) continue;
        auto bytes = readFile(former / name, configReadLimit);
        if (!bytes) continue;
        if (auto st = writeFileAtomic(target, *bytes); st) logf("config: copied {} from the former folder", name);
    }
}

Config decodeConfig(std::string_view text, bool* valid) {
    if (valid) *valid = false;
    Config c;
    if (!depthWithin(text, maxDepth)) return c;
    json j;
    try {
        j = json::parse(text, nullptr, false);
    } catch (const std::exception&) {
        return c;
    }
    if (!j.is_object()) return c;
    if (valid) *valid = true;
    readFields(j, c, configFields);
    return c;
}

std::string encodeConfig(const Config& c) {
    ordered_json j = writeFields(c, configFields);
    // Text that is not UTF-8 (never from our own parser) becomes U+FFFD rather than losing the save.
    return j.dump(2, ' ', false, ordered_json::error_handler_t::replace) + "\n";
}

std::vector<PairedPhone> dedupPhones(const std::vector<PairedPhone>& phones) {
    std::vector<PairedPhone> kept; // in reverse, then turned round
    for (auto it = phones.rbegin(); it != phones.rend(); ++it) {
        bool dup = false;
        for (const auto& k : kept)
            if (samePhone(*it, k)) {
                dup = true;
                break;
            }
        if (!dup) kept.push_back(*it);
    }
    return {kept.rbegin(), kept.rend()};
}

void normalizeConfig(Config& c, const std::function<std::string()>& newID) {
    if (c.ID.empty()) c.ID = newID();
    c.Phones = dedupPhones(c.Phones);
    if (c.Mode.empty()) {
        c.Mode = "auto";
        c.ConfirmDangerous = true;
    }
    if (!c.KeysMode) {
        if (c.Mode == "unicode") c.Mode = "keys";
        c.KeysMode = true;
    }
    if (!c.AutoMode) {
        if (c.Mode == "keys") c.Mode = "auto";
        c.AutoMode = true;
    }
    if (c.Mode != "auto" && c.Mode != "keys" && c.Mode != "unicode" && c.Mode != "clipboard") c.Mode = "auto";
    if (c.BubbleOpacity < 20 || c.BubbleOpacity > 100) c.BubbleOpacity = 0;
    auto byFlag = [](std::string& key, bool set, const char* def) {
        if (key.empty() && !set) key = def;
    };
    byFlag(c.TargetsHotkey, c.TargetsHotkeySet, "ctrl+alt+n");
    byFlag(c.SpeakerHotkey, c.SpeakerHotkeySet, "ctrl+alt+p");
    byFlag(c.RemoteHotkey, c.RemoteHotkeySet, "ctrl+alt+m");
    byFlag(c.VoiceHotkey, c.VoiceHotkeySet, "ctrl+alt+t");
    if (c.Hotkey.empty()) c.Hotkey = "ctrl+alt+d";
    if (c.LangHotkey.empty()) c.LangHotkey = "ctrl+alt+l";
}

namespace {
void loadConfigLocked(const std::filesystem::path& dir, int tries, const std::function<void()>& pause);
} // namespace

void loadConfig(const std::filesystem::path& dir) {
    int tries;
    std::function<void()> pause;
    {
        std::lock_guard lk(retryMu);
        tries = readTries;
        pause = readPause;
    }
    loadConfigLocked(dir, tries, pause);
    writePendingConfig();
}

namespace {

void loadConfigLocked(const std::filesystem::path& dir, int tries, const std::function<void()>& pause) {
    std::lock_guard lk(cfgMu);
    if (auto st = makeDirs(dir); !st) logf("config: {}", st.error().message());
    cfgPath = dir / "config.json";
    savesOff = false;
    damagedBytes.reset();
    damagedTooLarge = false;
    migrateFromPelquin(dir);

    Config loaded;
    std::error_code ec;
    auto size = std::filesystem::file_size(cfgPath, ec);
    if (!ec && size > configReadLimit) {
        logf("config: the settings file is too large ({} bytes)", size);
        damagedBytes.emplace();
        damagedTooLarge = true;
    } else {
        for (int attempt = 1;; ++attempt) {
            auto bytes = readFile(cfgPath, configReadLimit);
            if (bytes) {
                bool valid = false;
                loaded = decodeConfig(*bytes, &valid);
                if (!valid) damagedBytes = std::move(*bytes);
                break;
            }
            if (bytes.error().is(errNotFound)) break;
            if (attempt >= tries) {
                // A file we cannot read may still be the user's good one: leave it alone.
                logf("config: cannot read the settings file, changes stay in memory: {}", bytes.error().message());
                savesOff = true;
                break;
            }
            if (pause) pause();
        }
    }
    normalizeConfig(loaded, [] { return randomHex(8); });
    cfg = std::move(loaded);
    if (savesAllowed) {
        if (!keepDamaged()) savesOff = true;
        saveConfigLocked();
    }
}

} // namespace

void allowConfigSaves() {
    {
        std::lock_guard lk(cfgMu);
        if (savesAllowed) return;
        savesAllowed = true;
        if (savesOff) return;
        if (!keepDamaged()) {
            savesOff = true;
            return;
        }
        saveConfigLocked();
    }
    writePendingConfig();
}

void saveConfigLocked() {
    if (!savesAllowed || savesOff || cfgPath.empty()) return;
    std::string bytes;
    try {
        bytes = encodeConfig(cfg);
    } catch (const std::exception& e) {
        logf("config: cannot encode the settings: {}", e.what());
        return;
    }
    // A newer encoding replaces one no writer has taken yet: only the newest needs the disk.
    pendingSave = PendingSave{++saveSeq, cfgPath, std::move(bytes)};
}

void writePendingConfig() {
    std::lock_guard w(writeMu);
    std::optional<PendingSave> job;
    {
        std::lock_guard lk(cfgMu);
        job.swap(pendingSave);
    }
    // None: an earlier writer took this save or a newer one, and it finished before writeMu was ours.
    if (!job || job->seq <= writtenSeq) return;
    writtenSeq = job->seq;
    auto st = writeConfigFile(job->path, job->bytes);
    if (st) return;
    logf("config: save: {}", st.error().message());
    if (!replaceFailed(st.error())) return;
    if (auto again = writeFileInPlace(job->path, job->bytes); !again)
        logf("config: save in place: {}", again.error().message());
}

void withConfig(const std::function<void(Config&)>& change) {
    {
        std::lock_guard lk(cfgMu);
        // A change that throws half-way leaves neither the record nor the file half-changed.
        Config next = cfg;
        change(next);
        cfg = std::move(next);
        saveConfigLocked();
    }
    writePendingConfig();
}

std::string getMode() {
    std::lock_guard lk(cfgMu);
    return cfg.Mode;
}

int bubbleAlpha() {
    std::int64_t pct;
    {
        std::lock_guard lk(cfgMu);
        pct = cfg.BubbleOpacity;
    }
    if (pct == 0) pct = 93;
    pct = std::clamp<std::int64_t>(pct, 0, 100); // a value set after load is still kept in range
    return static_cast<int>(pct * 255 / 100);
}

void addDictated(std::int64_t chars) {
    if (chars == 0) return;
    Clock& c = clock();
    std::lock_guard lk(cfgMu);
    cfg.DictChars = std::max<std::int64_t>(0, saturatingAdd(cfg.DictChars, chars));
    if (cfg.DictSince == 0) cfg.DictSince = unixSeconds(c.now());
    if (statsSave) {
        statsSave->reset(statsDelay);
    } else {
        statsSave = c.afterFunc(statsDelay, [] {
            guard("stats save", [] {
                {
                    std::lock_guard lk(cfgMu);
                    saveConfigLocked();
                }
                writePendingConfig();
                configPorts().pushState();
            });
        });
    }
}

std::pair<std::int64_t, double> dictStats() {
    std::int64_t chars;
    {
        std::lock_guard lk(cfgMu);
        chars = cfg.DictChars;
    }
    std::int64_t words = chars / 5;
    // Speaking at 130 words a minute instead of typing at 40.
    return {words, static_cast<double>(words) * 0.01730769230769231};
}

std::string statsDate(std::int64_t unixSeconds, const std::string& lang) {
    static constexpr const char* months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                             "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    auto d = localDate(sinceInRange(unixSeconds));
    if (lang == "en") return fmt::format("{} {}", months[d.month - 1], d.day);
    return fmt::format("{}.{}.{}", d.day, d.month, d.year);
}

std::pair<std::string, std::string> savedText(std::int64_t words, double minutes) {
    if (words <= 0) return {};
    if (!std::isfinite(minutes) || minutes < 0) minutes = 0;
    minutes = std::min(minutes, 1e15); // keeps the rounded hours within int64
    std::string big;
    if (minutes < 1)
        big = "under a minute";
    else if (minutes < 60)
        big = "about " + roundedText(minutes) + " min";
    else if (minutes < 600)
        big = fmt::format("about {:.1f} h", minutes / 60);
    else
        big = "about " + roundedText(minutes / 60) + " h";
    big += " saved";
    std::int64_t since;
    {
        std::lock_guard lk(cfgMu);
        since = cfg.DictSince;
    }
    auto sub = fmt::format("{} words spoken instead of typed on this PC, since {}", humanInt(words),
                           statsDate(since, configPorts().uiLanguage()));
    return {big, sub};
}

std::string humanInt(std::int64_t n) {
    // Through the unsigned magnitude, so the most negative value has one too.
    std::uint64_t mag = n < 0 ? 0 - static_cast<std::uint64_t>(n) : static_cast<std::uint64_t>(n);
    std::string digits = std::to_string(mag);
    std::string out;
    for (std::size_t i = 0; i < digits.size(); ++i) {
        if (i > 0 && (digits.size() - i) % 3 == 0) out.push_back(',');
        out.push_back(digits[i]);
    }
    return n < 0 ? "-" + out : out;
}

std::int64_t phoneAge(const std::string& pid) {
    if (pid.empty()) return 0;
    Clock& c = clock();
    {
        std::lock_guard lk(cfgMu);
        std::int64_t now = unixMillis(c.now());
        if (auto it = cfg.FirstSeen.find(pid); it != cfg.FirstSeen.end()) {
            std::int64_t age = saturatingSub(now, it->second);
            return age > 0 ? age : 0;
        }
        cfg.FirstSeen[pid] = now;
        saveConfigLocked();
    }
    writePendingConfig();
    return 0;
}

std::string phoneForToken(const std::string& token, const std::string& pid) {
    if (token.empty()) return {};
    std::string name;
    {
        std::lock_guard lk(cfgMu);
        auto it = std::find_if(cfg.Phones.begin(), cfg.Phones.end(),
                               [&](const PairedPhone& p) { return sameSecret(p.Token, token); });
        if (it == cfg.Phones.end()) return {};
        name = it->Name;
        if (pid.empty() || it->ID == pid) return name;
        it->ID = pid;
        cfg.Phones = dedupPhones(cfg.Phones);
        saveConfigLocked();
    }
    writePendingConfig();
    return name;
}

void setConfigClock(Clock& c) {
    configClock.store(&c);
}

void setConfigWriter(std::function<Status(const std::filesystem::path&, std::string_view)> write) {
    std::lock_guard lk(writerMu);
    writer = std::move(write);
}

void setConfigReadRetry(int tries, std::function<void()> pause) {
    std::lock_guard lk(retryMu);
    readTries = std::max(1, tries);
    readPause = std::move(pause);
}

void resetConfigForTests() {
    std::lock_guard lk(cfgMu);
    if (statsSave) statsSave->stop();
    statsSave.reset();
    cfg = Config{};
    cfgPath.clear();
    savesAllowed = false;
    savesOff = false;
    damagedBytes.reset();
    damagedTooLarge = false;
    pendingSave.reset();
}

bool configSavesOn() {
    std::lock_guard lk(cfgMu);
    return savesAllowed && !savesOff;
}

std::filesystem::path configPath() {
    std::lock_guard lk(cfgMu);
    return cfgPath;
}

} // namespace orv
