#pragma once
// "Open with" for voice-message files: the registration under the current user's classes, and the
// hand-off of an opened file from a second start to the running instance through the folder
// "incoming" and a named event.
#include "base/clock.h"
#include "base/error.h"
#include "media/sendto.h"

#include <array>
#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace orv {

inline constexpr std::array<std::string_view, 8> openWithTypes = {".opus", ".ogg", ".oga", ".m4a",
                                                                  ".aac",  ".amr", ".mp3", ".wav"};
inline constexpr std::string_view voiceProgId = "Orvalesca.VoiceMessage";
inline constexpr std::string_view voiceAppKey = "Applications\\Orvalesca.exe";

std::filesystem::path incomingDir();
// Files are written whole here first, then moved into "incoming": the taker skips folders.
inline constexpr std::string_view incomingPartial = "partial";

// The voice file the arguments after the program's name name: none with "--send-to-phone",
// else the first one that does not begin with "--" and is an existing file.
std::string openedFileIn(const std::vector<std::string>& args);
std::string openedFile();

// Copies the file into "incoming" as "<Unix ns> <base name>", whole or not at all.
Status stageVoiceFile(const std::string& path, const std::filesystem::path& incoming = incomingDir());
// Stages the file and signals the running instance; false when none runs or staging failed.
bool handOffVoiceFile(const std::string& path);
// The time in a staged file's name; the epoch when there is none.
WallTime fileTime(std::string_view name);
// Sends what "incoming" holds, in name order, 500 ms apart; files staged more than 600 s ago are
// only deleted. Unless now, first waits up to 40 polls of 500 ms for a phone.
void takeIncoming(bool now, const std::filesystem::path& incoming = incomingDir());
// The running instance's side: from its first call the tray's message loop waits on the event.
void voiceEventLoop();

std::string openWithCommand(std::string_view exe);
// Every value is written before the errors are looked at; notify runs only when all succeeded.
void registerOpenWithIn(ClassesKeys& keys, std::string_view exe, const std::function<void()>& notify);
void unregisterOpenWithIn(ClassesKeys& keys, const std::function<void()>& notify);
void registerOpenWith();
void unregisterOpenWith();

} // namespace orv
