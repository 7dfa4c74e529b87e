/*
 * Creates the UI Automation client object, trying the newer class first, and sets both provider
 * time-outs where IUIAutomation2 is available. Only the failure to create either class is
 * returned; a missing interface or a refused time-out is logged, and the client is handed out all
 * the same.
 */
#include "typing/uia.h"

#include "base/log.h"

#include <wrl/client.h>

namespace orv::uia {

HRESULT createAutomation(DWORD providerTimeoutMs, IUIAutomation** out) {
    *out = nullptr;
    // The provider time-outs come with the Windows 8 class; the older one is the fallback.
    IUIAutomation* a = nullptr;
    HRESULT hr = CoCreateInstance(clsidCUIAutomation8, nullptr, CLSCTX_INPROC_SERVER, iidIUIAutomation,
                                  reinterpret_cast<void**>(&a));
    if (FAILED(hr) || !a) {
        a = nullptr;
        HRESULT old = CoCreateInstance(clsidCUIAutomation, nullptr, CLSCTX_INPROC_SERVER, iidIUIAutomation,
                                       reinterpret_cast<void**>(&a));
        logf("uia: CUIAutomation8 failed (0x{:08x}); CUIAutomation {} (0x{:08x})", static_cast<unsigned>(hr),
             SUCCEEDED(old) && a ? "created" : "failed", static_cast<unsigned>(old));
        // Success with a null pointer becomes E_NOINTERFACE, so S_OK from here comes with a
        // pointer that can be used.
        if (FAILED(old) || !a) return FAILED(old) ? old : E_NOINTERFACE;
    }
    // a2 gives up its own reference on return; the one held by a passes to the caller.
    Microsoft::WRL::ComPtr<IUIAutomation2> a2;
    hr = a->QueryInterface(iidIUIAutomation2, reinterpret_cast<void**>(a2.GetAddressOf()));
    if (SUCCEEDED(hr) && a2) {
        HRESULT c = a2->put_ConnectionTimeout(providerTimeoutMs);
        HRESULT t = a2->put_TransactionTimeout(providerTimeoutMs);
        if (FAILED(c) || FAILED(t))
            logf("uia: provider time-outs not set (0x{:08x}, 0x{:08x})", static_cast<unsigned>(c),
                 static_cast<unsigned>(t));
    } else {
        logf("uia: no IUIAutomation2 (0x{:08x}): provider time-outs stay at their defaults",
             static_cast<unsigned>(hr));
    }
    *out = a;
    return S_OK;
}

} // namespace orv::uia
