#include "base/context.hpp"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <utility>

#include "base/quiet_thread.hpp"

namespace vesk::base {

const Error Canceled("context canceled");
const Error DeadlineExceeded("context deadline exceeded");

using TimerKey = std::pair<SteadyTime, std::uint64_t>;

struct ContextState {
  // Ends a child with its parent, registered on the parent's stop token.
  struct EndWithParent {
    ContextState* child;
    void operator()() const { child->end(*child->parent->reason.load()); }
  };

  ContextState() = default;
  explicit ContextState(std::nostopstate_t none) : source(none) {}
  ContextState(const ContextState&) = delete;
  ContextState& operator=(const ContextState&) = delete;
  ~ContextState();

  // Ends the context with `why` (Canceled or DeadlineExceeded, which live as long as the
  // process) unless it has ended already: sets the reason, then requests the stop, which wakes
  // its sleepers and runs its callbacks (its children's among them) on this thread.
  void end(const Error& why) {
    const Error* none = nullptr;
    if (reason.compare_exchange_strong(none, &why)) source.request_stop();
  }

  std::atomic<const Error*> reason{nullptr};   // set once, before the stop is requested
  std::stop_source source;                     // stopped by end() only
  std::optional<SteadyTime> deadline;          // fixed at creation
  std::optional<TimerKey> timer_key;           // this context's own deadline in the timer
  std::shared_ptr<const ContextState> parent;  // kept while this context lives, to end with it
  // Destroyed first: once it is gone, a parent ending on another thread is done with this state.
  std::optional<std::stop_callback<EndWithParent>> with_parent;
};

namespace {

// One thread for all deadlines of the process, started on first use: it is the one that ends a
// context at its deadline. Its state lives for the whole process and is never destroyed, so no
// static destructor races with the thread.
class DeadlineTimer {
 public:
  static DeadlineTimer& instance() {
    static auto* timer = new DeadlineTimer();
    return *timer;
  }

  TimerKey add(SteadyTime when, std::weak_ptr<ContextState> state) {
    const std::lock_guard lock(mu_);
    if (!started_) {
      start_thread();
      started_ = true;
    }
    const TimerKey key{when, next_id_++};
    const bool earliest = entries_.empty() || when < entries_.begin()->first.first;
    entries_.emplace(key, std::move(state));
    if (earliest) cv_.notify_one();
    return key;
  }

  void remove(const TimerKey& key) {
    const std::lock_guard lock(mu_);
    entries_.erase(key);
  }

 private:
  // The timer thread is a quiet one: the program's signal handling must not depend on which
  // threads happened to exist when it started, and a fault on it reaches the process's
  // handlers, as on every other thread.
  void start_thread() {
    start_quiet_thread([this] { loop(); });
  }

  void loop() {
    std::unique_lock lock(mu_);
    for (;;) {
      if (entries_.empty()) {
        cv_.wait(lock);
        continue;
      }
      auto first = entries_.begin();
      // Copy the time: remove() may erase the entry while this thread waits.
      const SteadyTime when = first->first.first;
      if (std::chrono::steady_clock::now() < when) {
        cv_.wait_until(lock, when);
        continue;
      }
      const std::weak_ptr<ContextState> due = std::move(first->second);
      entries_.erase(first);
      lock.unlock();
      // The last owner may be this thread: the state is destroyed (and leaves the timer)
      // before the lock is taken again.
      if (auto state = due.lock()) state->end(DeadlineExceeded);
      lock.lock();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::map<TimerKey, std::weak_ptr<ContextState>> entries_;
  std::uint64_t next_id_ = 1;
  bool started_ = false;
};

}  // namespace

ContextState::~ContextState() {
  if (timer_key) DeadlineTimer::instance().remove(*timer_key);
}

Context Context::background() {
  return Context(std::make_shared<ContextState>(std::nostopstate));
}

bool Context::done() const {
  return state_->reason.load() != nullptr;
}

std::optional<Error> Context::err() const {
  if (const Error* why = state_->reason.load()) return *why;
  return std::nullopt;
}

std::optional<SteadyTime> Context::deadline() const {
  return state_->deadline;
}

std::stop_token Context::stop_token() const {
  return state_->source.get_token();
}

bool Context::sleep_for(Nanos d) const {
  return sleep_until(saturating_add(std::chrono::steady_clock::now(), d));
}

bool Context::sleep_until(SteadyTime t) const {
  std::mutex mu;
  std::condition_variable_any woken;
  std::unique_lock lock(mu);
  (void)woken.wait_until(lock, stop_token(), t, [] { return false; });
  return !done();
}

DoneRegistration Context::on_done(std::function<void()> fn) const {
  return std::make_unique<std::stop_callback<std::function<void()>>>(stop_token(), std::move(fn));
}

void CancelFunc::operator()() const {
  state_->end(Canceled);
}

ContextWithCancel with_deadline(const Context& parent, SteadyTime deadline) {
  const std::shared_ptr<ContextState>& up = parent.state_;
  auto state = std::make_shared<ContextState>();
  const bool own_deadline = deadline < up->deadline.value_or(SteadyTime::max());
  state->deadline = own_deadline ? std::optional(deadline) : up->deadline;
  state->parent = up;
  // Runs at once, ending the child with the parent's reason, if the parent has ended.
  state->with_parent.emplace(up->source.get_token(), ContextState::EndWithParent{state.get()});
  if (std::chrono::steady_clock::now() >= state->deadline.value_or(SteadyTime::max())) {
    state->end(DeadlineExceeded);
  } else if (own_deadline && state->reason.load() == nullptr) {
    state->timer_key = DeadlineTimer::instance().add(deadline, state);
  }
  return {Context(state), CancelFunc(state)};
}

ContextWithCancel with_cancel(const Context& parent) {
  return with_deadline(parent, SteadyTime::max());
}

ContextWithCancel with_timeout(const Context& parent, Nanos timeout) {
  return with_deadline(parent, saturating_add(std::chrono::steady_clock::now(), timeout));
}

SteadyTime saturating_add(SteadyTime t, Nanos d) {
  using Rep = SteadyTime::duration::rep;
  const Rep base = t.time_since_epoch().count();
  const Rep step = std::chrono::duration_cast<SteadyTime::duration>(d).count();
  Rep sum = 0;
  if (__builtin_add_overflow(base, step, &sum)) {
    return step > 0 ? SteadyTime::max() : SteadyTime::min();
  }
  return SteadyTime(SteadyTime::duration(sum));
}

}  // namespace vesk::base
