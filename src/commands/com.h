#pragma once
// COM for the Windows adapters: owning pointers, BSTR, VARIANT and task memory that free
// themselves, COM initialised for the calling thread, a typed call by virtual-table slot, and the
// interfaces mingw-w64 lacks. Never included by portable code.
#ifndef _WIN32
#error "commands/com.h is for the Windows build only"
#endif
#include <windows.h>

#include <endpointvolume.h>
#include <mmdeviceapi.h>
#include <objbase.h>
#include <oleauto.h>

#include <cstddef>
#include <string>
#include <utility>

namespace orv {

// An owned interface pointer: Release on reset and destruction, AddRef on copy.
template <class T> class ComPtr {
public:
    ComPtr() = default;
    ComPtr(std::nullptr_t) {}
    // Takes over a reference the caller already owns.
    static ComPtr adopt(T* p) {
        ComPtr c;
        c.p_ = p;
        return c;
    }
    ComPtr(const ComPtr& o) : p_(o.p_) {
        if (p_) p_->AddRef();
    }
    ComPtr(ComPtr&& o) noexcept : p_(std::exchange(o.p_, nullptr)) {}
    ComPtr& operator=(ComPtr o) noexcept {
        std::swap(p_, o.p_);
        return *this;
    }
    ~ComPtr() { reset(); }

    T* get() const { return p_; }
    T* operator->() const { return p_; }
    explicit operator bool() const { return p_ != nullptr; }
    void reset() {
        if (T* p = std::exchange(p_, nullptr)) p->Release();
    }
    // For an out-parameter: releases what is held first.
    T** put() {
        reset();
        return &p_;
    }
    void** putVoid() { return reinterpret_cast<void**>(put()); }

    template <class U> ComPtr<U> as(REFIID iid) const {
        ComPtr<U> out;
        if (p_) p_->QueryInterface(iid, out.putVoid());
        return out;
    }

private:
    T* p_ = nullptr;
};

// Release of a raw pointer that may be null.
inline void comRelease(IUnknown* p) {
    if (p) p->Release();
}

// A BSTR owned by the caller.
class UniqueBstr {
public:
    UniqueBstr() = default;
    explicit UniqueBstr(BSTR b) : b_(b) {}
    explicit UniqueBstr(const std::wstring& s) : b_(::SysAllocStringLen(s.data(), static_cast<UINT>(s.size()))) {}
    UniqueBstr(const UniqueBstr&) = delete;
    UniqueBstr& operator=(const UniqueBstr&) = delete;
    UniqueBstr(UniqueBstr&& o) noexcept : b_(std::exchange(o.b_, nullptr)) {}
    ~UniqueBstr() { ::SysFreeString(b_); }
    BSTR get() const { return b_; }
    BSTR* put() {
        ::SysFreeString(std::exchange(b_, nullptr));
        return &b_;
    }
    // The text up to its first NUL; a null BSTR is empty.
    std::wstring str() const {
        if (!b_) return {};
        std::wstring s(b_, ::SysStringLen(b_));
        if (auto nul = s.find(L'\0'); nul != std::wstring::npos) s.resize(nul);
        return s;
    }

private:
    BSTR b_ = nullptr;
};

// The text of a BSTR the caller owned, which is freed.
inline std::wstring bstrToString(BSTR b) {
    return UniqueBstr(b).str();
}

class UniqueVariant {
public:
    UniqueVariant() { ::VariantInit(&v_); }
    UniqueVariant(const UniqueVariant&) = delete;
    UniqueVariant& operator=(const UniqueVariant&) = delete;
    ~UniqueVariant() { ::VariantClear(&v_); }
    VARIANT* get() { return &v_; }
    VARIANT* put() {
        ::VariantClear(&v_);
        return &v_;
    }

private:
    VARIANT v_;
};

// Memory a COM method handed over (CoTaskMemAlloc'd).
template <class T> class CoTaskMem {
public:
    CoTaskMem() = default;
    CoTaskMem(const CoTaskMem&) = delete;
    CoTaskMem& operator=(const CoTaskMem&) = delete;
    ~CoTaskMem() { ::CoTaskMemFree(p_); }
    T* get() const { return p_; }
    T** put() {
        ::CoTaskMemFree(std::exchange(p_, nullptr));
        return &p_;
    }

private:
    T* p_ = nullptr;
};

// COM for the multithreaded apartment on this thread for the object's life. A thread already in
// another apartment keeps it and is not uninitialised here.
class ComInit {
public:
    ComInit() : hr_(::CoInitializeEx(nullptr, COINIT_MULTITHREADED)) {}
    ComInit(const ComInit&) = delete;
    ComInit& operator=(const ComInit&) = delete;
    ~ComInit() {
        if (SUCCEEDED(hr_)) ::CoUninitialize();
    }
    // COM can be used on this thread (in this apartment or the one it already had).
    bool ok() const { return SUCCEEDED(hr_) || hr_ == RPC_E_CHANGED_MODE; }

private:
    HRESULT hr_;
};

// Calls the method at a virtual-table slot with its real parameter types: an untyped word-sized
// call would pass floats and structures wrongly on x64. For interfaces we have no declaration of.
template <std::size_t Slot, class R = HRESULT, class... A> R vcall(void* iface, A... args) {
    static_assert(Slot < 1024, "no COM interface has that many methods");
    using Fn = R(STDMETHODCALLTYPE*)(void*, A...);
    void** vtable = *static_cast<void***>(iface);
    return reinterpret_cast<Fn>(vtable[Slot])(iface, args...);
}

// IAudioMeterInformation (endpointvolume.h in the Windows SDK; only declared ahead in mingw-w64),
// every method in the SDK's slot order.
inline constexpr GUID iidAudioMeterInformation = {
    0xC02216F6, 0x8C67, 0x4B5B, {0x9D, 0x00, 0xD0, 0x08, 0xE7, 0x3E, 0x00, 0x64}};

} // namespace orv

interface IAudioMeterInformation : public IUnknown {
    virtual HRESULT STDMETHODCALLTYPE GetPeakValue(float* peak) = 0;
    virtual HRESULT STDMETHODCALLTYPE GetMeteringChannelCount(UINT* count) = 0;
    virtual HRESULT STDMETHODCALLTYPE GetChannelsPeakValues(UINT32 count, float* peaks) = 0;
    virtual HRESULT STDMETHODCALLTYPE QueryHardwareSupport(DWORD* mask) = 0;
};
