#pragma once
// What the phone hands over outside typing: a transcript written line by line into a Markdown
// file under Documents, and the PC's selection or clipboard text sent on request.
#include "base/clock.h"
#include "base/error.h"
#include "link/client.h"
#include "link/msg.h"

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <string_view>

namespace orv {

class NoteFiles;

constexpr std::size_t maxClipRunes = 20000;

// Documents\Orvalesca\Transcripts.
std::filesystem::path transcriptsDir();
// "2025-03-03 09-05", matched whole.
bool transcriptID(std::string_view id);

struct TranscriptWrite {
    std::int64_t lines = 0; // written so far
    std::filesystem::path path;
    Error error; // none when the step succeeded
};

// The transcripts of this run of the program and how many lines of each are written.
class Transcripts {
public:
    explicit Transcripts(NoteFiles* files = nullptr); // null: the notes' file layer
    TranscriptWrite writeTranscript(const std::filesystem::path& folder, std::string_view id, std::string_view key,
                                    std::int64_t from, std::string_view text, WallTime now);

private:
    NoteFiles* files_;
    std::mutex transcriptMu;
    std::map<std::string, std::int64_t, std::less<>> transcriptLines; // under transcriptMu
};

// The replies go to c.
void handleTranscript(Transcripts& t, const std::filesystem::path& folder, const ClientPtr& c, const Msg& m,
                      WallTime now);
void handleTranscript(const ClientPtr& c, const Msg& m);
void handleClipGet(const ClientPtr& c, const std::string& lang);

} // namespace orv
