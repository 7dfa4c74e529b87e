#include "base/wake.h"

#include "base/win.h"

#include <cstdlib>

namespace orv {

struct Wake::Impl {
    UniqueHandle ev{::CreateEventW(nullptr, FALSE, FALSE, nullptr)};
};

Wake::Wake() : impl_(std::make_unique<Impl>()) {
    // Without it no timer of the process could ever fire: nothing is left to run on.
    if (!impl_->ev) std::abort();
}
Wake::~Wake() = default;

void Wake::notify() {
    ::SetEvent(impl_->ev.get());
}

bool Wake::waitFor(std::chrono::nanoseconds d) {
    DWORD ms = INFINITE;
    if (d != std::chrono::nanoseconds::max()) {
        // Rounded up: a wait that ends before its time would only be waited again.
        auto up = std::chrono::ceil<std::chrono::milliseconds>(std::max(d, std::chrono::nanoseconds(0))).count();
        ms = up >= static_cast<long long>(INFINITE) ? INFINITE - 1 : static_cast<DWORD>(up);
    }
    return ::WaitForSingleObject(impl_->ev.get(), ms) == WAIT_OBJECT_0;
}

} // namespace orv
