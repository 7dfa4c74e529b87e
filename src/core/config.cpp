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
#include <limits>
#include <optional>
#include <thread>

namespace orv {

namespace {
ConfigPorts ports;
} // namespace

ConfigPorts& configPorts() { return ports; }

Config cfg;
std::mutex cfgMu;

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

std::atomic<Clock*> configClock{nullptr};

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

void takeString(const json& j, const char* key, std::string& out) {
    auto it = j.find(key);
    if (it != j.end() && it->is_string()) out = it->get<std::string>();
}

void takeBool(const json& j, const char* key, bool& out) {
    auto it = j.find(key);
    if (it != j.end() && it->is_boolean()) out = it->get<bool>();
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

void takeInt(const json& j, const char* key, std::int64_t& out) {
    auto it = j.find(key);
    if (it == j.end()) return;
    if (auto v = asInt64(*it)) out = *v;
}

void takePhones(const json& j, std::vector<PairedPhone>& out) {
    auto it = j.find("phones");
    if (it == j.end() || !it->is_array()) return; // null reads as no phones
    std::vector<PairedPhone> phones;
    for (const auto& e : *it) {
        if (!e.is_object()) continue;
        PairedPhone p;
        takeString(e, "name", p.Name);
        takeString(e, "token", p.Token);
        takeString(e, "id", p.ID);
        takeString(e, "addr", p.Addr);
        phones.push_back(std::move(p));
    }
    out = std::move(phones);
}

void takeFirstSeen(const json& j, std::map<std::string, std::int64_t>& out) {
    auto it = j.find("firstSeen");
    if (it == j.end() || !it->is_object()) return;
    std::map<std::string, std::int64_t> m;
    for (const auto& [k, v] : it->items())
        if (auto n = asInt64(v)) m[k] = *n;
    out = std::move(m);
}

void takeStrings(const json& j, const char* key, std::vector<std::string>& out) {
    auto it = j.find(key);
    if (it == j.end() || !it->is_array()) return;
    std::vector<std::string> v;
    for (const auto& e : *it)
        if (e.is_string()) v.push_back(e.get<std::string>());
    out = std::move(v);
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
    takeString(j, "id", c.ID);
    takeString(j, "mode", c.Mode);
    takePhones(j, c.Phones);
    takeBool(j, "setup", c.Setup);
    takeString(j, "uiLang", c.UILang);
    takeBool(j, "confirmDangerous", c.ConfirmDangerous);
    takeBool(j, "hideBubble", c.HideBubble);
    takeBool(j, "noSound", c.NoSound);
    takeInt(j, "bubbleX", c.BubbleX);
    takeInt(j, "bubbleY", c.BubbleY);
    takeBool(j, "bubbleMoved", c.BubbleMoved);
    takeInt(j, "haloX", c.HaloX);
    takeInt(j, "haloY", c.HaloY);
    takeBool(j, "haloMoved", c.HaloMoved);
    takeBool(j, "ignoreLayout", c.IgnoreLayout);
    takeBool(j, "followLayout", c.FollowLayout);
    takeBool(j, "saveVoiceText", c.SaveVoiceText);
    takeBool(j, "followLayoutOff", c.FollowLayoutOff);
    takeBool(j, "trayTipSeen", c.TrayTipSeen);
    takeBool(j, "trayPromoted", c.TrayPromoted);
    takeBool(j, "keepMedia", c.KeepMedia);
    takeInt(j, "bubbleOpacity", c.BubbleOpacity);
    takeBool(j, "keysMode", c.KeysMode);
    takeBool(j, "autoMode", c.AutoMode);
    takeString(j, "look", c.Look);
    takeBool(j, "islandIdleOff", c.IslandIdleOff);
    takeFirstSeen(j, c.FirstSeen);
    takeStrings(j, "tippedApps", c.TippedApps);
    takeInt(j, "dictChars", c.DictChars);
    takeInt(j, "dictSince", c.DictSince);
    takeString(j, "hotkey", c.Hotkey);
    takeString(j, "langHotkey", c.LangHotkey);
    takeBool(j, "targetsHotkeySet", c.TargetsHotkeySet);
    takeString(j, "targetsHotkey", c.TargetsHotkey);
    takeBool(j, "speakerHotkeySet", c.SpeakerHotkeySet);
    takeString(j, "speakerHotkey", c.SpeakerHotkey);
    takeBool(j, "remoteHotkeySet", c.RemoteHotkeySet);
    takeBool(j, "voiceHotkeySet", c.VoiceHotkeySet);
    takeString(j, "voiceHotkey", c.VoiceHotkey);
    takeString(j, "remoteHotkey", c.RemoteHotkey);
    takeString(j, "enterTipDay", c.EnterTipDay);
    takeBool(j, "updateCheckOff", c.UpdateCheckOff);
    takeInt(j, "updateLastCheck", c.UpdateLastCheck);
    takeString(j, "updateTold", c.UpdateTold);
    takeBool(j, "firewallAsked", c.FirewallAsked);
    takeString(j, "updateLater", c.UpdateLater);
    return c;
}

std::string encodeConfig(const Config& c) {
    ordered_json j = ordered_json::object();
    auto optString = [&](const char* key, const std::string& v) {
        if (!v.empty()) j[key] = v;
    };
    auto optBool = [&](const char* key, bool v) {
        if (v) j[key] = true;
    };
    j["id"] = c.ID;
    j["mode"] = c.Mode;
    // An empty list is written as [], which older files' null also reads as.
    ordered_json phones = ordered_json::array();
    for (const auto& p : c.Phones) {
        ordered_json e = ordered_json::object();
        e["name"] = p.Name;
        e["token"] = p.Token;
        if (!p.ID.empty()) e["id"] = p.ID;
        if (!p.Addr.empty()) e["addr"] = p.Addr;
        phones.push_back(std::move(e));
    }
    j["phones"] = std::move(phones);
    j["setup"] = c.Setup;
    optString("uiLang", c.UILang);
    j["confirmDangerous"] = c.ConfirmDangerous;
    j["hideBubble"] = c.HideBubble;
    j["noSound"] = c.NoSound;
    j["bubbleX"] = c.BubbleX;
    j["bubbleY"] = c.BubbleY;
    j["bubbleMoved"] = c.BubbleMoved;
    j["haloX"] = c.HaloX;
    j["haloY"] = c.HaloY;
    j["haloMoved"] = c.HaloMoved;
    j["ignoreLayout"] = c.IgnoreLayout;
    j["followLayout"] = c.FollowLayout;
    j["saveVoiceText"] = c.SaveVoiceText;
    j["followLayoutOff"] = c.FollowLayoutOff;
    optBool("trayTipSeen", c.TrayTipSeen);
    j["trayPromoted"] = c.TrayPromoted;
    j["keepMedia"] = c.KeepMedia;
    j["bubbleOpacity"] = c.BubbleOpacity;
    j["keysMode"] = c.KeysMode;
    j["autoMode"] = c.AutoMode;
    j["look"] = c.Look;
    j["islandIdleOff"] = c.IslandIdleOff;
    if (!c.FirstSeen.empty()) {
        ordered_json m = ordered_json::object();
        for (const auto& [k, v] : c.FirstSeen)
            m[k] = v; // std::map: sorted keys
        j["firstSeen"] = std::move(m);
    }
    if (!c.TippedApps.empty()) j["tippedApps"] = c.TippedApps;
    j["dictChars"] = c.DictChars;
    j["dictSince"] = c.DictSince;
    j["hotkey"] = c.Hotkey;
    j["langHotkey"] = c.LangHotkey;
    j["targetsHotkeySet"] = c.TargetsHotkeySet;
    j["targetsHotkey"] = c.TargetsHotkey;
    j["speakerHotkeySet"] = c.SpeakerHotkeySet;
    j["speakerHotkey"] = c.SpeakerHotkey;
    j["remoteHotkeySet"] = c.RemoteHotkeySet;
    j["voiceHotkeySet"] = c.VoiceHotkeySet;
    j["voiceHotkey"] = c.VoiceHotkey;
    j["remoteHotkey"] = c.RemoteHotkey;
    optString("enterTipDay", c.EnterTipDay);
    optBool("updateCheckOff", c.UpdateCheckOff);
    if (c.UpdateLastCheck != 0) j["updateLastCheck"] = c.UpdateLastCheck;
    optString("updateTold", c.UpdateTold);
    optBool("firewallAsked", c.FirewallAsked);
    optString("updateLater", c.UpdateLater);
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

void loadConfig(const std::filesystem::path& dir) {
    int tries;
    std::function<void()> pause;
    {
        std::lock_guard lk(retryMu);
        tries = readTries;
        pause = readPause;
    }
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

void allowConfigSaves() {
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

void saveConfigLocked() {
    if (!savesAllowed || savesOff || cfgPath.empty()) return;
    std::string bytes;
    try {
        bytes = encodeConfig(cfg);
    } catch (const std::exception& e) {
        logf("config: cannot encode the settings: {}", e.what());
        return;
    }
    auto st = writeFileAtomic(cfgPath, bytes);
    if (st) return;
    logf("config: save: {}", st.error().message());
    if (!replaceFailed(st.error())) return;
    if (auto again = writeFileInPlace(cfgPath, bytes); !again)
        logf("config: save in place: {}", again.error().message());
}

void withConfig(const std::function<void(Config&)>& change) {
    std::lock_guard lk(cfgMu);
    // A change that throws half-way leaves neither the record nor the file half-changed.
    Config next = cfg;
    change(next);
    cfg = std::move(next);
    saveConfigLocked();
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
    auto t = localTime(WallTime(std::chrono::seconds(unixSeconds)));
    if (lang == "en") return fmt::format("{} {}", months[(t.month - 1) % 12], t.day);
    return fmt::format("{}.{}.{}", t.day, t.month, t.year);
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
    std::lock_guard lk(cfgMu);
    std::int64_t now = unixMillis(c.now());
    if (auto it = cfg.FirstSeen.find(pid); it != cfg.FirstSeen.end()) {
        std::int64_t age = saturatingSub(now, it->second);
        return age > 0 ? age : 0;
    }
    cfg.FirstSeen[pid] = now;
    saveConfigLocked();
    return 0;
}

std::string phoneForToken(const std::string& token, const std::string& pid) {
    if (token.empty()) return {};
    std::lock_guard lk(cfgMu);
    for (auto& p : cfg.Phones) {
        if (!sameSecret(p.Token, token)) continue;
        std::string name = p.Name;
        if (!pid.empty() && p.ID != pid) {
            p.ID = pid;
            cfg.Phones = dedupPhones(cfg.Phones);
            saveConfigLocked();
        }
        return name;
    }
    return {};
}

void setConfigClock(Clock& c) {
    configClock.store(&c);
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
