#pragma once
// All clipboard access of the program: Unicode text, text the clipboard history and monitors
// leave alone, saving and restoring every format, and pasting a text while keeping the user's
// clipboard.
#include "base/clock.h"
#include "base/error.h"
#include "typing/ports.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace orv {

struct ClipItem {
    std::uint32_t format = 0;
    std::vector<std::uint8_t> data;
    bool operator==(const ClipItem&) const = default;
};

constexpr std::uint32_t cfUnicodeText = 13;
constexpr std::uint32_t cfEnhMetafile = 14;
constexpr std::size_t maxSavedClipboard = 67108864;
constexpr auto pasteRestoreAfter = std::chrono::seconds(2);
constexpr int clipboardOpenTries = 20;
constexpr auto clipboardRetryGap = std::chrono::milliseconds(10);

extern const Error errClipboardLocked; // "another program is using the clipboard"
extern const Error errClipboardBusy;   // "the clipboard holds an image or a file"

// Formats a save leaves out: GDI handles and display formats the platform rebuilds, and the
// private and GDI-object ranges whose data means nothing to another process.
bool clipboardSkips(std::uint32_t format);

// Text as format 13 holds it: UTF-16 little-endian with a terminating 0 unit; and back.
std::vector<std::uint8_t> clipboardText(std::string_view s);
std::string clipboardTextOf(const std::vector<std::uint8_t>& bytes);

// Every line break as CR LF, the clipboard's convention.
std::string clipboardLines(std::string_view s);

class ClipboardService {
public:
    struct Hooks {
        std::function<void()> pressPaste;                    // Ctrl+V
        std::function<void(const std::string&)> typeUnicode; // the fallback when the write fails
        // Runs the restore on a task of its own, so the timer thread never waits on the clipboard.
        std::function<void(std::function<void()>)> spawn;
        // Waits until the keyboard hook has seen the events sent up to mark (the previous Ctrl+V).
        std::function<void(std::int64_t mark)> awaitKeys;
    };

    ClipboardService(ClipboardPort& port, Clock& clock, Hooks hooks);
    ~ClipboardService();
    ClipboardService(const ClipboardService&) = delete;
    ClipboardService& operator=(const ClipboardService&) = delete;

    bool openClipboard();
    bool writeClipboard(std::string_view s);
    std::optional<std::string> readClipboard();
    bool emptyClipboard();
    // The text and the three markers in one session; false when the text could not be written
    // (markers that fail are logged).
    bool writeClipboardPrivate(std::string_view s);
    Result<std::vector<ClipItem>> saveClipboard();
    bool restoreClipboard(const std::vector<ClipItem>& items);
    std::function<void()> snapshotClipboard();

    void pasteText(const std::string& s);
    void clipboardBack();
    // Runs fn alone with the clipboard: under the paste lock, once a user clipboard still waiting
    // behind a paste has been put back. fn must not call pasteText or clipboardBack.
    void exclusive(const std::function<void()>& fn);
    std::uint32_t sequence() { return port_.sequence(); }
    bool restorePending();

private:
    struct Pending {
        std::shared_ptr<Timer> timer;
        std::uint64_t gen = 0;
        std::vector<ClipItem> saved;
        Error err;
        std::string old;
        bool hadOld = false;
        std::uint32_t seq = 0;
        std::int64_t mark = 0; // injectedSent right after the Ctrl+V
    };

    void saveInto(Pending& p);
    void restoreNow();
    void backLocked(); // under pasteMu
    void restoreFired(std::uint64_t gen);
    const std::vector<std::uint32_t>& privateFormats();

    ClipboardPort& port_;
    Clock& clock_;
    Hooks hooks_;
    std::mutex pasteMu;
    Pending pending_;       // under pasteMu
    std::uint64_t gen_ = 0; // under pasteMu
    std::once_flag registerOnce_;
    std::vector<std::uint32_t> private_;
};

} // namespace orv
