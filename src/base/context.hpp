#pragma once

// Cancellation contexts: a tree of handles that end by cancellation, by a deadline, or when
// their parent ends. Every operation that waits takes one first, so that one cancel stops a
// whole flow and its side tasks promptly. A context ends by requesting the stop of its
// std::stop_source; asking it anything never ends it, and never runs anything.

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>

#include "base/error.hpp"

namespace vesk::base {

using SteadyTime = std::chrono::steady_clock::time_point;
using Nanos = std::chrono::nanoseconds;

// The error of a context ended by its cancel function (or its parent's): "context canceled".
extern const Error Canceled;
// The error of a context ended by its deadline: "context deadline exceeded".
extern const Error DeadlineExceeded;

struct ContextState;
struct ContextWithCancel;

// Deregisters a callback of Context::on_done when destroyed. Once the destructor returns, the
// callback is not running on another thread and will not run.
using DoneRegistration = std::unique_ptr<std::stop_callback<std::function<void()>>>;

class Context {
 public:
  // The root context: never ends, no deadline.
  static Context background();

  // True once the context has ended.
  bool done() const;

  // Why the context ended (Canceled or DeadlineExceeded), or nothing while it runs. A deadline
  // ends the context on the deadline timer's thread, a moment after the deadline.
  std::optional<Error> err() const;

  // The earliest deadline of this context and its ancestors, if any.
  std::optional<SteadyTime> deadline() const;

  // Stop is requested on this token when the context ends, after err() is set.
  std::stop_token stop_token() const;

  // Waits until the context ends or `d` has passed. Returns true when the whole time passed,
  // false when the context ended first.
  bool sleep_for(Nanos d) const;

  // Waits until the context ends or the steady clock reaches `t`; true when `t` was reached.
  bool sleep_until(SteadyTime t) const;

  // Runs `fn` once, on the thread that ends the context (at once on this thread if it has
  // already ended). Keep `fn` short and non-blocking: it may run with other callbacks queued.
  [[nodiscard]] DoneRegistration on_done(std::function<void()> fn) const;

 private:
  friend ContextWithCancel with_deadline(const Context& parent, SteadyTime deadline);
  explicit Context(std::shared_ptr<ContextState> state) : state_(std::move(state)) {}
  std::shared_ptr<ContextState> state_;
};

// Ends a context made by with_cancel/with_timeout/with_deadline with Canceled (if it has not
// ended yet). Safe to call any number of times from any thread. Destroying it does not cancel.
class CancelFunc {
 public:
  void operator()() const;

 private:
  friend ContextWithCancel with_deadline(const Context& parent, SteadyTime deadline);
  explicit CancelFunc(std::shared_ptr<ContextState> state) : state_(std::move(state)) {}
  std::shared_ptr<ContextState> state_;
};

struct ContextWithCancel {
  Context ctx;
  CancelFunc cancel;
};

// A child of `parent` that ends with it or when `cancel` is called.
ContextWithCancel with_cancel(const Context& parent);
// As with_cancel, also ending with DeadlineExceeded at `deadline` (or the parent's, if earlier).
ContextWithCancel with_deadline(const Context& parent, SteadyTime deadline);
// As with_deadline, at now + `timeout` (saturating).
ContextWithCancel with_timeout(const Context& parent, Nanos timeout);

// Adds a duration to a steady time point without overflowing: the result saturates at the
// largest or smallest representable time.
SteadyTime saturating_add(SteadyTime t, Nanos d);

}  // namespace vesk::base
