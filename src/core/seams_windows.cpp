#include "core/seams.h"

#include "base/win.h"

namespace orv {

// Until the tray exists the main thread only serves its messages; nothing posts it WM_QUIT yet.
void runTrayLoop(const std::function<void()>& ready, const std::function<void()>&) {
    if (ready) ready();
    MSG msg;
    while (::GetMessageW(&msg, nullptr, 0, 0) > 0) {
        ::TranslateMessage(&msg);
        ::DispatchMessageW(&msg);
    }
}

} // namespace orv
