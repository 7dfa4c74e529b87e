/*
 * Builds the process-wide typing engine and clipboard service on first use and ties them together:
 * the engine pastes through the service, and the service presses paste and types through the
 * engine.
 */
#include "typing/typing.h"

#include "base/task.h"
#include "typing/inject.h"

#include <mutex>
#include <thread>

namespace orv {

TypingEngine& typingEngine() {
    static TypingEngine engine(systemInjector(), systemKeyboard(), systemDesktop());
    static std::once_flag paster;
    // The lambda looks the service up only when a paste runs, so building the engine does not
    // build the service, whose own callbacks lead back here.
    std::call_once(paster, [] { engine.setPaster([](const std::string& s) { clipboardService().pasteText(s); }); });
    return engine;
}

ClipboardService& clipboardService() {
    static ClipboardService service(
        systemClipboard(), systemClock(),
        {.pressPaste = [] { typingEngine().pressPaste(); },
         .typeUnicode = [](const std::string& s) { typingEngine().typeUnicode(s, "enter"); },
         .spawn = [](std::function<void()> fn) { startTask("clipboard", std::move(fn)); },
         .awaitKeys =
             [](std::int64_t mark) {
                 // The hook sees the keys just before the target reads them: leave it a moment.
                 waitInjectedSeen(mark, std::chrono::milliseconds(500));
                 std::this_thread::sleep_for(std::chrono::milliseconds(50));
             }});
    return service;
}

} // namespace orv
