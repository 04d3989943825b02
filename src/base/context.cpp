#include "base/context.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <thread>
#include <utility>

namespace qm {
namespace detail {

struct ContextState;

// Ends a child when its parent ends, with the parent's reason.
struct ParentStop {
  ContextState* child;
  ContextState* parent;
  void operator()() const noexcept;
};

struct ContextState {
  using Clock = Context::Clock;

  std::optional<Clock::time_point> deadline;
  std::stop_source source;
  std::mutex mutex;
  std::condition_variable changed;
  std::atomic<bool> ended{false};
  Error reason;               // guarded by mutex; written before ended is set
  std::uint64_t timerId = 0;  // guarded by the deadline timer's mutex
  // Declared last so it is unlinked first: a parent ending on another thread
  // may still be inside end() for this state.
  std::optional<std::stop_callback<ParentStop>> parentLink;

  ~ContextState();
  bool done();
  void end(const Error& why);
  Error endReason() {
    std::lock_guard lock(mutex);
    return reason;
  }
};

void ParentStop::operator()() const noexcept { child->end(parent->endReason()); }

namespace {

// One thread for the deadlines of all contexts, so a context with a deadline
// costs a map entry, not a thread. Never destroyed: contexts may outlive
// static destruction on threads nobody joins.
class DeadlineTimer {
 public:
  static DeadlineTimer& instance() {
    static auto* timer = new DeadlineTimer;
    return *timer;
  }

  void add(const std::shared_ptr<ContextState>& state) {
    std::lock_guard lock(mutex_);
    if (!started_) {
      std::thread([this] { run(); }).detach();
      started_ = true;
    }
    state->timerId = nextId_++;
    auto it = due_.emplace(std::pair(*state->deadline, state->timerId), state).first;
    if (it == due_.begin()) changed_.notify_one();
  }

  void remove(ContextState& state) {
    std::lock_guard lock(mutex_);
    if (state.timerId == 0) return;
    due_.erase(std::pair(*state.deadline, state.timerId));
    state.timerId = 0;
  }

 private:
  using Key = std::pair<Context::Clock::time_point, std::uint64_t>;

  void run() {
    std::unique_lock lock(mutex_);
    for (;;) {
      if (due_.empty()) {
        changed_.wait(lock);
        continue;
      }
      auto first = due_.begin();
      // A copy: the entry may be removed while we wait.
      Context::Clock::time_point when = first->first.first;
      if (Context::Clock::now() < when) {
        changed_.wait_until(lock, when);
        continue;
      }
      std::weak_ptr<ContextState> weak = std::move(first->second);
      due_.erase(first);
      lock.unlock();
      // The last reference may drop here, and the destructor calls remove().
      if (auto state = weak.lock()) {
        state->end(deadlineExceededError());
      }
      lock.lock();
    }
  }

  std::mutex mutex_;
  std::condition_variable changed_;
  std::map<Key, std::weak_ptr<ContextState>> due_;
  std::uint64_t nextId_ = 1;
  bool started_ = false;
};

}  // namespace

ContextState::~ContextState() {
  if (deadline) DeadlineTimer::instance().remove(*this);
}

bool ContextState::done() {
  if (ended.load(std::memory_order_acquire)) return true;
  // Exact even when the timer thread has not run yet.
  if (deadline && Clock::now() >= *deadline) {
    end(deadlineExceededError());
    return true;
  }
  return false;
}

void ContextState::end(const Error& why) {
  {
    std::lock_guard lock(mutex);
    if (ended.load(std::memory_order_relaxed)) return;
    reason = why;
    ended.store(true, std::memory_order_release);
    changed.notify_all();
  }
  if (deadline) DeadlineTimer::instance().remove(*this);
  // Runs onDone callbacks and ends children; no lock of ours is held.
  source.request_stop();
}

}  // namespace detail

namespace {

using detail::ContextState;

void linkToParent(const std::shared_ptr<ContextState>& child, const std::shared_ptr<ContextState>& parent) {
  if (parent) child->parentLink.emplace(parent->source.get_token(), detail::ParentStop{child.get(), parent.get()});
}

Context::Clock::time_point saturatingAdd(Context::Clock::time_point from, Context::Clock::duration d) {
  if (d > Context::Clock::time_point::max() - from) return Context::Clock::time_point::max();
  return from + d;
}

}  // namespace

Context::Registration::Registration(std::function<void()> fn, std::stop_token token)
    : callback_(std::make_unique<std::stop_callback<std::function<void()>>>(std::move(token), std::move(fn))) {}

bool Context::done() const { return state_ && state_->done(); }

void Context::cancel() const {
  if (state_) state_->end(canceledError());
}

Status Context::err() const {
  if (!done()) return {};
  return std::unexpected(state_->endReason());
}

std::optional<Context::Clock::time_point> Context::deadline() const {
  if (!state_) return std::nullopt;
  return state_->deadline;
}

bool Context::waitFor(Clock::duration timeout) const { return waitUntil(saturatingAdd(Clock::now(), timeout)); }

bool Context::waitUntil(Clock::time_point until) const {
  if (!state_) {
    std::this_thread::sleep_until(until);
    return false;
  }
  Clock::time_point limit = state_->deadline ? std::min(until, *state_->deadline) : until;
  {
    std::unique_lock lock(state_->mutex);
    state_->changed.wait_until(lock, limit, [&] { return state_->ended.load(std::memory_order_relaxed); });
  }
  return done();
}

Context::Registration Context::onDone(std::function<void()> fn) const {
  if (!state_) return {};
  state_->done();
  return Registration(std::move(fn), state_->source.get_token());
}

Context background() { return Context(); }

Context withCancel(const Context& parent) {
  auto state = std::make_shared<ContextState>();
  state->deadline = parent.deadline();
  linkToParent(state, parent.state_);
  return Context(std::move(state));
}

Context withDeadline(const Context& parent, Context::Clock::time_point deadline) {
  auto inherited = parent.deadline();
  if (inherited && *inherited <= deadline) return withCancel(parent);
  auto state = std::make_shared<ContextState>();
  state->deadline = deadline;
  linkToParent(state, parent.state_);
  if (!state->done()) detail::DeadlineTimer::instance().add(state);
  return Context(std::move(state));
}

Context withTimeout(const Context& parent, Context::Clock::duration timeout) {
  return withDeadline(parent, saturatingAdd(Context::Clock::now(), timeout));
}

Error canceledError() { return Error("context canceled", std::make_error_code(std::errc::operation_canceled)); }

Error deadlineExceededError() { return Error("context deadline exceeded", std::make_error_code(std::errc::timed_out)); }

bool isDeadlineExceeded(const Error& err) { return err.code == std::errc::timed_out; }

bool isCanceled(const Error& err) { return err.code == std::errc::operation_canceled; }

}  // namespace qm
