/*
 * Builds errors as chains of shared immutable nodes, so copies share a node and is() compares node
 * addresses, not texts.
 */
#include "base/error.h"

namespace orv {

const Error errNotFound("file does not exist");

const std::string& Error::message() const {
    static const std::string none;
    return node_ ? node_->text : none;
}

// An empty target never matches, since the walk ends at null.
bool Error::is(const Error& target) const {
    for (auto n = node_; n; n = n->cause)
        if (n == target.node_) return true;
    return false;
}

Error wrap(std::string_view area, const Error& cause) {
    Error e;
    std::string text(area);
    text += ": ";
    text += cause.message();
    e.node_ = std::make_shared<const Error::Node>(Error::Node{std::move(text), cause.node_});
    return e;
}

} // namespace orv
