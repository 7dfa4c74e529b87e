#pragma once
// Download and battery notices: a look every 8 s on the timer thread tells the signed-in phones
// when a download in Downloads has finished and when the battery runs low.
#include "base/clock.h"
#include "base/error.h"
#include "base/port.h"

#include <array>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace orv {

// Extensions of downloads still in progress.
inline constexpr std::array<std::string_view, 6> partialExt = {".crdownload", ".part",     ".partial",
                                                              ".tmp",        ".download", ".opdownload"};
inline constexpr std::array<int, 2> batteryLevels = {15, 7};
inline constexpr Duration noticeEvery = std::chrono::seconds(8);

// A folder's files, by name, with their sizes.
using FolderFiles = std::map<std::string, std::uint64_t>;

// The download watcher's memory.
struct dlWatch {
    bool started = false;
    std::set<std::string> seen;                  // known at the first scan, or announced
    std::map<std::string, std::uint64_t> pending; // the size at the previous scan

    // The names of finished downloads, sorted. The first call only remembers what is there.
    std::vector<std::string> look(const FolderFiles& files);
};

// SYSTEM_POWER_STATUS as GetSystemPowerStatus fills it.
struct SystemPowerStatus {
    std::uint8_t acLineStatus = 0;
    std::uint8_t batteryFlag = 0;
    std::uint8_t batteryLifePercent = 0;
    std::uint8_t systemStatusFlag = 0;
    std::uint32_t batteryLifeTime = 0;
    std::uint32_t batteryFullLifeTime = 0;
};

struct PowerNow {
    bool onBattery = false;
    int percent = -1; // below 0: no reading
    bool operator==(const PowerNow&) const = default;
};
// The reading of a status; nothing read, no battery, an unknown percent or an unknown line status
// is no reading.
PowerNow powerNow(const std::optional<SystemPowerStatus>& s);

// The last announced threshold; AC power starts the sequence again.
struct BatteryWatch {
    int last = 0;
    // The percent to announce after this reading, if any.
    std::optional<int> pass(const PowerNow& p);
};

std::string noticeText(std::string_view lang, std::string_view key, std::string_view arg);
// One notice to every signed-in phone, in the phone's language; dropped when none is signed in.
void notice(std::string_view key, std::string_view arg);

struct NoticePorts {
    Port<Result<std::filesystem::path>()> downloadsFolder{"notices.downloadsFolder"};
    // A folder's files (not folders); nothing when it cannot be listed.
    Port<std::optional<FolderFiles>(const std::filesystem::path&)> listFiles{"notices.listFiles"};
    // GetSystemPowerStatus; nothing when it fails.
    Port<std::optional<SystemPowerStatus>()> powerStatus{"notices.powerStatus"};
};
NoticePorts& noticePorts();

// One watch: a pass now, then one every noticeEvery on the clock's timer thread; a fault ends it.
class NoticeWatch {
public:
    void pass();
    static std::shared_ptr<Timer> start(Clock& clock, std::shared_ptr<NoticeWatch> w);

private:
    bool looked_ = false;
    std::optional<std::filesystem::path> folder_;
    dlWatch dl_;
    BatteryWatch battery_;
};

// GetSystemPowerStatus; nothing when it fails (and always on the host).
std::optional<SystemPowerStatus> systemPowerStatus();

// The program's watch, on the system clock.
void watchNotices();

// The files of a folder (not folders) with their sizes, named in UTF-8.
std::optional<FolderFiles> listFolderFiles(const std::filesystem::path& dir);

} // namespace orv
