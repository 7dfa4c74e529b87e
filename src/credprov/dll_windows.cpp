// The DLL's entry point and its two exports, as LogonUI loads it.
#include "credprov/module_windows.h"
#include "credprov/provider_windows.h"

#include <objbase.h>

extern "C" BOOL WINAPI DllMain(HINSTANCE instance, DWORD reason, LPVOID) {
    if (reason == DLL_PROCESS_ATTACH) {
        orv::credprov::thisModule = instance;
        ::DisableThreadLibraryCalls(instance);
    }
    return TRUE;
}

extern "C" HRESULT STDAPICALLTYPE DllGetClassObject(REFCLSID clsid, REFIID iid, LPVOID* out) {
    return orv::credprov::classObject(clsid, iid, out);
}

extern "C" HRESULT STDAPICALLTYPE DllCanUnloadNow() {
    return orv::credprov::liveObjects.load() > 0 ? S_FALSE : S_OK;
}
