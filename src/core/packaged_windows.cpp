// mingw-w64 has no appmodel.h: the package procedures are resolved by name from kernel32. The
// Windows Runtime (combase) comes from the system folder; its interfaces that mingw-w64 lacks are
// declared here, every slot up to the last one called, in the SDK's order.
#include "base/utf.h"
#include "base/win.h"
#include "core/config.h"
#include "core/packaged.h"

#include <shellapi.h>

#include <asyncinfo.h>
#include <inspectable.h>
#include <roapi.h>
#include <winstring.h>

#include <mutex>

namespace orv {

namespace {

using PackageNameFn = LONG(WINAPI*)(UINT32*, PWSTR);
const SysProc<PackageNameFn> pFullName(L"kernel32.dll", "GetCurrentPackageFullName");
const SysProc<PackageNameFn> pFamilyName(L"kernel32.dll", "GetCurrentPackageFamilyName");

const SysProc<decltype(&::RoInitialize)> pRoInitialize(L"combase.dll", "RoInitialize");
const SysProc<decltype(&::RoGetActivationFactory)> pRoGetActivationFactory(L"combase.dll", "RoGetActivationFactory");
const SysProc<decltype(&::WindowsCreateString)> pWindowsCreateString(L"combase.dll", "WindowsCreateString");
const SysProc<decltype(&::WindowsDeleteString)> pWindowsDeleteString(L"combase.dll", "WindowsDeleteString");

constexpr GUID iidStartupTaskStatics = {
    0xEE5B60BD, 0xA148, 0x41A7, {0xB2, 0x6E, 0xE8, 0xB8, 0x8A, 0x1E, 0x62, 0xF8}};
constexpr GUID iidAppInstanceStatics = {
    0x9D11E77F, 0x9EA6, 0x47AF, {0xA6, 0xEC, 0x46, 0x78, 0x4C, 0x5B, 0xA2, 0x54}};
constexpr GUID iidAsyncInfo = {0x00000036, 0x0000, 0x0000, {0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};

struct WinrtStartupTaskStateOp;

// Windows.ApplicationModel.IStartupTask
struct WinrtStartupTask : IInspectable {
    virtual HRESULT STDMETHODCALLTYPE RequestEnableAsync(WinrtStartupTaskStateOp** op) = 0;
    virtual HRESULT STDMETHODCALLTYPE Disable() = 0;
    virtual HRESULT STDMETHODCALLTYPE get_State(INT32* state) = 0;
};

// IAsyncOperation<StartupTaskState>
struct WinrtStartupTaskStateOp : IInspectable {
    virtual HRESULT STDMETHODCALLTYPE put_Completed(IUnknown* handler) = 0;
    virtual HRESULT STDMETHODCALLTYPE get_Completed(IUnknown** handler) = 0;
    virtual HRESULT STDMETHODCALLTYPE GetResults(INT32* state) = 0;
};

// IAsyncOperation<StartupTask>
struct WinrtStartupTaskOp : IInspectable {
    virtual HRESULT STDMETHODCALLTYPE put_Completed(IUnknown* handler) = 0;
    virtual HRESULT STDMETHODCALLTYPE get_Completed(IUnknown** handler) = 0;
    virtual HRESULT STDMETHODCALLTYPE GetResults(WinrtStartupTask** task) = 0;
};

// Windows.ApplicationModel.IStartupTaskStatics
struct WinrtStartupTaskStatics : IInspectable {
    virtual HRESULT STDMETHODCALLTYPE GetForCurrentPackageAsync(IUnknown** op) = 0;
    virtual HRESULT STDMETHODCALLTYPE GetAsync(HSTRING taskId, WinrtStartupTaskOp** op) = 0;
};

// Windows.ApplicationModel.Activation.IActivatedEventArgs
struct WinrtActivatedEventArgs : IInspectable {
    virtual HRESULT STDMETHODCALLTYPE get_Kind(INT32* kind) = 0;
};

// Windows.ApplicationModel.IAppInstanceStatics
struct WinrtAppInstanceStatics : IInspectable {
    virtual HRESULT STDMETHODCALLTYPE get_RecommendedInstance(IUnknown** instance) = 0;
    virtual HRESULT STDMETHODCALLTYPE GetActivatedEventArgs(WinrtActivatedEventArgs** args) = 0;
};

struct WinrtRelease {
    void operator()(IUnknown* p) const { p->Release(); }
};
template <class T> using WinrtRef = std::unique_ptr<T, WinrtRelease>;

// An HSTRING deleted with its owner.
class WinrtString {
public:
    explicit WinrtString(std::string_view text) {
        std::wstring w = widen(text);
        if (pWindowsCreateString && pWindowsDeleteString)
            pWindowsCreateString.get()(w.c_str(), static_cast<UINT32>(w.size()), &s_);
    }
    WinrtString(const WinrtString&) = delete;
    WinrtString& operator=(const WinrtString&) = delete;
    ~WinrtString() {
        if (s_) pWindowsDeleteString.get()(s_);
    }
    HSTRING get() const { return s_; }

private:
    HSTRING s_ = nullptr;
};

template <class T> RtFactory<T> winrtFactoryOf(std::string_view className, REFIID iid, auto wrap) {
    if (!pRoInitialize || !pRoGetActivationFactory || !pWindowsCreateString || !pWindowsDeleteString)
        return {static_cast<std::int32_t>(HRESULT_FROM_WIN32(ERROR_PROC_NOT_FOUND)), {}};
    // Already initialised (or in another apartment) is fine: the factory is asked for all the same.
    pRoInitialize.get()(RO_INIT_MULTITHREADED);
    WinrtString name(className);
    if (!name.get()) return {static_cast<std::int32_t>(E_OUTOFMEMORY), {}};
    void* raw = nullptr;
    HRESULT hr = pRoGetActivationFactory.get()(name.get(), iid, &raw);
    if (FAILED(hr) || !raw) return {static_cast<std::int32_t>(FAILED(hr) ? hr : E_NOINTERFACE), {}};
    return {static_cast<std::int32_t>(hr), wrap(raw)};
}

// An operation with its IAsyncInfo, released in every case.
template <class T, class Op> class WinrtAsync : public RtAsync<T> {
public:
    explicit WinrtAsync(Op* op) : op_(op) {
        void* info = nullptr;
        if (SUCCEEDED(op->QueryInterface(iidAsyncInfo, &info)) && info) info_.reset(static_cast<IAsyncInfo*>(info));
    }
    std::optional<int> status() override {
        if (!info_) return std::nullopt;
        AsyncStatus s = Started;
        if (FAILED(info_->get_Status(&s))) return std::nullopt;
        return static_cast<int>(s);
    }

protected:
    WinrtRef<Op> op_;
    WinrtRef<IAsyncInfo> info_;
};

class WinrtStateAsync final : public WinrtAsync<int, WinrtStartupTaskStateOp> {
public:
    using WinrtAsync::WinrtAsync;
    std::optional<int> results() override {
        INT32 state = 0;
        if (FAILED(op_->GetResults(&state))) return std::nullopt;
        return state;
    }
};

class WinrtTask final : public RtStartupTask {
public:
    explicit WinrtTask(WinrtStartupTask* t) : t_(t) {}
    std::unique_ptr<RtAsync<int>> requestEnable() override {
        WinrtStartupTaskStateOp* op = nullptr;
        if (FAILED(t_->RequestEnableAsync(&op)) || !op) return nullptr;
        return std::make_unique<WinrtStateAsync>(op);
    }
    bool disable() override { return SUCCEEDED(t_->Disable()); }
    std::optional<int> state() override {
        INT32 s = 0;
        if (FAILED(t_->get_State(&s))) return std::nullopt;
        return s;
    }

private:
    WinrtRef<WinrtStartupTask> t_;
};

class WinrtTaskAsync final : public WinrtAsync<std::shared_ptr<RtStartupTask>, WinrtStartupTaskOp> {
public:
    using WinrtAsync::WinrtAsync;
    std::optional<std::shared_ptr<RtStartupTask>> results() override {
        WinrtStartupTask* task = nullptr;
        HRESULT hr = op_->GetResults(&task);
        if (FAILED(hr) || !task) return std::nullopt;
        std::shared_ptr<RtStartupTask> held = std::make_shared<WinrtTask>(task);
        return held;
    }
};

class WinrtTaskStatics final : public RtStartupTaskStatics {
public:
    explicit WinrtTaskStatics(WinrtStartupTaskStatics* f) : f_(f) {}
    std::unique_ptr<RtAsync<std::shared_ptr<RtStartupTask>>> getAsync(std::string_view id) override {
        WinrtString name(id);
        WinrtStartupTaskOp* op = nullptr;
        if (!name.get() || FAILED(f_->GetAsync(name.get(), &op)) || !op) return nullptr;
        return std::make_unique<WinrtTaskAsync>(op);
    }

private:
    WinrtRef<WinrtStartupTaskStatics> f_;
};

class WinrtInstanceStatics final : public RtAppInstanceStatics {
public:
    explicit WinrtInstanceStatics(WinrtAppInstanceStatics* f) : f_(f) {}
    std::optional<int> activatedKind() override {
        WinrtActivatedEventArgs* raw = nullptr;
        HRESULT hr = f_->GetActivatedEventArgs(&raw);
        if (FAILED(hr) || !raw) return std::nullopt;
        WinrtRef<WinrtActivatedEventArgs> args(raw);
        INT32 kind = 0;
        if (FAILED(args->get_Kind(&kind))) return std::nullopt;
        return kind;
    }

private:
    WinrtRef<WinrtAppInstanceStatics> f_;
};

class SystemWinRuntime final : public WinRuntime {
public:
    RtFactory<RtStartupTaskStatics> startupTaskStatics(std::string_view className) override {
        return winrtFactoryOf<RtStartupTaskStatics>(className, iidStartupTaskStatics, [](void* raw) {
            return std::make_unique<WinrtTaskStatics>(static_cast<WinrtStartupTaskStatics*>(raw));
        });
    }
    RtFactory<RtAppInstanceStatics> appInstanceStatics(std::string_view className) override {
        return winrtFactoryOf<RtAppInstanceStatics>(className, iidAppInstanceStatics, [](void* raw) {
            return std::make_unique<WinrtInstanceStatics>(static_cast<WinrtAppInstanceStatics*>(raw));
        });
    }
    void openStartupSettings() override {
        ::ShellExecuteW(nullptr, nullptr, L"ms-settings:startupapps", nullptr, nullptr, SW_SHOWNORMAL);
    }
};

} // namespace

bool isPackaged() {
    static const bool packaged = [] {
        if (!pFullName) return packagedFromAnswer(std::nullopt);
        UINT32 len = 0;
        return packagedFromAnswer(pFullName.get()(&len, nullptr));
    }();
    return packaged;
}

std::filesystem::path packageDataDir() {
    if (!pFamilyName) return configDir();
    wchar_t family[256] = {};
    UINT32 len = 256;
    if (pFamilyName.get()(&len, family) != ERROR_SUCCESS) return configDir();
    const wchar_t* local = ::_wgetenv(L"LOCALAPPDATA");
    if (!local || !*local) return configDir();
    std::filesystem::path dir =
        std::filesystem::path(local) / L"Packages" / family / L"LocalCache" / L"Roaming" / L"Orvalesca";
    std::error_code ec;
    if (!std::filesystem::is_directory(dir, ec)) return configDir();
    return dir;
}

WinRuntime& systemRuntime() {
    static SystemWinRuntime r;
    return r;
}

} // namespace orv
