#include "core/ui.h"

#include "base/log.h"

#include <mutex>

// The host has no message boxes and no registry: what would be shown goes to the log.
namespace orv {

void messageBox(std::string_view title, std::string_view text) {
    logf("message box {}: {}", title, text);
}
void warnBox(std::string_view title, std::string_view text) {
    logf("warning box {}: {}", title, text);
}
bool autostartEnabled() {
    return false;
}
void setAutostart(bool) {}
namespace {
std::mutex pairBoxMu;
PairBox& pairBox() {
    static PairBox* b = new PairBox; // never destroyed: a task may still show a code at exit
    return *b;
}
} // namespace

void showPairCode(const std::string& device, const std::string& code) {
    bool open;
    {
        std::lock_guard lk(pairBoxMu);
        open = pairBox().show(device, code).open;
    }
    logLine(open ? "pairing box shown" : "pairing box updated");
}
void closePairCode() {
    std::lock_guard lk(pairBoxMu);
    pairBox().closed();
}

} // namespace orv
