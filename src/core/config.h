#pragma once
// The per-user settings record, its lock and its file (config.json in the configuration folder).
#include "base/clock.h"
#include "base/error.h"
#include "base/port.h"

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace orv {

struct PairedPhone {
    std::string Name;
    std::string Token;
    std::string ID;   // left out when empty
    std::string Addr; // left out when empty
    bool operator==(const PairedPhone&) const = default;
};

// Fields in file order.
struct Config {
    std::string ID;
    std::string Mode;
    std::vector<PairedPhone> Phones;
    bool Setup = false;
    std::string UILang; // left out when empty
    bool ConfirmDangerous = false;
    bool HideBubble = false;
    bool NoSound = false;
    std::int64_t BubbleX = 0;
    std::int64_t BubbleY = 0;
    bool BubbleMoved = false;
    std::int64_t HaloX = 0;
    std::int64_t HaloY = 0;
    bool HaloMoved = false;
    bool IgnoreLayout = false;
    bool FollowLayout = false;
    bool SaveVoiceText = false;
    bool FollowLayoutOff = false;
    bool TrayTipSeen = false; // left out when false
    bool TrayPromoted = false;
    bool KeepMedia = false;
    std::int64_t BubbleOpacity = 0;
    bool KeysMode = false;
    bool AutoMode = false;
    std::string Look;
    bool IslandIdleOff = false;
    std::map<std::string, std::int64_t> FirstSeen; // left out when empty; keys sorted
    std::vector<std::string> TippedApps;           // left out when empty
    std::int64_t DictChars = 0;
    std::int64_t DictSince = 0;
    std::string Hotkey;
    std::string LangHotkey;
    bool TargetsHotkeySet = false;
    std::string TargetsHotkey;
    bool SpeakerHotkeySet = false;
    std::string SpeakerHotkey;
    bool RemoteHotkeySet = false;
    bool VoiceHotkeySet = false;
    std::string VoiceHotkey;
    std::string RemoteHotkey;
    std::string EnterTipDay;          // left out when empty
    bool UpdateCheckOff = false;      // left out when false
    std::int64_t UpdateLastCheck = 0; // left out when 0
    std::string UpdateTold;           // left out when empty
    bool FirewallAsked = false;       // left out when false
    std::string UpdateLater;          // left out when empty
    bool operator==(const Config&) const = default;
};

extern Config cfg;
extern std::mutex cfgMu;

// Calls into the page and the translations, filled by the composition root.
struct ConfigPorts {
    Port<void()> pushState{"config.pushState"};          // after the statistics save, with cfgMu released
    Port<std::string()> uiLanguage{"config.uiLanguage"}; // for the date of savedText
};
ConfigPorts& configPorts();

// %APPDATA%\Orvalesca; the relative folder "Orvalesca" when APPDATA is not set.
std::filesystem::path configDir();

// Start-up: creates the folder, migrates the former name's files, reads, normalises. Saves the
// normalised file only once saves are allowed (see allowConfigSaves), so a start that hands
// over to a running instance never writes the file.
void loadConfig(const std::filesystem::path& dir);
// This process is the session's instance: saves from now on, starting with the loaded record.
void allowConfigSaves();

// The caller holds cfgMu: takes the encoding of cfg for the file. The file is written by
// writePendingConfig, which the caller calls once it has released cfgMu. Never reports an error.
void saveConfigLocked();
// The caller holds no lock: writes the newest pending encoding, if any. Writes happen one at a
// time and in the order of the changes; when it returns, this thread's last save, or a newer
// one, has been written (or has failed).
void writePendingConfig();

// Takes cfgMu, applies change, takes the encoding, releases, then writes the file. A change
// that throws leaves record and file as they were. The change function must not call back into
// this module.
void withConfig(const std::function<void(Config&)>& change);

std::string getMode();
int bubbleAlpha();
void addDictated(std::int64_t chars);
std::pair<std::int64_t, double> dictStats();
std::pair<std::string, std::string> savedText(std::int64_t words, double minutes);
std::string humanInt(std::int64_t n);
std::int64_t phoneAge(const std::string& pid);
std::string phoneForToken(const std::string& token, const std::string& pid);

// Copies config.json, cert.pem and key.pem from the former name's folder ("Pelquin" beside dir)
// when dir has no config.json. A file already present in dir is never replaced.
void migrateFromPelquin(const std::filesystem::path& dir);

// Pure steps, for tests and the loader.
// valid is false when the text is not a JSON object (the record is then all zero). Values of
// the wrong type, integers outside int64 and unknown keys are skipped.
Config decodeConfig(std::string_view json, bool* valid);
// Two-space indented JSON, keys in field order, ending in a line break.
std::string encodeConfig(const Config& c);
void normalizeConfig(Config& c, const std::function<std::string()>& newID);
std::vector<PairedPhone> dedupPhones(const std::vector<PairedPhone>& phones);
// The local date the statistics began, as the page shows it: "Mar 5" in English, else "5.3.2025".
std::string statsDate(std::int64_t unixSeconds, const std::string& lang);

// Larger files are set aside as damaged rather than read.
constexpr std::size_t configReadLimit = 16u << 20;

// Test hooks.
// The clock of the statistics timer, phoneAge and DictSince (systemClock() by default).
void setConfigClock(Clock& c);
// How often a file that exists but cannot be read is tried, and the wait between tries.
void setConfigReadRetry(int tries, std::function<void()> pause);
// Zero record, no path, saves off, statistics timer stopped.
void resetConfigForTests();
// Writes the settings file whole (writeFileAtomic by default; empty restores it).
void setConfigWriter(std::function<Status(const std::filesystem::path&, std::string_view)> write);
// Whether saves reach the file (allowed and not switched off for this run).
bool configSavesOn();
std::filesystem::path configPath();

} // namespace orv
