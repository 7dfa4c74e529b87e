// The targets' UI Automation client and desktop reads.
#include "base/log.h"
#include "base/utf.h"
#include "base/win.h"
#include "commands/apps.h"
#include "commands/targets.h"
#include "typing/pointer.h"
#include "typing/ports.h"
#include "typing/uia.h"

#include <wrl/client.h>

#include <algorithm>
#include <array>

namespace orv {

// WRL's pointer, named apart from the commands' own ComPtr that shares this unit.
template <class T> using WrlPtr = Microsoft::WRL::ComPtr<T>;
using namespace uia;

namespace {

// A hung application gives up its part of the scan after this; the scan goes on without it.
constexpr DWORD scanProviderTimeoutMs = 2000;

// VARIANT_TRUE is -1, not 1, so a Boolean goes through its own field. Returns null when the
// condition cannot be made.
WrlPtr<IUIAutomationCondition> propertyCondition(IUIAutomation* a, int prop, VARTYPE vt, LONG value) {
    Variant v;
    v.v.vt = vt;
    if (vt == VT_BOOL)
        v.v.boolVal = value ? VARIANT_TRUE : VARIANT_FALSE;
    else
        v.v.lVal = value;
    WrlPtr<IUIAutomationCondition> c;
    if (FAILED(a->CreatePropertyCondition(prop, v.v, c.GetAddressOf()))) return nullptr;
    return c;
}

// The type is checked because an element without the property can answer with another variant
// type, whose union member would be misread. scanElementsWith picks the default for a missing
// value.
std::optional<bool> readBool(IUIAutomationElement* e, int prop, bool cached) {
    Variant v;
    HRESULT hr = cached ? e->GetCachedPropertyValue(prop, &v.v) : e->GetCurrentPropertyValue(prop, &v.v);
    if (FAILED(hr) || v.v.vt != VT_BOOL) return std::nullopt;
    return v.v.boolVal != VARIANT_FALSE;
}

std::optional<int> readInt(IUIAutomationElement* e, int prop, bool cached) {
    Variant v;
    HRESULT hr = cached ? e->GetCachedPropertyValue(prop, &v.v) : e->GetCurrentPropertyValue(prop, &v.v);
    if (FAILED(hr) || v.v.vt != VT_I4) return std::nullopt;
    return static_cast<int>(v.v.lVal);
}

// A null BSTR is a valid empty string, so it counts as a name that was read. SysStringLen gives
// the length, as a BSTR may hold embedded zeros.
std::optional<std::string> readName(IUIAutomationElement* e, bool cached) {
    Variant v;
    HRESULT hr = cached ? e->GetCachedPropertyValue(uiaNameProp, &v.v) : e->GetCurrentPropertyValue(uiaNameProp, &v.v);
    if (FAILED(hr) || v.v.vt != VT_BSTR) return std::nullopt;
    if (!v.v.bstrVal) return std::string();
    return narrow(std::wstring_view(v.v.bstrVal, ::SysStringLen(v.v.bstrVal)));
}

// Left, top, width and height as doubles.
std::optional<TargetRect> readRect(IUIAutomationElement* e, bool cached) {
    Variant v;
    HRESULT hr = cached ? e->GetCachedPropertyValue(uiaBoundingRectangleProp, &v.v)
                        : e->GetCurrentPropertyValue(uiaBoundingRectangleProp, &v.v);
    if (FAILED(hr) || v.v.vt != (VT_ARRAY | VT_R8) || !v.v.parray) return std::nullopt;
    SAFEARRAY* sa = v.v.parray;
    if (::SafeArrayGetDim(sa) != 1) return std::nullopt;
    // These defaults make the count 0 when both bound reads fail, so the array is refused.
    LONG lo = 0, hi = -1;
    ::SafeArrayGetLBound(sa, 1, &lo);
    ::SafeArrayGetUBound(sa, 1, &hi);
    if (hi - lo + 1 < 4) return std::nullopt;
    double* d = nullptr;
    if (FAILED(::SafeArrayAccessData(sa, reinterpret_cast<void**>(&d))) || !d) return std::nullopt;
    // Converting an infinite or huge double to an integer is undefined, so values are first
    // clamped to ten million either way.
    auto clampPx = [](double x) { return static_cast<std::int64_t>(std::clamp(x, -1e7, 1e7)); };
    // Width and height become right and bottom: 100, 50, 80, 20 gives 100, 50, 180, 70. d may not
    // be used after SafeArrayUnaccessData.
    TargetRect r{clampPx(d[0]), clampPx(d[1]), clampPx(d[0] + d[2]), clampPx(d[1] + d[3])};
    ::SafeArrayUnaccessData(sa);
    return r;
}

// Each property that findAll reads in cached mode must be in this list; the cached read of one
// left out fails.
WrlPtr<IUIAutomationCacheRequest> newCacheRequest(IUIAutomation* a) {
    WrlPtr<IUIAutomationCacheRequest> req;
    if (FAILED(a->CreateCacheRequest(req.GetAddressOf())) || !req) return nullptr;
    for (int p : {uiaControlTypeProp, uiaNameProp, uiaBoundingRectangleProp, uiaIsEnabledProp, uiaIsOffscreenProp})
        req->AddProperty(p);
    WrlPtr<IUIAutomationCondition> all;
    if (SUCCEEDED(a->CreateTrueCondition(all.GetAddressOf())) && all) req->put_TreeFilter(all.Get());
    // Elements then carry cached values only, with no link to the live control, so a live read on
    // them fails. findAll therefore picks the read mode by whether the cached search worked.
    req->put_AutomationElementMode(automationElementModeNone);
    return req;
}

class WinTargetUia final : public TargetUia {
public:
    // The smart pointer takes its own reference; the caller keeps its own and must release it.
    explicit WinTargetUia(IUIAutomation* a) : a_(a) {}

    std::optional<Search> findAll(std::uintptr_t window, bool useCache,
                                  const std::function<bool(const ControlRead&)>& each) override {
        WrlPtr<IUIAutomationElement> root;
        if (FAILED(a_->ElementFromHandle(reinterpret_cast<HWND>(window), root.GetAddressOf())) || !root)
            return std::nullopt;
        WrlPtr<IUIAutomationCondition> cond = condition();
        if (!cond) return std::nullopt;
        WrlPtr<IUIAutomationElementArray> found;
        bool cached = false;
        if (useCache) {
            if (auto req = newCacheRequest(a_.Get()))
                cached = SUCCEEDED(root->FindAllBuildCache(treeScopeDescendants, cond.Get(), req.Get(),
                                                           found.GetAddressOf())) &&
                         found;
        }
        if (!cached) {
            // Reset comes first because GetAddressOf does not release what the pointer already
            // holds. On this path cached is false, so the elements are read live.
            found.Reset();
            if (FAILED(root->FindAll(treeScopeDescendants, cond.Get(), found.GetAddressOf())) || !found)
                return std::nullopt;
        }
        int n = 0;
        if (FAILED(found->get_Length(&n)) || n < 0) n = 0;
        for (int i = 0; i < n; ++i) {
            WrlPtr<IUIAutomationElement> e;
            if (FAILED(found->GetElement(i, e.GetAddressOf())) || !e) continue;
            ControlRead r{.offscreen = readBool(e.Get(), uiaIsOffscreenProp, cached),
                          .enabled = readBool(e.Get(), uiaIsEnabledProp, cached),
                          .rect = readRect(e.Get(), cached),
                          .controlType = readInt(e.Get(), uiaControlTypeProp, cached),
                          .name = readName(e.Get(), cached)};
            if (!each(r)) break;
        }
        // length is the number found, not the number handed on: with it scanElementsWith tells an
        // empty window from a cache with nothing usable.
        return Search{.length = static_cast<std::size_t>(n), .cached = cached};
    }

private:
    // An OR over the control types, then an AND with on screen and enabled. When the AND cannot be
    // built the type condition alone is returned; scanElementsWith checks the other two itself.
    WrlPtr<IUIAutomationCondition> condition() {
        std::vector<WrlPtr<IUIAutomationCondition>> kinds;
        for (int t : controlTypes)
            if (auto c = propertyCondition(a_.Get(), uiaControlTypeProp, VT_I4, t)) kinds.push_back(c);
        if (kinds.empty()) return nullptr;
        // raw borrows its pointers from kinds, which must outlive the call.
        std::vector<IUIAutomationCondition*> raw;
        for (auto& c : kinds) raw.push_back(c.Get());
        WrlPtr<IUIAutomationCondition> any;
        if (FAILED(a_->CreateOrConditionFromNativeArray(raw.data(), static_cast<int>(raw.size()), any.GetAddressOf())) ||
            !any)
            return nullptr;
        auto onScreen = propertyCondition(a_.Get(), uiaIsOffscreenProp, VT_BOOL, 0);
        auto enabled = propertyCondition(a_.Get(), uiaIsEnabledProp, VT_BOOL, 1);
        if (!onScreen || !enabled) return any;
        std::array<IUIAutomationCondition*, 3> three{any.Get(), onScreen.Get(), enabled.Get()};
        WrlPtr<IUIAutomationCondition> both;
        if (FAILED(a_->CreateAndConditionFromNativeArray(three.data(), 3, both.GetAddressOf())) || !both) return any;
        return both;
    }

    WrlPtr<IUIAutomation> a_;
};

// COM for the multithreaded apartment on the scanning task, undone with the client.
class ScanClient final : public TargetUia {
public:
    ScanClient(bool uninit, IUIAutomation* a) : uninit_(uninit), inner_(a) {}
    // inner_ is emptied by hand because members are destroyed only after this body, and the
    // automation pointer must be released before CoUninitialize. That call counts per thread, so
    // the client must die on the thread that made it.
    ~ScanClient() override {
        inner_.reset();
        if (uninit_) ::CoUninitialize();
    }
    std::optional<Search> findAll(std::uintptr_t w, bool c, const std::function<bool(const ControlRead&)>& f) override {
        return inner_->findAll(w, c, f);
    }

private:
    bool uninit_;
    std::optional<WinTargetUia> inner_;
};

std::unique_ptr<TargetUia> makeScanClient(long& hr) {
    HRESULT h = ::CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    // S_FALSE, for COM already set up in this mode, succeeds too and needs its own CoUninitialize.
    // RPC_E_CHANGED_MODE means the thread already has another apartment: COM is usable, but there
    // is nothing to undo.
    bool uninit = SUCCEEDED(h);
    if (FAILED(h) && h != RPC_E_CHANGED_MODE) {
        hr = h;
        return nullptr;
    }
    IUIAutomation* a = nullptr;
    h = createAutomation(scanProviderTimeoutMs, &a);
    if (FAILED(h) || !a) {
        if (uninit) ::CoUninitialize();
        hr = h;
        return nullptr;
    }
    auto c = std::make_unique<ScanClient>(uninit, a);
    a->Release(); // the client holds its own reference
    return c;
}

} // namespace

// postBadges, clickAt, numbersOn, numbersAfterClick and clock stay unset here and must be filled
// in before Targets uses them.
TargetEnv systemTargetEnv() {
    TargetEnv e;
    e.makeUia = makeScanClient;
    e.foreground = [] { return reinterpret_cast<std::uintptr_t>(::GetForegroundWindow()); };
    e.title = [](std::uintptr_t h) { return systemDesktop().windowTitle(h); };
    e.windowRect = [](std::uintptr_t h) -> std::optional<TargetRect> {
        RECT r{};
        if (!::GetWindowRect(reinterpret_cast<HWND>(h), &r)) return std::nullopt;
        return TargetRect{r.left, r.top, r.right, r.bottom};
    };
    e.virtualScreen = [] {
        DeskRect s = orv::virtualDesk();
        // Width and height become edges: left -1920 and width 3840 give right 1920.
        return TargetRect{s.left, s.top, s.left + s.width, s.top + s.height};
    };
    // 0 when no such window exists; scanTargets then leaves the taskbar out.
    e.taskbar = [] { return reinterpret_cast<std::uintptr_t>(::FindWindowW(L"Shell_TrayWnd", nullptr)); };
    e.topLevelWindows = [] {
        std::vector<TopWin> out;
        for (const TopWindow& w : systemSwitch().topLevelWindows()) out.push_back({w.id, w.owner});
        return out;
    };
    e.sleep = [](Duration d) {
        ::Sleep(static_cast<DWORD>(std::chrono::duration_cast<std::chrono::milliseconds>(d).count()));
    };
    return e;
}

} // namespace orv
