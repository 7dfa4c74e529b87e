#pragma once
// What the file sender and the phone speaker call outside this module: the page, the island and
// bubble, the PC's own volume and the transports of the link. The composition root fills each.
#include "base/error.h"
#include "base/port.h"
#include "link/client.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace orv {

// One captured packet: interleaved frames, channel count, rate. The list is reused by the capture.
using CaptureCallback = std::function<void(const std::vector<float>&, int, int)>;

// The signal that ends a capture; once set it stays set.
class StopSignal {
public:
    void stop() { stopped_.store(true); }
    bool stopped() const { return stopped_.load(); }

private:
    std::atomic<bool> stopped_{false};
};

struct MediaPorts {
    Port<void(const std::string&, bool, int)> previewSet{"media.previewSet"};
    Port<void()> pushState{"media.pushState"};
    Port<void()> refreshStatus{"media.refreshStatus"};
    // The phone's connection is of the Bluetooth transport.
    Port<bool(const ClientPtr&)> isBluetooth{"media.isBluetooth"};
    // The PC's own playback volume in percent (negative when it cannot be read) and its change.
    Port<int()> volumeNow{"media.volumeNow"};
    Port<bool(int)> setVolume{"media.setVolume"};
    // Records what the PC plays until stop is given (loopbackCapture in the program).
    Port<Status(const StopSignal&, const CaptureCallback&)> capture{"media.capture"};
    Port<void(std::string, std::function<void()>)> startTask{"media.startTask"};
    // A voice message's text replaces the clipboard.
    Port<bool(const std::string&)> writeClipboard{"media.writeClipboard"};
    // Re-pick and redraw the island (nothing before the UI thread exists).
    Port<void()> islandPoke{"media.islandPoke"};
};
MediaPorts& mediaPorts();

} // namespace orv
