#pragma once
// How files reach the sender from outside: the page's dropped files in Base64 pieces, the
// Explorer verb (a second start hands its path over through the outbox and a named event) and
// the open-file dialog.
#include "base/error.h"
#include "media/filesend.h"

#include <array>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace orv {

// The page's drop host, bound as orvalescaFile: "begin" (name, size) gives a drop key or an empty
// text when refused; "piece" (key, Base64), "end" and "abort" (key) answer "ok", "gone" or "error".
std::string windowFile(const std::string& op, const std::string& a, const std::string& b);
// Drops under way (tests check that nothing is left behind).
std::size_t dropsOpen();

// The hand-off file of one item: "<Unix ns>-<process id>.path" in the outbox, holding the path.
Status stageSendPath(const std::string& path, const std::filesystem::path& outbox = outboxDir());
// Stages the path for the running instance and signals it; false when none runs or staging failed.
bool handOffSendPath(const std::string& path);
// Sends what the outbox holds staged, oldest first; items staged more than 600 s ago are dropped.
// Unless now, first waits up to 40 polls for a phone (a path staged by this start).
void takeSendPaths(bool now, const std::filesystem::path& outbox = outboxDir(),
                   std::chrono::milliseconds poll = std::chrono::milliseconds(500));
// The running instance's side: cleans the outbox and sends what this start staged; from then on the
// tray's message loop waits on the event, and each signal sends what the starts staged.
void sendEventLoop();

// The open-file dialog of the tray item and the page; the chosen files go to the phone.
void pickFilesToSend();
// The paths of a multi-select dialog's buffer: one full path, or a folder followed by names.
std::vector<std::string> splitPicked(std::u16string_view buffer);
// The user's Downloads folder, else the Documents folder.
std::filesystem::path downloadsDir();
// The Downloads known folder alone, or why it cannot be had.
Result<std::filesystem::path> downloadsFolder();

// The Explorer verb on files and folders, under the current user's "Software\Classes".
inline constexpr std::array<std::string_view, 2> sendVerbParents = {"*", "Directory"};
inline constexpr std::string_view sendVerbName = "Send to phone (Orvalesca)";
std::string sendVerbKey(std::string_view parent);
std::string sendVerbCommand(std::string_view exe);

// The registry below "Software\Classes" of the current user.
class ClassesKeys {
public:
    virtual ~ClassesKeys() = default;
    // A key's string value ("" names the default value); an error when it cannot be read.
    virtual Result<std::string> readString(const std::string& key, const std::string& name) = 0;
    // Creates or opens the key and writes the string value.
    virtual Status writeString(const std::string& key, const std::string& name, const std::string& data) = 0;
    // Deletes a key that has no subkeys; a missing key is no error.
    virtual Status deleteKey(const std::string& key) = 0;
    // Deletes one value of an existing key; an error when the key cannot be opened.
    virtual Status deleteValue(const std::string& key, const std::string& name) = 0;
};
// Writes the verb for each parent in order; the first failing parent is logged and ends it.
void registerSendToIn(ClassesKeys& keys, std::string_view exe);
void unregisterSendToIn(ClassesKeys& keys);
// The same on the real registry; nothing in packaged mode.
void registerSendTo();
void unregisterSendTo();

} // namespace orv
