/*
 * Passes an opened voice file between processes through a folder, and enters the program in the
 * "Open with" list of Windows. stageVoiceFile puts a copy there under a name that begins with the
 * time; takeIncoming sorts by that name, drops what is too old and gives the rest to
 * transcribeVoiceData. The name's format is the contract between the two. The registry functions
 * work only through the ClassesKeys they are given.
 */
#include "media/openwith.h"

#include "base/file.h"
#include "base/log.h"
#include "base/utf.h"
#include "core/config.h"
#include "media/filesend.h"
#include "media/ports.h"
#include "media/voice.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>

namespace orv {

std::uint64_t ownProcessId();

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The age limit both for half-written files and for staged ones still waiting to be sent.
constexpr auto stagedFor = 600s;

// A write that never finished (a start that ended midway) is removed once it is old.
void cleanPartial(const fs::path& incoming) {
    std::error_code ec;
    auto now = fs::file_time_type::clock::now();
    // A missing folder sets ec, and the loop does not run. Going by the last write spares a copy
    // that another process is writing now.
    for (fs::directory_iterator it(incoming / incomingPartial, ec), end; !ec && it != end; it.increment(ec)) {
        std::error_code e2;
        auto t = fs::last_write_time(it->path(), e2);
        if (!e2 && now - t > stagedFor) fs::remove_all(it->path(), e2);
    }
}

} // namespace

fs::path incomingDir() { return configDir() / "incoming"; }

std::string openedFileIn(const std::vector<std::string>& args) {
    if (std::find(args.begin(), args.end(), "--send-to-phone") != args.end()) return {};
    for (const auto& a : args) {
        if (a.starts_with("--")) continue;
        std::error_code ec;
        if (fs::is_regular_file(u8path(a), ec)) return a;
    }
    return {};
}

Status stageVoiceFile(const std::string& path, const fs::path& incoming) {
    fs::path p = u8path(path);
    std::error_code ec;
    auto size = fs::file_size(p, ec);
    // This spares reading a file that is too big. If the size cannot be read, readFile below
    // reports the error, and its own limit catches a file that has grown since.
    if (!ec && size > vnMaxSize) return fail("too big");
    auto bytes = readFile(p, vnMaxSize);
    if (!bytes) {
        // Depends on the wording of readFile's message; with other words the caller would get that
        // message instead of "too big".
        if (bytes.error().message().ends_with("file too large")) return fail("too big");
        return fail(bytes.error());
    }
    fs::path partial = incoming / incomingPartial;
    if (auto s = makeDirs(partial); !s) return s;
    // Present-day nanosecond counts all have 19 digits, so sorting the names as text sorts them by
    // time. The first blank ends the number, and the base name may hold more blanks.
    std::string name = fmt::format("{} {}", unixNanos(std::chrono::system_clock::now()), fileNameOf(path));
    // Whole in the side folder first: the taker reads and deletes whatever lies in "incoming".
    fs::path half = partial / u8path(fmt::format("{}.{}", name, ownProcessId()));
    if (auto s = writeFileAtomic(half, *bytes); !s) return s;
    if (auto s = moveFile(half, incoming / u8path(name)); !s) {
        (void)removeFile(half);
        return s;
    }
    return {};
}

// All the text before the first blank must be a number: "12x a.ogg" gives the epoch, which
// takeIncoming finds too old, so such a file is deleted and not sent.
WallTime fileTime(std::string_view name) {
    auto blank = name.find(' ');
    std::string_view num = name.substr(0, blank);
    std::int64_t n = 0;
    auto r = std::from_chars(num.data(), num.data() + num.size(), n);
    if (num.empty() || r.ec != std::errc() || r.ptr != num.data() + num.size()) return WallTime{};
    return WallTime(std::chrono::nanoseconds(n));
}

void takeIncoming(bool now, const fs::path& incoming) {
    cleanPartial(incoming);
    std::vector<std::string> names;
    std::error_code ec;
    bool any = false;
    for (fs::directory_iterator it(incoming, ec), end; !ec && it != end; it.increment(ec)) {
        any = true;
        std::error_code e2;
        if (it->is_directory(e2)) continue;
        names.push_back(pathText(it->path().filename()));
    }
    if (ec || !any) return;
    // At most 20 s. The names were gathered before the wait, so a file that arrives during it is
    // left for the next call.
    for (int i = 0; !now && i < 40 && !vnPhone(); ++i)
        voiceSleep(500ms);
    std::sort(names.begin(), names.end());
    for (std::size_t i = 0; i < names.size(); i++) {
        const std::string& n = names[i];
        fs::path f = incoming / u8path(n);
        // Removed before anything is checked or sent, so a file that cannot be read or sent does
        // not come round again.
        auto bytes = readFile(f, vnMaxSize);
        (void)removeFile(f);
        if (!bytes || voiceClock().now() - fileTime(n) > stagedFor) continue;
        ClientPtr phone = vnPhone();
        // The phone is looked up anew for each file, as it may leave in between. The files after
        // this one stay in the folder for a later call.
        if (!phone) {
            mediaPorts().previewSet(vnText("nophone"), false, 6000);
            return;
        }
        if (i > 0) voiceSleep(500ms);
        logf("open with: {}", n);
        auto blank = n.find(' ');
        transcribeVoiceData(phone, blank == std::string::npos ? std::string() : n.substr(blank + 1), *bytes);
    }
}

// The quotes keep a path with blanks together as one argument; Windows puts the opened file's path
// in place of %1.
std::string openWithCommand(std::string_view exe) { return fmt::format("\"{}\" \"%1\"", exe); }

void registerOpenWithIn(ClassesKeys& keys, std::string_view exe, const std::function<void()>& notify) {
    std::string command = openWithCommand(exe);
    std::string prog(voiceProgId), app(voiceAppKey);
    // The same command means the same exe path, and nothing is written or notified. A moved exe
    // has another path, so all values are written again.
    if (auto now = keys.readString(prog + "\\shell\\open\\command", ""); now && *now == command) return;
    const std::string friendly = "Orvalesca: transcribe the voice message";
    std::vector<Status> results = {
        keys.writeString(prog, "", "Voice message"),
        keys.writeString(prog, "FriendlyTypeName", "Voice message"),
        keys.writeString(prog + "\\DefaultIcon", "", fmt::format("\"{}\",0", exe)),
        keys.writeString(prog + "\\shell\\open", "FriendlyAppName", friendly),
        keys.writeString(prog + "\\shell\\open\\command", "", command),
        keys.writeString(app, "FriendlyAppName", friendly),
        keys.writeString(app + "\\shell\\open\\command", "", command),
    };
    for (auto ext : openWithTypes) {
        // The program's id is the value's name and its data stays empty: this adds an entry to the
        // list without changing the default program.
        results.push_back(keys.writeString(std::string(ext) + "\\OpenWithProgids", prog, ""));
        results.push_back(keys.writeString(app + "\\SupportedTypes", std::string(ext), ""));
    }
    for (const auto& s : results)
        if (!s) {
            logf("open with: {}", s.error().message());
            return;
        }
    if (notify) notify();
    logLine("open with: Orvalesca offered for voice message files");
}

void unregisterOpenWithIn(ClassesKeys& keys, const std::function<void()>& notify) {
    std::string prog(voiceProgId), app(voiceAppKey);
    // Only our own value goes; the key itself may list other programs.
    for (auto ext : openWithTypes)
        (void)keys.deleteValue(std::string(ext) + "\\OpenWithProgids", prog);
    // Subkeys come before their parents, since a plain registry delete refuses a key that still
    // has subkeys. Failures are ignored, as a key may already be absent.
    for (const std::string& k :
         {prog + "\\shell\\open\\command", prog + "\\shell\\open", prog + "\\shell", prog + "\\DefaultIcon", prog,
          app + "\\shell\\open\\command", app + "\\shell\\open", app + "\\shell", app + "\\SupportedTypes", app})
        (void)keys.deleteKey(k);
    if (notify) notify();
}

} // namespace orv
