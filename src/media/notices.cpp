/*
 * Polls a folder listing and the power status, and broadcasts what is new to the connected phones.
 * Each NoticeWatch::pass gives the listing to dlWatch::look and the power reading, by way of
 * powerNow, to BatteryWatch::pass, and sends what they return through notice. What was already
 * announced is kept in the watch without a lock, so passes must not overlap. System access goes
 * through noticePorts.
 */
#include "media/notices.h"

#include "base/file.h"
#include "base/log.h"
#include "base/task.h"
#include "link/addrs.h"
#include "link/client.h"
#include "link/status.h"

#include <fmt/format.h>

#include <algorithm>
#include <system_error>

namespace orv {

namespace {

// The first is a bit to test in the flag, the other two are whole values. A flag of 255, all
// unknown, has the bit set too and so also counts as no reading.
constexpr std::uint8_t noSystemBattery = 128, unknownPercent = 255, unknownLine = 255;

std::string lowerExt(const std::string& name) {
    auto dot = name.rfind('.');
    if (dot == std::string::npos) return {};
    std::string ext = name.substr(dot);
    std::transform(ext.begin(), ext.end(), ext.begin(),
                   [](unsigned char c) { return static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c); });
    return ext;
}

bool partial(const std::string& name) {
    std::string ext = lowerExt(name);
    return std::find(partialExt.begin(), partialExt.end(), ext) != partialExt.end();
}

} // namespace

// A file is finished when two looks in a row find the same size above zero: sizes 0, 500, 900, 900
// report it at the fourth look.
std::vector<std::string> dlWatch::look(const FolderFiles& files) {
    std::vector<std::string> done;
    if (!started) {
        started = true;
        for (const auto& [name, size] : files)
            seen.insert(name);
        pending.clear();
        return done;
    }
    for (const auto& [name, size] : files) {
        if (seen.contains(name) || partial(name) || name.starts_with('~') || name.starts_with('.')) continue;
        auto it = pending.find(name);
        if (it != pending.end() && it->second == size && size > 0) {
            done.push_back(name);
            seen.insert(name);
            pending.erase(it);
        } else {
            pending[name] = size;
        }
    }
    // A vanished name loses its size, or on its return with that size it would pass as finished at
    // first sight.
    std::erase_if(pending, [&](const auto& kv) { return !files.contains(kv.first); });
    std::sort(done.begin(), done.end());
    return done;
}

PowerNow powerNow(const std::optional<SystemPowerStatus>& s) {
    // An unknown line status says nothing about the battery either: taken as mains power it would
    // reset the memory and repeat the last notice.
    if (!s || (s->batteryFlag & noSystemBattery) || s->batteryLifePercent == unknownPercent ||
        s->acLineStatus == unknownLine)
        return {false, -1};
    return {s->acLineStatus == 0, s->batteryLifePercent};
}

// Announces the lowest threshold reached, each once until mains power returns: 14% picks 15, 12%
// is silent, 6% picks 7. A first reading of 5% picks 7 at once and skips 15.
std::optional<int> BatteryWatch::pass(const PowerNow& p) {
    // No reading leaves the memory alone; only mains power clears it.
    if (p.percent < 0) return std::nullopt;
    if (!p.onBattery) {
        last = 0;
        return std::nullopt;
    }
    if (p.percent < 1 || p.percent > 100) return std::nullopt;
    int pick = 0;
    for (int t : batteryLevels)
        if (t >= p.percent && (last == 0 || t < last) && (pick == 0 || t < pick)) pick = t;
    if (pick == 0) return std::nullopt;
    last = pick;
    return p.percent;
}

std::string noticeText(std::string_view lang, std::string_view key, std::string_view arg) {
    const bool he = hebrew(lang);
    if (key == "battery")
        return he ? fmt::format("הסוללה של {} ב-{}%. כדאי לחבר למטען", hostname(), arg)
                  : fmt::format("{}'s battery is at {}%. Plug it in", hostname(), arg);
    if (key == "download") return std::string(he ? "ההורדה הסתיימה: " : "Download finished: ") + std::string(arg);
    return std::string(arg);
}

// The watchers have recorded the event by now, so a phone that connects later is not told of it.
void notice(std::string_view key, std::string_view arg) {
    if (connectedDevices().empty()) return;
    broadcast(Msg{.T = "notice", .Text = noticeText(phoneLang.load(), key, arg), .Key = std::string(key)});
}

NoticePorts& noticePorts() {
    static NoticePorts& p = *new NoticePorts;
    return p;
}

void NoticeWatch::pass() {
    auto& p = noticePorts();
    if (!looked_) {
        looked_ = true;
        if (auto d = p.downloadsFolder())
            folder_ = *d;
        else
            logf("notices: no Downloads folder: {}", d.error().message());
    }
    if (folder_) {
        // A failed listing must not reach look as an empty one: that would clear the pending
        // sizes, or as a first look make old files seem new.
        if (auto files = p.listFiles(*folder_)) {
            for (const auto& name : dl_.look(*files)) {
                logLine("notices: a download finished");
                notice("download", name);
            }
        }
    }
    if (auto pct = battery_.pass(powerNow(p.powerStatus()))) {
        logf("notices: battery at {}%", *pct);
        notice("battery", std::to_string(*pct));
    }
}

// The first pass runs on the caller's thread; if it faults, no timer is made and the result is
// null.
std::shared_ptr<Timer> NoticeWatch::start(Clock& clock, std::shared_ptr<NoticeWatch> w) {
    if (!guard("notices", [&] { w->pass(); })) return nullptr;
    // A weak reference: the caller's timer is the only strong one, and a fault stops it.
    auto self = std::make_shared<std::weak_ptr<Timer>>();
    auto timer = everyFunc(clock, noticeEvery, [w, self] {
        if (guard("notices", [&] { w->pass(); })) return;
        if (auto t = self->lock()) t->stop();
    });
    *self = timer;
    return timer;
}

std::optional<FolderFiles> listFolderFiles(const std::filesystem::path& dir) {
    std::error_code ec;
    std::filesystem::directory_iterator it(dir, ec), end;
    if (ec) return std::nullopt;
    FolderFiles files;
    for (; it != end; it.increment(ec)) {
        if (ec) return std::nullopt;
        // An entry whose information cannot be read is left out.
        std::error_code fe;
        if (!it->is_regular_file(fe) || fe) continue;
        auto size = it->file_size(fe);
        if (fe) continue;
        files[pathText(it->path().filename())] = size;
    }
    return files;
}

void watchNotices() {
    static std::shared_ptr<Timer> ticker;
    if (ticker) return;
    // The static pointer keeps the timer alive. After a failed start it stays null, so a later
    // call tries again.
    ticker = NoticeWatch::start(systemClock(), std::make_shared<NoticeWatch>());
}

} // namespace orv
