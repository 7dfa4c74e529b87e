#pragma once
// One-time examples of a voice command for the application just switched to, in the status line.
#include "base/clock.h"
#include "core/config.h"

#include <array>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace orv {

struct appTip {
    std::vector<std::string_view> apps; // lower-case words naming the application; the first is the key
    std::string_view en, he;
};
const std::vector<appTip>& appTips();

constexpr auto tipEvery = std::chrono::minutes(5);

// A Unicode letter or decimal digit.
bool isWordRune(char32_t r);
// w occurs in s with no word character right before or after it.
bool hasWords(std::string_view s, std::string_view w);
// The row for an application's display name, or -1.
int tipKey(std::string_view app);
bool hasHebrewRune(std::string_view s);
// The wake name for a Hebrew view or not: "computer" when the names hold none.
std::string wakeFor(std::string_view wakes, bool he);
std::string tipText(std::string_view app, int row, std::string_view lang, std::string_view wakes);
// The row's key and the row to tip now, or ("", -1); a tip updates lastTipAt.
std::pair<std::string, int> tipNow(std::string_view app, const std::vector<std::string>& tipped, WallTime now,
                                   WallTime& lastTipAt);

struct TipDeps {
    Clock* clock = nullptr;
    std::function<bool()> phoneSignedIn;
    std::function<bool()> pcLocked;
    std::function<void(const std::function<void(Config&)>&)> withConfig;
    std::function<Config()> readConfig; // a copy taken under cfgMu
    std::function<std::string()> phoneLang;
    std::function<std::string()> phoneWake;
    std::function<void(const std::string&, bool, int)> previewSet;
};

// The foreground watcher's: called on its task only, so the time of the last tip needs no lock.
class Tips {
public:
    explicit Tips(TipDeps d) : deps_(std::move(d)) {}
    void maybeTip(const std::string& app);

private:
    TipDeps deps_;
    WallTime lastTipAt_{};
};

} // namespace orv
