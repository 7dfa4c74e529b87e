#pragma once
// Files and folders to the phone: one sender task drains the queue, sending each file in Base64
// chunks with a window of unacknowledged ones; folders are zipped into the outbox first.
#include "base/error.h"
#include "link/client.h"
#include "link/msg.h"
#include "ui/state.h" // fxView: the running transfer as the page shows it

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace orv {

struct FxJob {
    std::string id;
    std::filesystem::path path;
    std::string name;
    bool temp = false; // the program's own file: deleted when its transfer ends or it is dropped
};

constexpr std::int64_t fxMaxSize = 4294967296; // 4 GiB; exactly that is allowed
constexpr int fxMinProto = 5;
constexpr std::size_t fxInboxCap = 64;

// Chunk size and the most chunks in flight for a phone's transport.
struct FxWindow {
    std::size_t chunk;
    std::int64_t window;
};
FxWindow fxWindowFor(bool bluetooth);

// The entry of every sender: folders are zipped here, on the caller's task, then everything is
// queued together. A fxStop while this packs drops what it packed.
void sendFilesToPhone(const std::vector<std::string>& paths);
// Queues ready jobs (the page's dropped files); starts the sender when it is idle.
void queueFiles(std::vector<FxJob> jobs);
// A phone's "fx" (the dispatch, on its reader task): only an answer of the running transfer's
// phone reaches it; never blocks.
void fxFromPhone(const ClientPtr& c, const Msg& m);
// The disconnect clean-up: the phone is gone.
void fxGone(const ClientPtr& c);
// The page's cancel: drops the queue and stops the transfer running or being prepared.
void fxStop();
void fxDropQueue();
// Jobs waiting behind the running one.
std::size_t fxQueueLength();
// For the page state: the running transfer, the last result line for 120 s, or nothing.
std::optional<fxView> fxState();
// The page state's "phoneFiles": the phone a transfer would go to can receive files.
bool phoneFiles();
std::string fxText(std::string_view key, std::string_view arg);
// The page's result line (shown for 120 s once no transfer runs).
void fxSetLine(const std::string& line);

// The phone a feature started on the PC goes to: the last active phone when signed in, else the
// first signed-in phone, else none.
ClientPtr vnPhone();

std::filesystem::path outboxDir();
// Packs the folder into a new ZIP file in the outbox; the entry names begin with the folder's name.
Result<std::filesystem::path> zipFolder(const std::filesystem::path& folder,
                                        const std::filesystem::path& outbox = outboxDir());
// Deletes what has lain in the outbox for more than an hour.
void cleanOutbox(const std::filesystem::path& outbox = outboxDir());

// How long the sender waits for the phone (tests shorten them).
struct FxTimeouts {
    std::chrono::milliseconds ready{20000};
    std::chrono::milliseconds chunk{30000};
    std::chrono::milliseconds saved{30000};
};
void setFxTimeouts(const FxTimeouts& t);
// Whether the sender task is running (tests wait for it to end).
bool fxBusyNow();

} // namespace orv
