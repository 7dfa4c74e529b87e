#pragma once
// What a provider shares with its tile and its worker: the credential, LogonUI's events and the
// scenario under one lock, counted by each of the three, so none of them ever reaches freed memory
// whichever LogonUI releases first or however late a worker ends.
#ifndef _WIN32
#error "credprov/core_windows.h is for the Windows build only"
#endif
#include "credprov/credentialprovider_windows.h"
#include "credprov/credline.h"
#include "credprov/module_windows.h"

#include <windows.h>

#include <atomic>
#include <new>

namespace orv::credprov {

// Every COM method ends here: nothing thrown inside ever reaches LogonUI.
template <class F> HRESULT boundary(const char* where, F&& f) noexcept {
    try {
        return f();
    } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;
    } catch (...) {
        logf("%s: unexpected failure", where);
        return E_UNEXPECTED;
    }
}

class Locked {
public:
    explicit Locked(CRITICAL_SECTION& cs) : cs_(cs) { ::EnterCriticalSection(&cs_); }
    ~Locked() { ::LeaveCriticalSection(&cs_); }
    Locked(const Locked&) = delete;
    Locked& operator=(const Locked&) = delete;

private:
    CRITICAL_SECTION& cs_;
};

template <class T> void releaseAndClear(T*& p) {
    if (p) p->Release();
    p = nullptr;
}

class Core {
public:
    Core() { ::InitializeCriticalSection(&cs); }
    ~Core() {
        cred.wipe();
        releaseAndClear(events);
        ::DeleteCriticalSection(&cs);
    }
    Core(const Core&) = delete;
    Core& operator=(const Core&) = delete;
    void addRef() noexcept { refs_.fetch_add(1); }
    void release() noexcept {
        if (refs_.fetch_sub(1) == 1) delete this;
    }

    CRITICAL_SECTION cs;
    // Guarded by cs.
    Cred cred;
    bool have = false;
    ICredentialProviderEvents* events = nullptr;
    UINT_PTR context = 0;
    std::atomic<int> scenario{CPUS_UNLOCK_WORKSTATION};

    // The worker's credential: kept (the old password wiped), then LogonUI told, outside the lock.
    void store(const Cred& c) {
        ICredentialProviderEvents* ev = nullptr;
        UINT_PTR ctx = 0;
        {
            Locked l(cs);
            cred.copyFrom(c);
            have = true;
            ev = events;
            if (ev) ev->AddRef();
            ctx = context;
        }
        if (ev) {
            ev->CredentialsChanged(ctx);
            ev->Release();
        }
    }

private:
    std::atomic<long> refs_{1};
};

} // namespace orv::credprov
