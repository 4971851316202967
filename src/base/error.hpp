#pragma once

// Errors as values: a message and an optional cause. A wrapping error's message is its own
// prefix followed by the cause's message, and the cause stays reachable, so a caller can
// recognise a distinguished error (a sentinel) through any number of wrappings with is().

#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

namespace vesk::base {

class Error {
 public:
  // A new error with this message and no cause. Each construction makes a distinct identity;
  // copies share it.
  explicit Error(std::string message);

  // The error "<prefix><cause's message>" that keeps `cause` reachable for is().
  static Error wrap(std::string prefix, const Error& cause);

  const std::string& message() const { return node_->message; }

  // The wrapped error, or nullptr for a root error.
  const Error* cause() const { return node_->cause ? &*node_->cause : nullptr; }

  // True when this error is `target` itself or wraps it, at any depth (identity, not text).
  bool is(const Error& target) const;

 private:
  struct Node {
    std::string message;
    std::unique_ptr<const Error> cause;
  };
  explicit Error(std::shared_ptr<const Node> node) : node_(std::move(node)) {}

  std::shared_ptr<const Node> node_;
};

inline bool is(const Error& err, const Error& target) {
  return err.is(target);
}

template <typename T>
using Result = std::expected<T, Error>;

using Status = std::expected<void, Error>;

inline std::unexpected<Error> fail(std::string message) {
  return std::unexpected(Error(std::move(message)));
}

// The failure whose message is `prefix` followed by the cause's message, with the cause kept so
// that is() still finds it.
inline std::unexpected<Error> fail_wrap(std::string prefix, const Error& cause) {
  return std::unexpected(Error::wrap(std::move(prefix), cause));
}

}  // namespace vesk::base

// The value of an expected (`auto x = VESK_TRY(read());`), or its error returned to the caller
// at once. For an expected<void> it is a statement (`VESK_TRY(check());`). A GNU statement
// expression, which g++ and clang both take.
#define VESK_TRY(expr)                                                                \
  ({                                                                                  \
    auto&& vesk_try_result_ = (expr);                                                 \
    using VeskTryResult_ = decltype(vesk_try_result_);                                \
    if (!vesk_try_result_) {                                                          \
      return std::unexpected(std::forward<VeskTryResult_>(vesk_try_result_).error()); \
    }                                                                                 \
    *std::forward<VeskTryResult_>(vesk_try_result_);                                  \
  })
