/*
 * Keeps each error in a shared immutable node: wrapping joins the messages and stores a copy of
 * the cause, and is() compares node addresses down that chain.
 */
#include "base/error.hpp"

namespace vesk::base {

Error::Error(std::string message)
    : node_(std::make_shared<const Node>(Node{std::move(message), nullptr})) {}

Error Error::wrap(std::string prefix, const Error& cause) {
  return Error(std::make_shared<const Node>(
      Node{std::move(prefix) + cause.message(), std::make_unique<const Error>(cause)}));
}

bool Error::is(const Error& target) const {
  for (const Error* e = this; e != nullptr; e = e->cause()) {
    if (e->node_ == target.node_) return true;
  }
  return false;
}

}  // namespace vesk::base
