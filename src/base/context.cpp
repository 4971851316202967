#include "base/context.hpp"

#include <pthread.h>
#include <signal.h>

#include <atomic>
#include <condition_variable>
#include <limits>
#include <map>
#include <mutex>
#include <thread>
#include <utility>

namespace vesk::base {

const Error Canceled("context canceled");
const Error DeadlineExceeded("context deadline exceeded");

struct ContextState {
  std::mutex mu;
  std::condition_variable cv;
  std::optional<Error> err;                                  // guarded by mu
  std::map<std::uint64_t, std::function<void()>> callbacks;  // guarded by mu
  std::uint64_t next_id = 1;                                 // guarded by mu
  std::optional<SteadyTime> deadline;                        // fixed at creation

  // Held while the callbacks run, so that a deregistration can wait for a running callback.
  std::mutex run_mu;
  std::atomic<std::thread::id> runner{};

  // This context's callback on its parent, removed when this context ends on its own.
  std::weak_ptr<ContextState> parent;  // fixed before the context is shared
  std::uint64_t parent_callback = 0;   // guarded by mu
  // This context's entry in the deadline timer, if it has a deadline of its own.
  std::optional<std::pair<SteadyTime, std::uint64_t>> timer_key;  // guarded by mu
};

namespace {

void end(const std::shared_ptr<ContextState>& state, const Error& why);

// One thread for all deadlines of the process, started on first use. Its state lives for the
// whole process and is never destroyed, so no static destructor races with the thread.
class DeadlineTimer {
 public:
  static DeadlineTimer& instance() {
    static auto* timer = new DeadlineTimer();
    return *timer;
  }

  std::pair<SteadyTime, std::uint64_t> add(SteadyTime when, std::weak_ptr<ContextState> state) {
    std::lock_guard lock(mu_);
    if (!started_) {
      start_thread();
      started_ = true;
    }
    std::pair key{when, next_id_++};
    const bool earliest = entries_.empty() || when < entries_.begin()->first.first;
    entries_.emplace(key, std::move(state));
    if (earliest) cv_.notify_one();
    return key;
  }

  void remove(const std::pair<SteadyTime, std::uint64_t>& key) {
    std::lock_guard lock(mu_);
    entries_.erase(key);
  }

 private:
  // The timer thread takes no signals: the program's signal handling must not depend on which
  // threads happened to exist when it started.
  void start_thread() {
    sigset_t all;
    sigset_t previous;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &previous);
    std::thread([this] { loop(); }).detach();
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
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
      std::shared_ptr<ContextState> state = first->second.lock();
      entries_.erase(first);
      if (!state) continue;
      lock.unlock();
      end(state, DeadlineExceeded);
      lock.lock();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::map<std::pair<SteadyTime, std::uint64_t>, std::weak_ptr<ContextState>> entries_;
  std::uint64_t next_id_ = 1;
  bool started_ = false;
};

void remove_callback(ContextState& state, std::uint64_t id, bool wait_if_running) {
  {
    std::lock_guard lock(state.mu);
    if (state.callbacks.erase(id) > 0) return;
  }
  // Not registered any more: it ran, or runs now on the ending thread. Wait for that run to
  // finish unless this thread is the one running it.
  if (wait_if_running && state.runner.load() != std::this_thread::get_id()) {
    std::lock_guard barrier(state.run_mu);
  }
}

// Ends `state` with `why` unless it has ended already: wakes its waiters, runs its callbacks
// (which end its children) and detaches it from its parent and the timer.
void end(const std::shared_ptr<ContextState>& state, const Error& why) {
  std::map<std::uint64_t, std::function<void()>> callbacks;
  std::uint64_t parent_callback = 0;
  std::optional<std::pair<SteadyTime, std::uint64_t>> timer_key;
  {
    std::lock_guard run(state->run_mu);
    {
      std::lock_guard lock(state->mu);
      if (state->err) return;
      state->err = why;
      callbacks.swap(state->callbacks);
      parent_callback = state->parent_callback;
      timer_key = state->timer_key;
    }
    state->cv.notify_all();
    state->runner.store(std::this_thread::get_id());
    for (auto& [id, fn] : callbacks) fn();
    state->runner.store(std::thread::id{});
  }
  if (auto parent = state->parent.lock()) remove_callback(*parent, parent_callback, false);
  if (timer_key) DeadlineTimer::instance().remove(*timer_key);
}

// Ends a context whose deadline has passed, for callers that notice before the timer does.
bool check_deadline(const std::shared_ptr<ContextState>& state) {
  if (state->deadline && std::chrono::steady_clock::now() >= *state->deadline) {
    end(state, DeadlineExceeded);
    return true;
  }
  return false;
}

}  // namespace

struct ContextFactory {
  static Context make_context(std::shared_ptr<ContextState> s) { return Context(std::move(s)); }
  static CancelFunc make_cancel(std::shared_ptr<ContextState> s) {
    return CancelFunc(std::move(s));
  }
  static const std::shared_ptr<ContextState>& state(const Context& c) { return c.state_; }
};

Context Context::background() {
  return Context(std::make_shared<ContextState>());
}

bool Context::done() const {
  return err().has_value();
}

std::optional<Error> Context::err() const {
  check_deadline(state_);
  std::lock_guard lock(state_->mu);
  return state_->err;
}

std::optional<SteadyTime> Context::deadline() const {
  return state_->deadline;
}

bool Context::sleep_for(Nanos d) const {
  return sleep_until(saturating_add(std::chrono::steady_clock::now(), d));
}

bool Context::sleep_until(SteadyTime t) const {
  const bool deadline_first = state_->deadline && *state_->deadline <= t;
  const SteadyTime until = deadline_first ? *state_->deadline : t;
  {
    std::unique_lock lock(state_->mu);
    if (state_->cv.wait_until(lock, until, [&] { return state_->err.has_value(); })) return false;
  }
  if (deadline_first && check_deadline(state_)) return false;
  return !done();
}

void Context::wait() const {
  while (sleep_for(std::chrono::hours(24))) {
  }
}

DoneRegistration Context::on_done(std::function<void()> fn) const {
  check_deadline(state_);
  {
    std::lock_guard lock(state_->mu);
    if (!state_->err) {
      const std::uint64_t id = state_->next_id++;
      state_->callbacks.emplace(id, std::move(fn));
      return DoneRegistration(state_, id);
    }
  }
  fn();
  return {};
}

DoneRegistration::DoneRegistration(DoneRegistration&& other) noexcept
    : state_(std::move(other.state_)), id_(std::exchange(other.id_, 0)) {}

DoneRegistration& DoneRegistration::operator=(DoneRegistration&& other) noexcept {
  if (this != &other) {
    reset();
    state_ = std::move(other.state_);
    id_ = std::exchange(other.id_, 0);
  }
  return *this;
}

DoneRegistration::~DoneRegistration() {
  reset();
}

void DoneRegistration::reset() {
  if (auto state = state_.lock(); state && id_ != 0) remove_callback(*state, id_, true);
  state_.reset();
  id_ = 0;
}

void CancelFunc::operator()() const {
  end(state_, Canceled);
}

ContextWithCancel with_deadline(const Context& parent, SteadyTime deadline) {
  const auto& parent_state = ContextFactory::state(parent);
  auto state = std::make_shared<ContextState>();
  const auto parent_deadline = parent.deadline();
  const bool own_deadline = !parent_deadline || deadline < *parent_deadline;
  state->deadline = own_deadline ? deadline : parent_deadline;
  state->parent = parent_state;

  // From here on other threads may end the context (the parent's callback, the timer), so the
  // fields that end() reads are written under the context's lock.
  std::weak_ptr<ContextState> weak_child = state;
  std::weak_ptr<ContextState> weak_parent = parent_state;
  std::optional<Error> parent_err;
  {
    std::lock_guard lock(parent_state->mu);
    parent_err = parent_state->err;
    if (!parent_err) {
      const std::uint64_t id = parent_state->next_id++;
      {
        const std::lock_guard child_lock(state->mu);
        state->parent_callback = id;
      }
      parent_state->callbacks.emplace(id, [weak_child, weak_parent] {
        auto child = weak_child.lock();
        auto ended = weak_parent.lock();
        if (!child || !ended) return;
        std::optional<Error> why;
        {
          std::lock_guard parent_lock(ended->mu);
          why = ended->err;
        }
        if (why) end(child, *why);
      });
    }
  }
  if (own_deadline && deadline != SteadyTime::max()) {
    const auto key = DeadlineTimer::instance().add(deadline, state);
    bool ended = false;
    {
      const std::lock_guard lock(state->mu);
      state->timer_key = key;
      ended = state->err.has_value();
    }
    // Ended in the meantime, before end() could see the key: take the entry back here.
    if (ended) DeadlineTimer::instance().remove(key);
  }
  if (parent_err) end(state, *parent_err);
  check_deadline(state);
  return {ContextFactory::make_context(state), ContextFactory::make_cancel(state)};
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
