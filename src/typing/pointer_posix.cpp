#include "typing/pointer.h"

namespace orv {

namespace {

class NoInjector final : public Injector {
public:
    std::size_t sendInput(std::span<const Input>, std::string&) override { return 0; }
    void sleep(Duration) override {}
};

} // namespace

// The host has no screen: moves do nothing and clicks report false.
DeskRect virtualDesk() {
    return {};
}

Pointer& systemPointer() {
    static NoInjector none;
    static Pointer p(none, virtualDesk);
    return p;
}

} // namespace orv
