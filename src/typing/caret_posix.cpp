#include "typing/caret.h"

namespace orv {

// The host has no UI Automation: every request gets no client and gives no answer.
UiaBackend systemUiaBackend() {
    return {.make = [] { return static_cast<UiaClient*>(nullptr); },
            .addRef = [](UiaElement) {},
            .release = [](UiaElement) {}};
}

} // namespace orv
