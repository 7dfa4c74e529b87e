#pragma once
// The daily look at the product web site for a newer version, and the download, checks and start
// of its installer. The HTTPS client, the signature check and the installer's start are ports the
// Windows build fills (WinHTTP, WinVerifyTrust, ShellExecuteW); everything else is here.
#include "base/clock.h"
#include "base/error.h"
#include "base/port.h"

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace orv {

// The product web site's host, and the publisher whose signature an installer must carry.
inline constexpr std::string_view productSite = "orvalesca.com";
inline constexpr std::string_view productPublisher = "Orvalesca";
std::string siteHost();

inline constexpr std::int64_t updateMaxSize = 104857600;
inline constexpr std::size_t updateFeedLimit = 65536;
inline constexpr std::size_t updateNotesLimit = 500;
inline constexpr auto updateRequestLimit = std::chrono::seconds(600);
inline constexpr auto updateFirstWait = std::chrono::seconds(120);
inline constexpr auto updateEvery = std::chrono::hours(1);
inline constexpr int updateMaxRequests = 5;

struct updateInfo {
    std::string Version;
    std::string URL;
    std::string Sha256;
    std::int64_t Size = 0;
    std::string Notes;
    bool operator==(const updateInfo&) const = default;
};

// An address that passed the host rule, split once: the request goes to exactly these.
struct UpdateAddress {
    std::string host;   // lower-case
    std::string target; // path and query, starting with "/"
};
// Parses strictly: "https", a host of letters, digits, "-" and "." only (no user info, port,
// escape or backslash), that is the site or www. before it; nothing when any of that fails.
std::optional<UpdateAddress> updateAddress(std::string_view url);
bool updateHostOK(std::string_view url);

// Two to four numbers from 0 to 99999 joined by "."; spaces around each are ignored.
std::optional<std::vector<int>> splitVersion(std::string_view v);
bool newerVersion(std::string_view a, std::string_view b);

Result<updateInfo> parseUpdateInfo(std::string_view bytes);

// One GET as the transport carries it. send() blocks until the headers arrived; read() gives the
// next piece of the body (0 at its end). cancel() may come from another thread at any time and
// makes a blocked send or read return an error. The transport never follows a redirect itself.
class UpdateRequest {
public:
    virtual ~UpdateRequest() = default;
    virtual Status send() = 0;
    virtual int status() const = 0;
    virtual std::string location() const = 0;
    virtual std::optional<std::int64_t> contentLength() const = 0;
    virtual Result<std::size_t> read(char* buf, std::size_t n) = 0;
    virtual void cancel() = 0;
};
using UpdateHeaders = std::vector<std::pair<std::string, std::string>>;

// A file held open so that nobody can change or delete it until the holder is dropped.
using HeldFile = std::shared_ptr<void>;

// What the update logic reaches outside this module; the composition root fills every member.
struct UpdatePorts {
    Port<std::shared_ptr<UpdateRequest>(const std::string& host, const std::string& target, const UpdateHeaders&)>
        openRequest{"update.openRequest"};
    // The file's signature checks out and names the publisher; the file stays held meanwhile.
    Port<Result<HeldFile>(const std::filesystem::path&, const std::string& publisher)> verifySigned{
        "update.verifySigned"};
    Port<Status(const std::filesystem::path&)> runInstaller{"update.runInstaller"};
    Port<bool()> isPackaged{"update.isPackaged"};
    Port<void(const std::string&)> setTrayUpdate{"update.setTrayUpdate"};
    Port<void(const std::string&, const std::string&)> trayNotify{"update.trayNotify"};
    Port<void()> pushState{"update.pushState"};
    Port<void(std::string, std::function<void()>)> startTask{"update.startTask"};
};
UpdatePorts& updatePorts();

// One GET with the program's headers, following redirects that meet the host rule, all under one
// 600 s deadline that also covers reading the body.
class UpdateResponse {
public:
    struct Watch;
    UpdateResponse(std::shared_ptr<UpdateRequest> req, std::shared_ptr<Watch> watch, std::shared_ptr<Timer> watchdog);
    ~UpdateResponse();
    UpdateResponse(const UpdateResponse&) = delete;
    UpdateResponse& operator=(const UpdateResponse&) = delete;
    std::optional<std::int64_t> contentLength() const { return req_->contentLength(); }
    Result<std::size_t> read(char* buf, std::size_t n);

private:
    std::shared_ptr<UpdateRequest> req_;
    std::shared_ptr<Watch> watch_;
    std::shared_ptr<Timer> watchdog_;
};
Result<std::unique_ptr<UpdateResponse>> updateGet(const std::string& url);
Result<updateInfo> fetchUpdateInfo();

// Lower-case hex SHA-256 of a file; "" when it cannot be read.
std::string fileSHA256(const std::filesystem::path& p);

std::filesystem::path updateDir();
void cleanUpdateDir();

Result<std::filesystem::path> downloadUpdate(const updateInfo& info, const std::filesystem::path& folder,
                                             const std::function<void(int)>& progress);

Status checkForUpdate();
void startUpdate();
// The page's update card (left out when nothing is offered) and its line.
struct UpdateCard {
    std::string version;
    std::string notes;
    std::string state;
    std::int64_t pct = 0;
    std::string error;
    bool later = false;
    bool operator==(const UpdateCard&) const = default;
};
std::pair<std::optional<UpdateCard>, std::string> updateState();
void updateAction(const std::string& name, const std::string& arg);

// The long-lived check: a timer that fires 120 s after the start and then hourly, and starts a
// check task when one is due. Packaged copies are updated by the Store: nothing happens.
void updateLoop();
// Whether a check is due now: checks on, and a day since the last one (or the last one lies in
// the future: the clock was set back).
bool updateDue(bool off, std::int64_t lastCheck, std::int64_t now);

// The system's halves of the ports (WinHTTP, WinVerifyTrust, ShellExecuteW; outside Windows each
// refuses). One GET to host:port (443 for the site) with the system's automatic proxy, TLS 1.2 or
// later, the certificate checks as the system makes them and no redirect of its own.
std::shared_ptr<UpdateRequest> systemOpenRequest(const std::string& host, const std::string& target,
                                                 const UpdateHeaders& headers, int port = 443);
// The signature checks out with no UI, the whole chain checked for revocation, and the leaf
// signer's name is the publisher's. The file stays open without write or delete sharing while the
// result lives.
Result<HeldFile> verifyAuthenticode(const std::filesystem::path& path, const std::string& publisher);
Status shellRunInstaller(const std::filesystem::path& path);

// Test hooks.
void setUpdateClock(Clock& c);
void setUpdateDirForTests(std::optional<std::filesystem::path> dir);
// Stops the loop's timer and forgets every state of this module.
void resetUpdateForTests();

} // namespace orv
