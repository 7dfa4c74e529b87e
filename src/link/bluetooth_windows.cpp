// The Bluetooth listener's Winsock calls: AF_BTH sockets over RFCOMM and the service record.
#include "base/utf.h"
#include "base/win.h"
#include "link/bluetooth.h"

#include <winsock2.h>
#include <ws2bth.h>

#include <cstring>

namespace orv {

namespace {

// ws2bth.h packs its records to one byte; these are the layouts Windows reads on x64.
static_assert(sizeof(SOCKADDR_BTH) == 30);
static_assert(sizeof(WSAQUERYSETW) == 120);

// Call this straight after the call that failed: Winsock keeps one last error per thread, and
// another call in between may replace it.
Error wsaError() {
    return Error(winErrorText(static_cast<DWORD>(::WSAGetLastError())));
}

// BtSock is the signed, pointer-wide twin of SOCKET, so the cast keeps all the bits and
// INVALID_SOCKET corresponds to badBtSock (-1).
SOCKET sock(BtSock s) {
    return static_cast<SOCKET>(s);
}

GUID guidOf(const BtGuid& g) {
    GUID out{};
    out.Data1 = g.d1;
    out.Data2 = g.d2;
    out.Data3 = g.d3;
    std::memcpy(out.Data4, g.d4, sizeof out.Data4);
    return out;
}

// The service class id stays zero, so the address is given by channel alone. A port of btPortAny
// passes through unchanged.
SOCKADDR_BTH sockaddrOf(const BtAddr& a) {
    SOCKADDR_BTH sa{};
    sa.addressFamily = AF_BTH;
    sa.btAddr = a.addr;
    sa.port = a.port;
    return sa;
}

class WinBtSockets final : public BtSocketPort {
public:
    Result<BtSock> open() override {
        // Winsock is started by the link before the listener's first run.
        SOCKET s = ::WSASocketW(AF_BTH, SOCK_STREAM, BTHPROTO_RFCOMM, nullptr, 0,
                                WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT);
        if (s == INVALID_SOCKET) return fail(wsaError());
        return static_cast<BtSock>(s);
    }

    Status bind(BtSock s, std::uint32_t channel) override {
        // Address 0 stands for the local radio. When the channel is btPortAny the system picks
        // one, and only localAddr can then tell which.
        SOCKADDR_BTH sa = sockaddrOf(BtAddr{.addr = 0, .port = channel});
        if (::bind(sock(s), reinterpret_cast<const sockaddr*>(&sa), sizeof sa) != 0) return fail(wsaError());
        return {};
    }

    // The value travels as a four-byte DWORD. Names such as soBthAuthenticate (0x80000001) do not
    // fit a positive int; the cast turns them negative but keeps the bits Winsock compares.
    Status setOption(BtSock s, int level, std::uint32_t name, std::uint32_t value) override {
        DWORD v = value;
        if (::setsockopt(sock(s), level, static_cast<int>(name), reinterpret_cast<const char*>(&v), sizeof v) != 0)
            return fail(wsaError());
        return {};
    }

    Status listen(BtSock s, int backlog) override {
        if (::listen(sock(s), backlog) != 0) return fail(wsaError());
        return {};
    }

    Result<BtAddr> localAddr(BtSock s) override {
        SOCKADDR_BTH sa{};
        int len = sizeof sa;
        if (::getsockname(sock(s), reinterpret_cast<sockaddr*>(&sa), &len) != 0) return fail(wsaError());
        return BtAddr{.addr = sa.btAddr, .port = sa.port};
    }

    // The query set only points at its parts: qs to cs, cs to the two addresses, and qs to the
    // strings and the class id. All of them are locals that must live until WSASetServiceW
    // returns, so none may move into a narrower scope. Registering and deleting differ only in the
    // operation passed.
    Status setService(const BtServiceRecord& r, bool add) override {
        SOCKADDR_BTH local = sockaddrOf(r.local), remote = sockaddrOf(r.remote);
        CSADDR_INFO cs{};
        cs.LocalAddr.lpSockaddr = reinterpret_cast<sockaddr*>(&local);
        cs.LocalAddr.iSockaddrLength = sizeof local;
        cs.RemoteAddr.lpSockaddr = reinterpret_cast<sockaddr*>(&remote);
        cs.RemoteAddr.iSockaddrLength = sizeof remote;
        cs.iSocketType = r.sockType;
        cs.iProtocol = r.protocol;
        std::wstring name = widen(r.instance), comment = widen(r.comment);
        GUID cls = guidOf(r.classId);
        WSAQUERYSETW qs{};
        qs.dwSize = sizeof qs;
        qs.lpszServiceInstanceName = name.data();
        qs.lpServiceClassId = &cls;
        qs.lpszComment = comment.data();
        qs.dwNameSpace = static_cast<DWORD>(r.nameSpace);
        qs.dwNumberOfCsAddrs = 1;
        qs.lpcsaBuffer = &cs;
        if (::WSASetServiceW(&qs, add ? RNRSERVICE_REGISTER : RNRSERVICE_DELETE, 0) != 0) return fail(wsaError());
        return {};
    }

    Result<BtSock> accept(BtSock s) override {
        // The peer's address is received but dropped; a BtConn reports the fixed text "bluetooth"
        // instead.
        SOCKADDR_BTH peer{};
        int len = sizeof peer;
        SOCKET c = ::accept(sock(s), reinterpret_cast<sockaddr*>(&peer), &len);
        if (c == INVALID_SOCKET) return fail(wsaError());
        return static_cast<BtSock>(c);
    }

    Result<std::size_t> recv(BtSock s, char* buf, std::size_t n) override {
        // Winsock takes the length as an int, so a larger request is cut to 1 GiB: 3221225472
        // bytes become 1073741824. The caller sees only a short read.
        int want = static_cast<int>(std::min<std::size_t>(n, 1 << 30));
        int got = ::recv(sock(s), buf, want, 0);
        if (got < 0) return fail(wsaError());
        return static_cast<std::size_t>(got);
    }

    Result<std::size_t> send(BtSock s, const char* buf, std::size_t n) override {
        int want = static_cast<int>(std::min<std::size_t>(n, 1 << 30));
        // The count returned may be less than n, so the caller has to go on from there with the
        // rest.
        int put = ::send(sock(s), buf, want, 0);
        if (put < 0) return fail(wsaError());
        return static_cast<std::size_t>(put);
    }

    // This ends the traffic but keeps the handle; only close gives it back. BtConn relies on the
    // two being separate, so that a handle is not released while a reader or writer is still using
    // it.
    void shutdown(BtSock s) override { ::shutdown(sock(s), SD_BOTH); }
    void close(BtSock s) override { ::closesocket(sock(s)); }
};

} // namespace

std::shared_ptr<BtSocketPort> platformBtSockets() {
    return std::make_shared<WinBtSockets>();
}

} // namespace orv
