// The host has no registry, named events or dialogs: a hand-off finds no running instance, the
// verb and the open-with entries are never written and the dialogs never show.
#include "media/sendto.h"

#include "media/openwith.h"
#include "media/voice.h"

#include "commands/notes.h"

#include <unistd.h>

namespace orv {

std::uint64_t ownProcessId() { return static_cast<std::uint64_t>(::getpid()); }

bool handOffSendPath(const std::string&) { return false; }
void sendEventLoop() {}
void pickFilesToSend() {}
std::filesystem::path downloadsDir() { return documentsDir(); }
Result<std::filesystem::path> downloadsFolder() { return fail("no known folders on this system"); }
void registerSendTo() {}
void unregisterSendTo() {}
void pickVoiceFiles() {}
void registerOpenWith() {}
void unregisterOpenWith() {}
std::string openedFile() { return {}; }
bool handOffVoiceFile(const std::string&) { return false; }
void voiceEventLoop() {}

} // namespace orv
