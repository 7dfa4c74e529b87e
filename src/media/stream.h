#pragma once
// The live screen stream: one streamer task per phone that shows the PC's screen. It captures
// the wanted view at the phone's width, sends only the tiles that changed, adapts the JPEG
// quality to how much moves, sharpens a still picture, paces itself by the phone's "sack" and
// stands aside for the sign-in helper while the PC is locked.
#include "base/clock.h"
#include "base/error.h"
#include "base/port.h"
#include "link/client.h"
#include "link/msg.h"
#include "media/imaging.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace orv {

// Capture intervals while the picture changes or the pointer moves, and otherwise; how long
// after the last change the fast one lasts; stillness before the sharp resend; the longest wait
// for an acknowledgement.
using streamMs = std::chrono::milliseconds;
constexpr streamMs streamFast{66}, streamIdle{250};
constexpr streamMs streamIdleFrom{2000}, streamSharpen{450}, streamAckWait{2500};
// The poll while an acknowledgement is due, the poll while the PC is locked, the least time
// between two lock notices, how often the monitors are listed again, the retry after a failed
// capture or an empty source, the delay of the phone's own input's wake.
constexpr streamMs streamAckPoll{15}, streamLockedPoll{500}, streamLockNotice{1500};
constexpr streamMs streamMonitorsEvery{3000}, streamRetry{1000}, streamKickDelay{40};
constexpr std::int64_t streamMaxPix = 2560, streamDefaultPix = 1600, streamMinView = 16;
// Streamer tasks alive at once, ending ones included: a phone that switches its stream on and
// off in a loop cannot pile up threads.
constexpr std::size_t maxStreamTasks = 8;
// The most Base64 one "sframe" may carry: the rest of its line (kind, numbers, rectangle,
// pointer) stays well under the slack, so no line passes the link's limit.
constexpr std::size_t streamLineSlack = 1024;
constexpr std::size_t streamPngBudget = maxLine - streamLineSlack;

// A rectangle in virtual-desktop pixels.
struct SourceRect {
    std::int64_t x = 0, y = 0, w = 0, h = 0;
    bool operator==(const SourceRect&) const = default;
};

struct OutSize {
    int w = 0, h = 0;
    bool operator==(const OutSize&) const = default;
};

// The pointer's hot spot in virtual-desktop pixels, and whether it shows.
struct CursorPos {
    std::int64_t x = 0, y = 0;
    bool shown = false;
    bool operator==(const CursorPos&) const = default;
};

// What the phone asked to see: a monitor (index into the list) or, with a positive size, a
// viewport; the output width; which request it was.
struct StreamWant {
    std::int64_t mon = 0;
    std::int64_t vx = 0, vy = 0, vw = 0, vh = 0;
    std::int64_t outW = 0;
    std::uint64_t generation = 0;
};

// The view of a "stream" request with `on` (the generation is the caller's).
StreamWant streamWantOf(const Msg& m);
// The source: the monitor asked for (the virtual desktop when the index is not in the list), or
// the viewport moved onto the desktop; a viewport with a side under 16 pixels falls back.
SourceRect streamSource(const StreamWant& want, const std::vector<ScreenMon>& mons, const SourceRect& desk);
// The output size: the wanted width (1600 when none, at most 2560 and the source's own), the
// height in the source's proportion, at least 1.
OutSize streamOutSize(std::int64_t outW, const SourceRect& src);
// The width asked of the sign-in helper for its lock-screen snapshot.
std::int64_t lockScreenWidth(std::int64_t outW);
// 42 while more than a quarter of a known picture changed, else 68.
int streamQuality(bool hasPrevious, std::size_t changed, std::size_t all);
// Sorted by x, then y, equals kept in their order.
void sortMonitors(std::vector<ScreenMon>& mons);
// The pointer as "cur" carries it: [x, y], or [x, y, 0] while hidden.
std::vector<std::int64_t> cursorField(const CursorPos& p);

// The rectangle of a frame as Base64 JPEG pieces of at most budget characters each, cut along
// its tiles (rows first) where one piece would be longer, handed over in order; a piece whose
// encoding fails, or a single tile that cannot fit, comes with its error instead.
using PiecePut = std::function<void(const PixelRect&, Result<std::string>)>;
void encodePieces(const Frame& f, const PixelRect& r, int quality, std::size_t budget, const PiecePut& put);

// One streamer's capture: a frame of the source scaled to ow by oh (the imaging layout), or "no
// screen to capture". A frame handed back is reused for a later one; the capture's system
// objects go with it.
class ScreenGrab {
public:
    virtual ~ScreenGrab() = default;
    virtual Result<std::vector<std::uint8_t>> grab(const SourceRect& src, int ow, int oh) = 0;
    virtual void giveBack(std::vector<std::uint8_t> frame) = 0;
};

// What the streamer needs from the rest of the program.
struct StreamPorts {
    Port<std::unique_ptr<ScreenGrab>()> makeGrab{"stream.makeGrab"};
    Port<std::vector<ScreenMon>()> listMonitors{"stream.listMonitors"};
    Port<SourceRect()> virtualScreen{"stream.virtualScreen"};
    Port<CursorPos()> cursorAt{"stream.cursorAt"};
    // The input desktop cannot be opened: the lock screen or the secure desktop.
    Port<bool()> desktopLocked{"stream.desktopLocked"};
    // The sign-in route: true when it took the message.
    Port<bool(const ClientPtr&, const Msg&)> logonRoute{"stream.logonRoute"};
    Port<void(std::string, std::function<void()>)> startTask{"stream.startTask"};
};
StreamPorts& streamPorts();

// The clock the streamers run on (the system clock; tests swap in a virtual one before any
// streamer starts).
Clock& streamClock();
void setStreamClock(Clock* c);

// "stream" and "sack" from a phone; on its reader task, never waiting.
void streamMsg(const ClientPtr& c, const Msg& m);
// The phone left: its stream stops.
void streamGone(const ClientPtr& c);
// The phone's own input: the streamer looks again 40 ms later.
void streamKick(const ClientPtr& c);

// For tests: true once every streamer task waits for an event with none pending, or has ended;
// false when that did not happen within the time.
bool streamsSettled(std::chrono::milliseconds most);
// Streamer tasks alive, ending ones included.
std::size_t streamTasks();
// For tests: the most Base64 one "sframe" may carry (streamPngBudget until set).
void setStreamPngBudget(std::size_t budget);

} // namespace orv
