#pragma once
// A call from a lower module into a higher one (or into a part not built yet). A port has no
// default: the composition root fills every one, start-up refuses to run while one is empty,
// and a host test builds the real wiring and checks the same.
#include <functional>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

namespace orv {

class PortBase {
public:
    // The name is "owner.member", as the start-up check reports it.
    explicit PortBase(const char* name);
    // A copy (a test saving the ports) is not registered: only the original is checked.
    PortBase(const PortBase& o) noexcept : name_(o.name_) {}
    PortBase& operator=(const PortBase&) noexcept { return *this; }
    virtual ~PortBase();

    virtual bool filled() const = 0;
    const char* name() const { return name_; }

protected:
    [[noreturn]] void throwEmpty() const;

private:
    const char* name_;
    bool registered_ = false;
};

template <class Sig> class Port;

template <class R, class... A> class Port<R(A...)> final : public PortBase {
public:
    explicit Port(const char* name) : PortBase(name) {}
    Port(const Port& o) : PortBase(o), fn_(o.fn_) {}
    Port& operator=(const Port& o) {
        fn_ = o.fn_;
        return *this;
    }
    template <class F>
        requires(!std::is_same_v<std::remove_cvref_t<F>, Port> && std::is_constructible_v<std::function<R(A...)>, F>)
    Port& operator=(F&& f) {
        fn_ = std::forward<F>(f);
        return *this;
    }

    R operator()(A... a) const {
        if (!fn_) throwEmpty();
        return fn_(std::forward<A>(a)...);
    }
    explicit operator bool() const { return static_cast<bool>(fn_); }
    bool filled() const override { return static_cast<bool>(fn_); }

private:
    std::function<R(A...)> fn_;
};

// The names of the registered ports that are still empty, in registration order.
std::vector<std::string> emptyPorts();

} // namespace orv
