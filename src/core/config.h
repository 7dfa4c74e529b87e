#pragma once
// The per-user settings record, its lock and its file (config.json in the configuration folder).
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <string>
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

// %APPDATA%\Orvalesca; the relative folder "Orvalesca" when APPDATA is not set.
std::filesystem::path configDir();

// Start-up: creates the folder, migrates the former name's files, reads, normalises. Saves the
// normalised file only once saves are allowed (see allowConfigSaves), so a start that hands
// over to a running instance never writes the file.
void loadConfig(const std::filesystem::path& dir);
// This process is the session's instance: saves from now on, starting with the loaded record.
void allowConfigSaves();

// The caller holds cfgMu. Never reports an error.
void saveConfigLocked();

// Takes cfgMu, applies change, saves, releases. The change function must not call back into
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

// Pure steps, for tests and the loader.
Config decodeConfig(std::string_view json, bool* valid);
std::string encodeConfig(const Config& c);
void normalizeConfig(Config& c, const std::function<std::string()>& newID);
std::vector<PairedPhone> dedupPhones(const std::vector<PairedPhone>& phones);

} // namespace orv
