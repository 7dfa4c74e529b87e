#pragma once
// Voice messages: an audio file is sent whole to a phone in "vn" pieces, and the phone's text comes
// back ("vn_text") to the clipboard, the island and, when set, a file in Documents.
#include "base/clock.h"
#include "base/error.h"
#include "link/client.h"
#include "link/msg.h"

#include <array>
#include <chrono>
#include <cstddef>
#include <ctime>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace orv {

constexpr std::size_t vnMaxSize = 26'214'400; // 25 MiB; exactly that is sent
constexpr std::size_t vnPieceSize = 196'608;
// A phone's "vn_text" answers waiting behind the one being handled, in arrival order.
constexpr std::size_t vnQueueCap = 32;

inline constexpr std::array<std::string_view, 12> voiceExts = {
    ".opus", ".ogg", ".oga", ".m4a", ".mp3", ".wav", ".aac", ".amr", ".3gp", ".webm", ".mp4", ".flac"};

bool isVoiceFile(const std::string& path);
// The last part of a path, cut at either slash.
std::string fileNameOf(std::string_view path);
// The voice texts in the phone's language (Hebrew or English); arg fills "hearing".
std::string vnText(const std::string& key, const std::string& arg = "");

// The "data" pieces and the closing "end" of one file.
std::vector<Msg> vnMessages(const std::string& id, const std::string& name, std::string_view bytes);
// The one sender of "vn": registers the job, sends the pieces in bursts of 8 and starts its 30 s
// answer timer. Runs on the caller's task.
void transcribeVoiceData(const ClientPtr& phone, const std::string& name, std::string_view bytes);
void transcribeVoiceFile(const std::string& path);
// The voice files of the list, in order, 500 ms apart; "notaudio" when there is none.
void transcribeFiles(const std::vector<std::string>& paths);

// A phone's "vn_text" (the dispatch, on its reader task): queued for the one worker, never blocks;
// dropped and logged when the queue is full.
void handleVoiceText(const ClientPtr& c, const Msg& m);
// The same, on the calling task.
void handleVoiceTextNow(const ClientPtr& c, const Msg& m);
// A voice message is waiting for its text.
bool vnBusy();

// The last count code points of a long text, from a word's start, after "…".
std::string vnTail(std::string_view text, std::size_t count = 140);

std::filesystem::path voiceNotesDir();
// Writes the text as "<date> <time> <name>.txt" in folder; never over an existing file.
Result<std::filesystem::path> saveVoiceText(const std::filesystem::path& folder, const std::string& name,
                                            const std::string& text, const std::tm& local);

// The voice-message file picker of the tray item.
void pickVoiceFiles();

// The clock and the pauses of the voice code (tests set a virtual clock and record the pauses;
// empty ones put back the real time).
struct VoiceTiming {
    Clock* clock = nullptr;
    std::function<void(std::chrono::milliseconds)> sleep;
};
void setVoiceTiming(VoiceTiming t);
Clock& voiceClock();
void voiceSleep(std::chrono::milliseconds d);

// Jobs waiting for their text (tests check nothing is left behind).
std::size_t vnJobCount();
void vnForgetJobs();

} // namespace orv
