#pragma once
// Errors as values: a short lower-case sentence, optionally wrapping a cause.
// Fixed errors keep their identity through wrapping, so callers can test for them.
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

namespace orv {

class Error {
public:
    Error() = default;
    explicit Error(std::string message) : node_(std::make_shared<const Node>(Node{std::move(message), {}})) {}

    // The whole text: "area: cause".
    const std::string& message() const;
    // Whether this error is target, or wraps it at any depth.
    bool is(const Error& target) const;
    explicit operator bool() const { return node_ != nullptr; }

    friend Error wrap(std::string_view area, const Error& cause);

private:
    struct Node {
        std::string text;
        std::shared_ptr<const Node> cause;
    };
    std::shared_ptr<const Node> node_;
};

// "area: " + cause's text; is() still finds the cause.
Error wrap(std::string_view area, const Error& cause);

template <class T> using Result = std::expected<T, Error>;
using Status = std::expected<void, Error>;

inline std::unexpected<Error> fail(std::string message) { return std::unexpected(Error(std::move(message))); }
inline std::unexpected<Error> fail(const Error& e) { return std::unexpected(e); }

// Fixed errors of the base layer.
extern const Error errNotFound;

} // namespace orv
