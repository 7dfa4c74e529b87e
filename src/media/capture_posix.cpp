/*
 * Fails at once, without calling the callback or reading the stop signal.
 */
#include "media/capture.h"

namespace orv {

Status loopbackCapture(const StopSignal&, const CaptureCallback&) {
    return fail("no playback device: loopback capture is a Windows facility");
}

} // namespace orv
