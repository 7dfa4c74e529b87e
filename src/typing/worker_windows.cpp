/*
 * Wires the typing worker to the process's real services and hands it the shared typeQueue.
 */
#include "core/config.h"
#include "core/seams.h"
#include "typing/typing.h"
#include "typing/worker.h"

#include <thread>

namespace orv {

void typeWorker() {
    // Focus anchors and the caret rule plug in here once they exist.
    static NoAnchors anchors;
    // Static like the anchors, so both stay alive for as long as the process runs, whatever the
    // worker keeps of them.
    static NoCaret caret;
    // The lambdas defer each call: getMode runs whenever the worker asks for the mode, not once
    // here, so a later change can be seen.
    TypeWorker worker({.engine = typingEngine(),
                       .clip = clipboardService(),
                       .desk = systemDesktop(),
                       .clock = systemClock(),
                       .anchors = anchors,
                       .caret = caret,
                       .mode = [] { return getMode(); },
                       .addDictated = [](std::int64_t n) { addDictated(n); },
                       .trimmedSpace = [](std::int64_t n) { trimmedSpace(n); },
                       .previewSet = [](const std::string& t, bool sticky, int ms) { previewSet(t, sticky, ms); },
                       .warnPhone = [](const std::string& t) { warnPhone(t); },
                       .sleep = [](Duration d) { std::this_thread::sleep_for(d); }});
    worker.run(typeQueue);
}

} // namespace orv
