#pragma once
// The COM objects of the credential provider: the class factory, the provider and its one tile.
#ifndef _WIN32
#error "credprov/provider_windows.h is for the Windows build only"
#endif
#include <windows.h>

namespace orv::credprov {

// {3D9D309A-F68A-4571-B5C5-51C5454B5A2D}, as the sign-in set-up registers it.
inline constexpr CLSID providerClsid = {0x3d9d309a, 0xf68a, 0x4571, {0xb5, 0xc5, 0x51, 0xc5, 0x45, 0x4b, 0x5a, 0x2d}};

// DllGetClassObject's answer for an interface of the one class factory.
HRESULT classObject(REFCLSID clsid, REFIID iid, void** out) noexcept;

} // namespace orv::credprov
