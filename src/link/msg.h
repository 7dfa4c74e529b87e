#pragma once
// The one record of the phone link: a flat set of optional fields, one compact JSON object
// per line in both directions.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace orv {

struct FocusAnchor; // typing: where a spoken sentence started; never serialised

// One monitor of the screen stream's list.
struct ScreenMon {
    std::int64_t X = 0, Y = 0, W = 0, H = 0;
    bool P = false; // primary; left out when false
    bool operator==(const ScreenMon&) const = default;
};

// One numbered on-screen control; the rectangle stays on the PC.
struct Target {
    std::int64_t N = 0;
    std::string Name;
    std::string Kind;
    std::string Area; // left out when empty
    bool Hot = false; // left out when false
    struct Rect {
        std::int64_t left = 0, top = 0, right = 0, bottom = 0;
        bool operator==(const Rect&) const = default;
    } rect; // never serialised
    bool operator==(const Target&) const = default;
};

struct Msg {
    std::string T;
    std::string Text;
    std::string Key;
    std::int64_t N = 0;
    std::int64_t Del = 0;
    std::string Device;
    std::string Token;
    std::string Code;
    std::string Name;
    std::string ID;
    std::int64_t Port = 0;
    bool Paused = false;
    std::string Error;
    std::string Sig;
    std::string K;
    std::int64_t Mon = 0;
    std::vector<std::int64_t> R;
    bool Fin = false;
    std::vector<std::int64_t> Cur;
    std::vector<ScreenMon> Mons;
    std::string Nl;
    std::string Fp;
    std::string Lang;
    std::optional<bool> Ok;
    std::string Png;
    std::string Secret;
    bool On = false;
    std::optional<bool> Live;
    std::int64_t V = 0;
    std::int64_t Dx = 0;
    std::int64_t Dy = 0;
    std::string Btn;
    std::string Bt;
    std::int64_t Sw = 0;
    std::int64_t Sh = 0;
    std::int64_t X = 0;
    std::int64_t Y = 0;
    bool All = false;
    std::string Src;
    std::vector<Target> Items;
    std::string Pid;
    bool Keep = false;
    std::string Cap;
    std::string Want;
    std::int64_t Age = 0;
    std::vector<std::string> IPs;
    std::string Wake;
    bool Speak = false;
    std::int64_t End = 0;
    std::string Fix;
    std::vector<std::string> Steps;
    std::string Look;
    std::string Au;
    std::string Ready;
    std::int64_t Rate = 0;
    std::int64_t Ch = 0;
    std::int64_t Size = 0;
    std::string Guide; // raw JSON text, passed through byte for byte; empty when absent

    std::shared_ptr<FocusAnchor> anchor; // rides on the typing queue only

    // Serialised fields only (the anchor is not compared).
    bool sameFields(const Msg& o) const;
};

// Longest line a reader accepts, without its line feed.
constexpr std::size_t maxLine = 1048576;
// Deepest nesting of arrays and objects a line may hold, the record's own object included; a deeper
// line is dropped, so hostile nesting cannot exhaust the stack.
constexpr int maxJsonDepth = 128;

// The most elements a decoded list keeps: the largest count a sender of this record makes (four
// numbers of a rectangle, a cursor of x, y and a hidden mark, 150 targets of a scan with links and
// list items). Lists nobody bounds (monitors, addresses, practice steps) get generous caps. Past its
// cap a list is cut, not refused: the elements beyond are still checked, so a wrong type drops the
// line as before, but they are not kept. A real sender never reaches a cap, and a line cannot build
// more records than these, whatever its length.
constexpr std::size_t maxRectNumbers = 4;
constexpr std::size_t maxCursorNumbers = 3;
constexpr std::size_t maxMonitors = 64;
constexpr std::size_t maxTargetItems = 150;
constexpr std::size_t maxAddresses = 64;
constexpr std::size_t maxSteps = 256;

// Longest line taken from a connection that has not signed in, without its line feed: a real
// "hello" or "pair" is a few hundred bytes.
constexpr std::size_t maxPreAuthLine = 4096;

// The compact JSON object, keys in record order, empty values left out (t always written). Invalid
// UTF-8 in texts is written as U+FFFD. `Guide` is written as held (bad UTF-8 in it as U+FFFD); a
// value that is not one JSON value is left out rather than break the line.
std::string encodeMsg(const Msg& m);
// encodeMsg appended to out, for callers that reuse a buffer.
void appendMsg(std::string& out, const Msg& m);
// encodeMsg plus one line feed.
std::string encodeLine(const Msg& m);

// One line (the line feed may be included). Nothing when the line is not a JSON object of this
// record: bad syntax, or a value of the wrong JSON type for its key (null reads as empty), an
// integer with a fraction or exponent or outside 64 bits, nesting deeper than maxJsonDepth. Keys
// the record lacks are ignored, the last of a repeated key wins; bad UTF-8 in strings becomes
// U+FFFD; `guide` keeps the bytes of its value (bad UTF-8 in them also becomes U+FFFD); never throws.
std::optional<Msg> decodeMsg(std::string_view line);

// One line of a connection that has not signed in, checked before anything is decoded: longer than
// maxPreAuthLine (line feed not counted), the connection is to be closed; otherwise only a JSON
// object whose kind (its last `t`) is "ping", "pair_request", "pair" or "hello" is decoded, and
// every other line is dropped unread, as the handlers would ignore it anyway.
struct PreAuthLine {
    bool close = false;
    std::optional<Msg> msg;
};
PreAuthLine preAuthLine(std::string_view line);

// A text that came from a phone, fit for a log line: as it is when nothing in it needs an escape,
// else quoted(), so no phone can start a line of its own or hide bytes in the log.
std::string phoneText(std::string_view s);

} // namespace orv
