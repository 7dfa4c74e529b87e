#include "typing/caret.h"

#include "base/log.h"
#include "base/utf.h"
#include "typing/uia.h"

#include <wrl/client.h>

namespace orv {

using Microsoft::WRL::ComPtr;
using namespace uia;

namespace {

// Below the shortest caller's wait (100 ms for the focused element while waiting for a box):
// a hung application is given up on before its caller gives up, so the UI Automation thread
// is free again for the next request.
constexpr DWORD providerTimeoutMs = 90;

IUIAutomationElement* element(UiaElement e) {
    return reinterpret_cast<IUIAutomationElement*>(e);
}

class WinUia final : public UiaClient {
public:
    explicit WinUia(IUIAutomation* a) : a_(a) {}

    UiaElement focused() override {
        IUIAutomationElement* e = nullptr;
        if (FAILED(a_->GetFocusedElement(&e)) || e == nullptr) return 0;
        return reinterpret_cast<UiaElement>(e);
    }

    std::optional<bool> compare(UiaElement x, UiaElement y) override {
        BOOL same = FALSE;
        if (FAILED(a_->CompareElements(element(x), element(y), &same))) return std::nullopt;
        return same != FALSE;
    }

    bool setFocus(UiaElement el) override { return SUCCEEDED(element(el)->SetFocus()); }

    CaretInfo readCaret() override {
        ComPtr<IUIAutomationElement> el;
        if (FAILED(a_->GetFocusedElement(el.GetAddressOf())) || !el) return {};
        ComPtr<IUIAutomationTextPattern> pattern;
        if (FAILED(el->GetCurrentPatternAs(uiaTextPatternID, iidTextPattern,
                                           reinterpret_cast<void**>(pattern.GetAddressOf()))) ||
            !pattern)
            return {};
        ComPtr<IUIAutomationTextRangeArray> ranges;
        if (FAILED(pattern->GetSelection(ranges.GetAddressOf())) || !ranges) return {};
        int n = 0;
        if (FAILED(ranges->get_Length(&n)) || n < 1) return {};
        ComPtr<IUIAutomationTextRange> r;
        if (FAILED(ranges->GetElement(0, r.GetAddressOf())) || !r) return {};
        if (FAILED(r->MoveEndpointByRange(endpointEnd, r.Get(), endpointStart))) return {};
        int moved = 0;
        if (FAILED(r->MoveEndpointByUnit(endpointStart, textUnitCharacter, -1, &moved))) return {};
        if (moved == 0) return {.prev = 0, .start = true, .ok = true};
        BSTR text = nullptr;
        if (FAILED(r->GetText(4, &text))) return {};
        std::wstring w = text ? std::wstring(text, SysStringLen(text)) : std::wstring();
        SysFreeString(text);
        if (w.empty()) return {.prev = 0, .start = true, .ok = true};
        // The last code point: a unit may span a surrogate pair or a CR LF.
        std::string s = narrow(w);
        std::size_t i = 0;
        char32_t last = 0;
        while (i < s.size())
            last = decodeRune(s, i);
        return {.prev = last, .start = false, .ok = true};
    }

private:
    IUIAutomation* a_; // never released: the object lives as long as the thread
};

UiaClient* makeClient() {
    HRESULT hr = CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    if (FAILED(hr) && hr != RPC_E_CHANGED_MODE) {
        logf("uia: CoInitializeEx failed (0x{:08x})", static_cast<unsigned>(hr));
        return nullptr;
    }
    IUIAutomation* a = nullptr;
    hr = createAutomation(providerTimeoutMs, &a);
    if (FAILED(hr) || !a) return nullptr;
    logf("uia: client made, provider time-outs {} ms", providerTimeoutMs);
    return new WinUia(a);
}

} // namespace

UiaBackend systemUiaBackend() {
    return {.make = makeClient,
            .addRef = [](UiaElement e) { element(e)->AddRef(); },
            .release = [](UiaElement e) { element(e)->Release(); }};
}

} // namespace orv
