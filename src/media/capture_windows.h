#pragma once
// The WASAPI adapter's seam: the device enumerator it starts from. The program makes the system's;
// a test hands in its own objects, so the adapter's calls run for real where no device exists.
#include "media/capture.h"

#include <windows.h>

#include <mmdeviceapi.h>

#include <functional>

namespace orv {

// Makes the enumerator the capture starts from; a failing HRESULT is "device enumerator: %#x".
using MakeEnumerator = std::function<HRESULT(IMMDeviceEnumerator**)>;
Status loopbackCaptureFrom(const MakeEnumerator& make, const StopSignal& stop, const CaptureCallback& cb);

} // namespace orv
