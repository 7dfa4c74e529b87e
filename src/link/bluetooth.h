#pragma once
// Phones over Bluetooth: an RFCOMM listener whose connections carry the same lines as TCP (no TLS;
// the link is bonded and encrypted instead), restarted 20 s after any failure, and the pairing
// window in which the program answers Windows' pairing requests itself. Everything it asks of
// Windows goes through two ports, so the host tests run it against a fake.
#include "base/clock.h"
#include "base/error.h"
#include "link/client.h"

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

namespace orv {

using BtSock = std::intptr_t;
constexpr BtSock badBtSock = -1;

// The channel left to the system.
constexpr std::uint32_t btPortAny = 0xFFFFFFFFu;
constexpr int btBacklog = 2;
constexpr int nsBth = 16;
constexpr int sockStream = 1;
constexpr int btProtoRfcomm = 3;
// Socket options: level, name.
constexpr int solSocket = 0xFFFF;
constexpr std::uint32_t soRcvTimeo = 4102;
constexpr std::uint32_t soSndTimeo = 4101;
constexpr int solRfcomm = 3;
constexpr std::uint32_t soBthAuthenticate = 0x80000001u;
constexpr std::uint32_t soBthEncrypt = 2;

constexpr auto btRetryAfter = std::chrono::seconds(20);
constexpr auto btPairWindow = std::chrono::seconds(180);
constexpr auto btPairCheckAfter = std::chrono::seconds(181);

struct BtGuid {
    std::uint32_t d1;
    std::uint16_t d2, d3;
    std::uint8_t d4[8];
    bool operator==(const BtGuid&) const = default;
};
// The service class the phone app looks for.
constexpr BtGuid orvalescaServiceUUID{0x7A3F2C1E, 0x5B84, 0x4D6E, {0x9C, 0x1A, 0x50, 0x65, 0x6C, 0x71, 0x75, 0x69}};

// A Bluetooth socket address: the radio's 48-bit address and the RFCOMM channel.
struct BtAddr {
    std::uint64_t addr = 0;
    std::uint32_t port = 0;
    bool operator==(const BtAddr&) const = default;
};

// "%02X:…", most significant byte first.
std::string btAddrText(std::uint64_t addr);

// What WSASetServiceW is given (the adapter lays it out as a query set).
struct BtServiceRecord {
    std::string instance;
    std::string comment;
    BtGuid classId{};
    int nameSpace = 0;
    // The one address entry.
    BtAddr local, remote;
    int sockType = 0;
    int protocol = 0;
};
BtServiceRecord btServiceRecord(const BtAddr& bound);

// Winsock for AF_BTH sockets. Errors carry the system's text.
class BtSocketPort {
public:
    virtual ~BtSocketPort() = default;
    virtual Result<BtSock> open() = 0;                                    // AF_BTH, stream, RFCOMM
    virtual Status bind(BtSock s, std::uint32_t channel) = 0;             // the local radio
    virtual Status setOption(BtSock s, int level, std::uint32_t name, std::uint32_t value) = 0;
    virtual Status listen(BtSock s, int backlog) = 0;
    virtual Result<BtAddr> localAddr(BtSock s) = 0;                       // getsockname
    virtual Status setService(const BtServiceRecord& r, bool add) = 0;    // register or delete
    virtual Result<BtSock> accept(BtSock s) = 0;                          // blocks
    virtual Result<std::size_t> recv(BtSock s, char* buf, std::size_t n) = 0; // 0: end of stream
    virtual Result<std::size_t> send(BtSock s, const char* buf, std::size_t n) = 0;
    virtual void shutdown(BtSock s) = 0; // both directions
    virtual void close(BtSock s) = 0;
};

// Authentication methods of a pairing request.
constexpr int btAuthLegacy = 1;
constexpr int btAuthOOB = 2;
constexpr int btAuthNumericComparison = 3;
constexpr int btAuthPasskeyNotify = 4;
constexpr int btAuthPasskey = 5;

struct BtAuthRequest {
    std::string name; // UTF-8
    std::uint64_t address = 0;
    std::uint32_t classOfDevice = 0;
    int method = 0;
    std::uint32_t number = 0; // the numeric value or passkey
};
struct BtAuthResponse {
    std::uint64_t address = 0;
    int method = 0;
    std::uint32_t number = 0;
    bool negative = false;
    bool operator==(const BtAuthResponse&) const = default;
};
using BtAuthHandle = std::uintptr_t; // 0: none

// The pairing calls of bthprops.cpl. Results are the system's (0: done). The registered callback
// hands each request to btAuthProc.
class BtAuthPort {
public:
    virtual ~BtAuthPort() = default;
    virtual long registerAuth(BtAuthHandle* out) = 0;
    virtual long sendResponse(const BtAuthResponse& r) = 0;
    virtual void unregisterAuth(BtAuthHandle h) = 0;
};

// The platform's adapters (on POSIX: no adapter).
std::shared_ptr<BtSocketPort> platformBtSockets();
std::shared_ptr<BtAuthPort> platformBtAuth();

// One accepted RFCOMM socket. Its handle is closed when the last holder lets go, never while a
// reader or writer may still be inside a call on it.
class BtConn final : public Conn {
public:
    BtConn(std::shared_ptr<BtSocketPort> port, BtSock fd, Clock& clock);
    ~BtConn() override;
    Result<std::size_t> read(char* buf, std::size_t n) override;
    Status write(std::string_view bytes) override;
    void close() override;
    std::string remoteAddr() const override { return "bluetooth"; }
    void setReadDeadline(WallTime t) override;
    void setWriteDeadline(WallTime t) override;

    // The time-out in ms for a deadline: 0 for none, else what is left, at least 1.
    static std::uint32_t timeoutMs(WallTime deadline, WallTime now);

private:
    Status arm(std::uint32_t name, WallTime deadline, std::atomic<std::uint32_t>& last);

    std::shared_ptr<BtSocketPort> port_;
    const BtSock fd_;
    Clock& clock_;
    std::atomic<bool> closed_{false};
    std::atomic<std::int64_t> readBy_{0}, writeBy_{0}; // Unix ns; 0: none
    std::atomic<std::uint32_t> readSet_{0}, writeSet_{0};
    std::mutex writeMu_;
};

bool isBluetoothConn(const Conn& c);

struct BluetoothDeps {
    std::shared_ptr<BtSocketPort> sockets;
    std::shared_ptr<BtAuthPort> auth;
    Clock* clock = nullptr;                                               // null: the link clock
    std::function<void(std::string, std::function<void()>)> startTask;    // null: orv::startTask
    std::function<void(std::shared_ptr<Conn>)> startConn;                 // null: orv::startConn
};

class Bluetooth : public std::enable_shared_from_this<Bluetooth> {
public:
    static std::shared_ptr<Bluetooth> make(BluetoothDeps d);
    // Runs the listener on a task now, and again 20 s after each return.
    void start();
    // One run of the listener: returns when it fails.
    Error serve();
    // Empty while the listener is down.
    std::string address() const;
    std::string status() const;
    bool up() const { return !address().empty(); }

    void expectPairing(const std::string& device);
    // Windows' pairing request; never throws.
    void authProc(const BtAuthRequest& r) noexcept;

    // Tests: no more runs; wakes and ends a listener that is up.
    void stop();

private:
    explicit Bluetooth(BluetoothDeps d);
    Clock& clock() const;
    void runTask();
    void run();
    void failed(const Error& e);
    void publish(const std::string& addr, const std::string& status);
    void closePairingIfOver();

    BluetoothDeps d_;

    mutable std::mutex stateMu_; // a leaf
    std::string address_, status_;
    BtSock listener_ = badBtSock;
    bool stopped_ = false;
    std::shared_ptr<Timer> retry_;

    // The pairing window.
    std::mutex pairMu_; // a leaf: nothing is called out under it
    WallTime pairUntil_{};
    std::string pairPhone_;
    BtAuthHandle pairHandle_ = 0;
    std::shared_ptr<Timer> pairCheck_;
};

// The process's listener and pairing window, on the platform's adapters.
Bluetooth& processBluetooth();
void startBluetooth();
std::string btAddress();
std::string btStatus();
void expectBluetoothPairing(const std::string& device);
void btAuthProc(const BtAuthRequest& r) noexcept;

} // namespace orv
