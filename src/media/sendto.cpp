/*
 * Brings files from outside to the sender along two paths. A dropped file arrives in Base64
 * pieces: begin opens a file in the outbox and registers it under a key, each piece appends to it,
 * and end takes the key out and queues the file if the byte count matches. A right-clicked item
 * arrives as a small ".path" file, written by one process and read, deleted and sent by another.
 * The table of drops has one mutex and each drop has its own for its file. The rest splits a file
 * dialog's buffer and writes the Explorer verb's registry keys.
 */
#include "media/sendto.h"

#include "base/file.h"
#include "base/log.h"
#include "base/random.h"
#include "base/task.h"
#include "base/utf.h"
#include "media/base64.h"
#include "media/ports.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

namespace orv {

// The staging start's process id, in the hand-off file's name (sendto_windows.cpp, _posix.cpp).
std::uint64_t ownProcessId();

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

struct DropFile {
    std::mutex mu; // one piece at a time into the file
    std::ofstream f;
    fs::path path;
    std::string name;
    std::int64_t size = 0;
    // Bytes written so far; it grows only after a successful write and never passes size.
    std::int64_t got = 0;
};

// dropMu guards the map and the counter only. File work runs under the drop's own mutex, and the
// two are never held together, so a slow write to one drop does not hold up the others.
struct Drops {
    std::mutex dropMu;
    std::map<std::string, std::shared_ptr<DropFile>> dropFiles;
    std::int64_t dropSeq = 0;
};
Drops& drops = *new Drops;

std::shared_ptr<DropFile> findDrop(const std::string& key) {
    std::lock_guard lk(drops.dropMu);
    auto it = drops.dropFiles.find(key);
    return it == drops.dropFiles.end() ? nullptr : it->second;
}

// Lookup and erase share one lock, so of two callers ending the same key one gets the drop and the
// other null: a single owner queues or deletes the file. A piece still writing keeps the object
// alive through its own pointer.
std::shared_ptr<DropFile> takeDrop(const std::string& key) {
    std::lock_guard lk(drops.dropMu);
    auto it = drops.dropFiles.find(key);
    if (it == drops.dropFiles.end()) return nullptr;
    auto d = std::move(it->second);
    drops.dropFiles.erase(it);
    return d;
}

// The page's name for a file: its last element, with "\" a separator as much as "/".
std::string lastElement(std::string_view a) {
    auto cut = a.find_last_of("/\\");
    return std::string(cut == std::string_view::npos ? a : a.substr(cut + 1));
}

// Reads digits up to the first other character: "12x" gives 12, while "abc", an empty text or a
// number too large for 64 bits gives 0.
std::int64_t leadingNumber(std::string_view s) {
    std::int64_t n = 0;
    auto r = std::from_chars(s.data(), s.data() + s.size(), n);
    return r.ec == std::errc() ? n : 0;
}

std::string dropBegin(const std::string& a, const std::string& b) {
    // A missing or negative size becomes 0, and such a drop then accepts no bytes.
    std::int64_t size = std::max<std::int64_t>(leadingNumber(b), 0);
    if (size > fxMaxSize) {
        std::string line = fxText("big", a);
        mediaPorts().previewSet(line, false, 6000);
        fxSetLine(line);
        return {};
    }
    if (!vnPhone()) {
        fxSetLine(fxText("nophone", ""));
        return {};
    }
    fs::path out = outboxDir();
    if (auto s = makeDirs(out); !s) {
        logf("window drop: {}", s.error().message());
        return {};
    }
    auto d = std::make_shared<DropFile>();
    d->path = out / ("drop-" + randomHex(8));
    // A new file only: never one that is already there.
    if (!fileExists(d->path)) d->f.open(d->path, std::ios::binary | std::ios::out | std::ios::trunc);
    // Also true when the random name was already taken, since the open is skipped then.
    if (!d->f.is_open()) {
        logf("window drop: cannot create {}", pathText(d->path.filename()));
        return {};
    }
    d->name = lastElement(a);
    d->size = size;
    std::string key;
    {
        // The drop is registered only once its file is open, so a key that was handed out has a
        // file behind it. Keys count up as d1, d2 and are not reused while the process runs.
        std::lock_guard lk(drops.dropMu);
        key = fmt::format("d{}", ++drops.dropSeq);
        drops.dropFiles.emplace(key, d);
    }
    fxSetLine(fxText("reading", a));
    return key;
}

// Closes and deletes a drop that will not be sent.
void discard(DropFile& d) {
    std::lock_guard lk(d.mu);
    d.f.close();
    (void)removeFile(d.path);
}

// One failed piece ends the whole drop: it leaves the table, its file is deleted and later pieces
// with that key answer "gone".
std::string dropPiece(const std::string& key, const std::string& b) {
    auto d = findDrop(key);
    if (!d) return "gone";
    std::string why;
    {
        std::lock_guard lk(d->mu);
        auto bytes = unbase64(b);
        // The size is checked before the write, so the file cannot outgrow what was announced:
        // with size 10 and got 8, a piece of 3 bytes makes 11 and is refused unwritten.
        if (!bytes) why = "bad Base64";
        else if (d->got + static_cast<std::int64_t>(bytes->size()) > d->size) why = "more than announced";
        else if (!d->f.write(bytes->data(), static_cast<std::streamsize>(bytes->size()))) why = "write failed";
        else d->got += static_cast<std::int64_t>(bytes->size());
    }
    if (why.empty()) return "ok";
    logf("window drop: {}", why);
    // The piece's lock has been released by now, which discard needs because it locks the same
    // mutex. Null means that an end, an abort or another failed piece took the drop first and
    // deals with the file.
    if (auto gone = takeDrop(key)) discard(*gone);
    return "error";
}

std::string dropEnd(const std::string& key, bool abort) {
    auto d = takeDrop(key);
    if (!d) return "gone";
    bool whole;
    {
        // Waits for a piece that is still writing; the key is already out of the table, so no
        // later piece can find the drop.
        std::lock_guard lk(d->mu);
        // Closing writes out what the stream still buffers and sets its fail bit if that goes
        // wrong, so it must come before the check.
        d->f.close();
        // A file that could not be written whole is not sent as if it were.
        whole = !abort && d->got == d->size && !d->f.fail();
    }
    if (!whole) {
        (void)removeFile(d->path);
        return "error";
    }
    // The page's name travels along because the file on disk is called "drop-" and random hex.
    queueFiles({FxJob{.path = d->path, .name = d->name, .temp = true}});
    return "ok";
}

// Reads the time from a name such as "1700000000000000000-4321.path". The part before the first
// dash must be a number throughout: "12a-3.path" gives nothing.
std::optional<std::int64_t> stagedAt(std::string_view name) {
    auto dash = name.find('-');
    if (dash == std::string_view::npos || dash == 0) return std::nullopt;
    std::int64_t n = 0;
    auto r = std::from_chars(name.data(), name.data() + dash, n);
    if (r.ec != std::errc() || r.ptr != name.data() + dash) return std::nullopt;
    return n;
}

std::int64_t unixNanosNow() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

constexpr std::size_t pathFileLimit = 64 * 1024;
// 600 s in nanoseconds, the unit of the time in a staged file's name.
constexpr std::int64_t stagedForNanos = 600'000'000'000;

} // namespace

// An operation it does not know leaves the initial "error". An abort never answers "ok", since
// dropEnd reports a drop it discarded as "error".
std::string windowFile(const std::string& op, const std::string& a, const std::string& b) {
    std::string out = "error";
    guard("window file", [&] {
        if (op == "begin") out = dropBegin(a, b);
        else if (op == "piece") out = dropPiece(a, b);
        else if (op == "end") out = dropEnd(a, false);
        else if (op == "abort") out = dropEnd(a, true) == "gone" ? "gone" : "error";
    });
    return out;
}

std::size_t dropsOpen() {
    std::lock_guard lk(drops.dropMu);
    return drops.dropFiles.size();
}

Status stageSendPath(const std::string& path, const fs::path& outbox) {
    std::error_code ec;
    fs::path p = u8path(path);
    // Made absolute here because the process that reads the path may have another current
    // directory.
    fs::path abs = fs::absolute(p, ec);
    if (ec) abs = p;
    if (auto s = makeDirs(outbox); !s) return s;
    fs::path f = outbox / fmt::format("{}-{}.path", unixNanosNow(), ownProcessId());
    // Whole or not at all: the instance reads and deletes every ".path" file it sees, and the
    // temporary name never ends in ".path".
    return writeFileAtomic(f, pathText(abs));
}

void takeSendPaths(bool now, const fs::path& outbox, std::chrono::milliseconds poll) {
    // The names are collected first, so the deletions below do not disturb the directory listing.
    std::vector<std::string> names;
    std::error_code ec;
    for (fs::directory_iterator it(outbox, ec), end; !ec && it != end; it.increment(ec)) {
        std::string n = pathText(it->path().filename());
        if (n.ends_with(".path")) names.push_back(std::move(n));
    }
    if (ec || names.empty()) return;
    // A path staged by this very start waits a little for a phone to sign in.
    for (int i = 0; !now && i < 40 && !vnPhone(); ++i)
        std::this_thread::sleep_for(poll);
    std::sort(names.begin(), names.end());
    // Taken after the wait for a phone, so that wait, up to 20 s at the default poll, counts
    // towards an item's age.
    std::int64_t at = unixNanosNow();
    std::vector<std::string> paths;
    for (const auto& n : names) {
        fs::path f = outbox / u8path(n);
        auto text = readFile(f, pathFileLimit);
        (void)removeFile(f);
        // The removal has already been tried, so an item that is unreadable, empty, too old or
        // without a time in its name is dropped and not kept for a later pass.
        if (!text || text->empty()) continue;
        auto staged = stagedAt(n);
        if (staged && at - *staged <= stagedForNanos) paths.push_back(std::move(*text));
    }
    if (paths.empty()) return;
    logf("send to phone: {} item(s) from the right-click menu", paths.size());
    sendFilesToPhone(paths);
}

// An empty part is the double NUL that ends the list. "C:\Docs", "a.txt" and "b.txt" give
// C:\Docs\a.txt and C:\Docs\b.txt; a single part is already a full path and is returned as it is.
std::vector<std::string> splitPicked(std::u16string_view buffer) {
    std::vector<std::string> parts;
    while (!buffer.empty()) {
        auto nul = buffer.find(u'\0');
        auto part = buffer.substr(0, nul);
        if (part.empty()) break;
        parts.push_back(fromUtf16(part));
        if (nul == std::u16string_view::npos) break;
        buffer.remove_prefix(nul + 1);
    }
    if (parts.size() <= 1) return parts;
    std::vector<std::string> out;
    const std::string& folder = parts.front();
    // A drive's root comes with its backslash already.
    std::string sep = folder.ends_with('\\') ? "" : "\\";
    for (std::size_t i = 1; i < parts.size(); ++i)
        out.push_back(folder + sep + parts[i]);
    return out;
}

std::string sendVerbKey(std::string_view parent) { return fmt::format("{}\\shell\\Orvalesca.SendToPhone", parent); }

// The quotes keep a path with spaces in one argument; Explorer puts the clicked item's path in
// place of %1.
std::string sendVerbCommand(std::string_view exe) { return fmt::format("\"{}\" --send-to-phone \"%1\"", exe); }

void registerSendToIn(ClassesKeys& keys, std::string_view exe) {
    std::string command = sendVerbCommand(exe);
    // When the command under the first parent already matches, nothing is written. A program
    // started from another folder has another command, so the verb is written again.
    if (auto now = keys.readString(sendVerbKey(sendVerbParents[0]) + "\\command", ""); now && *now == command) return;
    for (auto parent : sendVerbParents) {
        std::string key = sendVerbKey(parent);
        // All three writes of a parent run before the first result is looked at.
        Status results[] = {
            keys.writeString(key, "MUIVerb", std::string(sendVerbName)),
            keys.writeString(key, "Icon", fmt::format("\"{}\",0", exe)),
            keys.writeString(key + "\\command", "", command),
        };
        for (const auto& s : results)
            if (!s) {
                logf("send to phone menu: {}", s.error().message());
                return;
            }
    }
    logLine("send to phone: added to the right-click menu");
}

void unregisterSendToIn(ClassesKeys& keys) {
    for (auto parent : sendVerbParents) {
        // The command subkey goes first, because deleteKey takes only a key without subkeys.
        std::string key = sendVerbKey(parent);
        (void)keys.deleteKey(key + "\\command");
        (void)keys.deleteKey(key);
    }
}

} // namespace orv
