/*
 * Holds the shell's port table and the model of the one pairing box, which decides whether a
 * request opens a box, takes the focus or only replaces the text.
 */
#include "core/ui.h"

#include <fmt/format.h>

namespace orv {

namespace {
// Built before main and never destroyed: detached tasks may still call a port at exit.
ShellPorts& shellSlots = *new ShellPorts;
} // namespace

ShellPorts& shellPorts() { return shellSlots; }

std::string pairDeviceName(std::string_view device) {
    return device.empty() ? "A phone" : std::string(device);
}

std::string pairCodeText(std::string_view device, std::string_view code) {
    // "123456" is shown as "123 456"; three characters or fewer stay whole.
    std::string shown = code.size() > 3 ? fmt::format("{} {}", code.substr(0, 3), code.substr(3)) : std::string(code);
    return fmt::format("{} wants to pair with this PC.\n\nEnter this code on the phone:\n\n        {}\n\n"
                       "Ignore this if it wasn't you.",
                       pairDeviceName(device), shown);
}

PairBox::Step PairBox::show(std::string_view device, std::string_view code) {
    Step step;
    step.open = !standing_;
    step.focus = step.open && focusedCode_ != code;
    if (step.focus) focusedCode_ = code;
    standing_ = true;
    text_ = pairCodeText(device, code);
    return step;
}

// focusedCode_ is kept, so reopening for the same code takes no focus.
void PairBox::closed() { standing_ = false; }

} // namespace orv
