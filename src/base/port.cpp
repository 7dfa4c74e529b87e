/*
 * Keeps one process-wide list of the ports built by name, so start-up can ask which are still
 * empty. Construction adds a port, destruction takes it out and emptyPorts walks the list, with
 * one mutex held around each of these.
 */
#include "base/port.h"

#include <algorithm>
#include <mutex>
#include <stdexcept>

namespace orv {
namespace {

struct Registry {
    std::mutex mu;
    std::vector<const PortBase*> ports;
};

// Never destroyed: ports of other translation units may unregister during static destruction.
Registry& registry() {
    static auto* r = new Registry;
    return *r;
}

} // namespace

PortBase::PortBase(const char* name) : name_(name), registered_(true) {
    auto& r = registry();
    std::lock_guard lk(r.mu);
    r.ports.push_back(this);
}

PortBase::~PortBase() {
    // A copy never entered the list, so it has nothing to remove and skips the lock.
    if (!registered_) return;
    auto& r = registry();
    std::lock_guard lk(r.mu);
    std::erase(r.ports, this);
}

void PortBase::throwEmpty() const { throw std::logic_error(std::string("port not wired: ") + name_); }

std::vector<std::string> emptyPorts() {
    auto& r = registry();
    std::lock_guard lk(r.mu);
    std::vector<std::string> out;
    for (const PortBase* p : r.ports)
        if (!p->filled()) out.emplace_back(p->name());
    return out;
}

} // namespace orv
