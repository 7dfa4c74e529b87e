// The pairing calls of bthprops.cpl, loaded from the system folder on first use: a program that
// never opens the pairing window never loads it.
#include "base/log.h"
#include "base/utf.h"
#include "base/win.h"
#include "link/bluetooth.h"

#include <winsock2.h>
#include <ws2bth.h>
#include <bluetoothapis.h>

#include <cwchar>

namespace orv {

namespace {

// These structures cross into the DLL by pointer, so the build stops if packing or alignment gives
// them any other size.
static_assert(sizeof(BLUETOOTH_DEVICE_INFO) == 560);
static_assert(sizeof(BLUETOOTH_AUTHENTICATION_CALLBACK_PARAMS) == 576);
static_assert(sizeof(BLUETOOTH_AUTHENTICATE_RESPONSE) == 48);

using RegisterEx = HRESULT(WINAPI*)(const BLUETOOTH_DEVICE_INFO*, HBLUETOOTH_AUTHENTICATION_REGISTRATION*,
                                    PFN_AUTHENTICATION_CALLBACK_EX, PVOID);
using SendResponseEx = HRESULT(WINAPI*)(HANDLE, PBLUETOOTH_AUTHENTICATE_RESPONSE);
using Unregister = BOOL(WINAPI*)(HBLUETOOTH_AUTHENTICATION_REGISTRATION);

const SysProc<RegisterEx> registerEx(L"bthprops.cpl", "BluetoothRegisterForAuthenticationEx");
const SysProc<SendResponseEx> sendResponseEx(L"bthprops.cpl", "BluetoothSendAuthenticationResponseEx");
const SysProc<Unregister> unregister(L"bthprops.cpl", "BluetoothUnregisterAuthentication");

// Windows calls this on a thread of its own: nothing may leave it.
BOOL CALLBACK onAuth(LPVOID, PBLUETOOTH_AUTHENTICATION_CALLBACK_PARAMS p) noexcept {
    if (!p) return TRUE;
    try {
        BtAuthRequest r;
        const auto& dev = p->deviceInfo;
        // The length is bounded by the array, so a name that fills it without a terminator is not
        // read past its end.
        r.name = narrow(std::wstring_view(dev.szName, ::wcsnlen(dev.szName, BLUETOOTH_MAX_NAME_SIZE)));
        // A Bluetooth address has 48 bits in a 64-bit field; the mask clears the upper 16, so
        // 0xFFFF001122334455 becomes 0x001122334455.
        r.address = dev.Address.ullLong & 0xFFFFFFFFFFFFull;
        r.classOfDevice = dev.ulClassofDevice;
        r.method = static_cast<int>(p->authenticationMethod);
        // In the SDK structure this field shares its storage with the passkey, so one read serves
        // both numeric comparison and the passkey methods.
        r.number = p->Numeric_Value;
        btAuthProc(r);
    } catch (...) {
        // btAuthProc guards itself; only the request's copy could fail here.
    }
    return TRUE;
}

class WinBtAuth final : public BtAuthPort {
public:
    long registerAuth(BtAuthHandle* out) override {
        auto fn = registerEx.get();
        // A missing function becomes a non-zero result like any system error, so expectPairing
        // logs it and keeps no handle.
        if (!fn) return static_cast<long>(ERROR_PROC_NOT_FOUND);
        HBLUETOOTH_AUTHENTICATION_REGISTRATION h = nullptr;
        // No device is named, so requests from any device arrive here. No context is passed
        // either: onAuth reaches the listener through the process-wide btAuthProc.
        HRESULT rc = fn(nullptr, &h, onAuth, nullptr);
        if (rc == 0) *out = reinterpret_cast<BtAuthHandle>(h);
        return static_cast<long>(rc);
    }

    long sendResponse(const BtAuthResponse& r) override {
        auto fn = sendResponseEx.get();
        if (!fn) return static_cast<long>(ERROR_PROC_NOT_FOUND);
        BLUETOOTH_AUTHENTICATE_RESPONSE a{};
        a.bthAddressRemote.ullLong = r.address;
        a.authMethod = static_cast<BLUETOOTH_AUTHENTICATION_METHOD>(r.method);
        // The response holds a union, so only the member that belongs to the method may be filled.
        // Other methods leave it zero, and authProc answers those no.
        if (r.method == btAuthNumericComparison)
            a.numericCompInfo.NumericValue = r.number;
        else if (r.method == btAuthPasskeyNotify || r.method == btAuthPasskey)
            a.passkeyInfo.passkey = r.number;
        a.negativeResponse = r.negative ? 1 : 0;
        return static_cast<long>(fn(nullptr, &a));
    }

    void unregisterAuth(BtAuthHandle h) override {
        if (auto fn = unregister.get(); fn && h) fn(reinterpret_cast<HBLUETOOTH_AUTHENTICATION_REGISTRATION>(h));
    }
};

} // namespace

std::shared_ptr<BtAuthPort> platformBtAuth() {
    return std::make_shared<WinBtAuth>();
}

} // namespace orv
