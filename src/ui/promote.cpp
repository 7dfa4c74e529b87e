#include "ui/promote.h"

#include "base/log.h"
#include "base/task.h"
#include "base/utf.h"
#include "core/config.h"
#include "ui/hotkey.h"
#include "ui/tray.h"

#include <chrono>
#include <thread>

namespace orv {

namespace {

// Code points in upper case, for comparing paths ignoring case.
std::u32string folded(std::string_view s) {
    std::u32string out;
    std::size_t i = 0;
    while (i < s.size())
        out.push_back(upperRune(decodeRune(s, i)));
    return out;
}

bool equalFold(std::string_view a, std::string_view b) {
    return folded(a) == folded(b);
}

bool endsWithFold(std::string_view s, std::string_view tail) {
    std::u32string fs = folded(s), ft = folded(tail);
    return fs.size() >= ft.size() && fs.compare(fs.size() - ft.size(), ft.size(), ft) == 0;
}

} // namespace

bool sameExe(std::string_view stored, std::string_view exe) {
    if (equalFold(stored, exe)) return true;
    if (stored.empty() || stored.front() != '{') return false;
    std::size_t close = stored.find('}');
    if (close == std::string_view::npos) return false;
    std::string_view rest = stored.substr(close + 1);
    if (rest.find('\\') == std::string_view::npos) return false;
    return endsWithFold(exe, rest);
}

namespace {

constexpr int promoteTries = 12;
constexpr auto promoteEvery = std::chrono::seconds(5);

// Stores the outcome of a try that found the entry.
void promoted(const PromoteResult& r) {
    if (r.changed) logLine("tray: icon shown in the taskbar (first run)");
    withConfig([](Config& c) { c.TrayPromoted = true; });
}

// The tries run on the timer thread, so the minute they may take costs no thread of its own.
void promoteLater(Clock& clock, std::string exe, int left) {
    clock.afterFunc(promoteEvery, [&clock, exe = std::move(exe), left]() mutable {
        PromoteResult r = setPromoted(exe);
        if (r.found) {
            startTask("tray promote", [r] { promoted(r); }); // the settings file is written off the timer
            return;
        }
        if (left > 1) promoteLater(clock, std::move(exe), left - 1);
    });
}

} // namespace

bool promoteWith(const std::function<PromoteResult()>& tryOnce, const std::function<void()>& wait) {
    for (int i = 0; i < promoteTries; ++i) {
        wait();
        PromoteResult r = tryOnce();
        if (!r.found) continue;
        promoted(r);
        return true;
    }
    return false;
}

void promoteTrayIcon(Clock& clock) {
    {
        std::lock_guard lock(cfgMu);
        if (cfg.TrayPromoted) return;
    }
    std::string exe = runningExe();
    if (exe.empty()) return;
    promoteLater(clock, std::move(exe), promoteTries);
}

} // namespace orv
