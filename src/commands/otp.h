#pragma once
// One-time codes from the phone: put on the clipboard privately, shown in a banner, and taken
// off again one second after the user pastes, or after two minutes, giving the clipboard back.
#include "base/clock.h"

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace orv {

class ClipboardService;

constexpr auto otpClearAfter = std::chrono::seconds(120);
constexpr auto otpPasteServed = std::chrono::seconds(1);

// The code's digits, or nothing when the code is malformed.
std::optional<std::string> otpDigits(std::string_view code);
// The banner for key "copied" or "fail", in the language.
std::string otpText(std::string_view key, std::string_view code, std::string_view lang);

class OneTimeCodes {
public:
    struct Hooks {
        std::function<void(const std::string&, bool, int)> previewSet;
        std::function<std::string()> phoneLang;
        // Clipboard work leaves the timer thread through this.
        std::function<void(std::function<void()>)> spawn;
    };
    OneTimeCodes(ClipboardService& clip, Clock& clock, Hooks hooks);
    ~OneTimeCodes();
    OneTimeCodes(const OneTimeCodes&) = delete;
    OneTimeCodes& operator=(const OneTimeCodes&) = delete;

    void handleOtp(const std::string& code);
    // From the keyboard hook: only looks and starts a timer, never waits on the clipboard.
    void otpPasted();
    void otpClear();
    bool held();

private:
    void clearIfCurrent(std::uint64_t gen);

    ClipboardService& clip_;
    Clock& clock_;
    Hooks hooks_;
    // One code at a time, and no clearing in the middle: a second code must see the first held.
    std::mutex runMu;
    std::mutex otpMu;
    std::string otpLast;                          // under otpMu
    std::function<void()> otpRestore;             // under otpMu
    std::shared_ptr<Timer> otpTimer;              // under otpMu
    std::shared_ptr<Timer> pasteTimer_;           // under otpMu
    std::uint64_t gen_ = 0;                       // under otpMu: which code the clear timer is for
};

} // namespace orv
