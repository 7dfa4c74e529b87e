#pragma once
// The program's typing engine and clipboard service on fake adapters: what the composition root
// wires when there is no Windows.
#include "app/wiring.h"
#include "base/clock.h"
#include "typing/clipboard.h"
#include "typing/input.h"
#include "unit/fakes/clipboard.h"
#include "unit/fakes/desktop.h"
#include "unit/fakes/keyboard.h"

namespace orv::test {

struct FakeProgram {
    fake::FakeKeyboard kb;
    fake::FakeInjector inj;
    fake::FakeDesktop desk;
    fake::FakeClipboard cb;
    VirtualClock clock;
    TypingEngine eng{inj, kb, desk};
    ClipboardService clip{cb,
                          clock,
                          {.pressPaste = [this] { eng.pressPaste(); },
                           .typeUnicode = [this](const std::string& s) { eng.typeUnicode(s, "enter"); }}};

    Adapters adapters() { return {.engine = eng, .clip = clip}; }
};

} // namespace orv::test
