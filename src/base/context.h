#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>

#include "base/result.h"

namespace qm {

namespace detail {
struct ContextState;
}

// A cancellable context with an optional deadline, passed to every blocking
// call. Copies share one state; cancelling a context cancels its children.
// A default-constructed context is the background one: never done.
class Context {
 public:
  using Clock = std::chrono::steady_clock;

  // Keeps an onDone callback registered; destroying it unregisters, waiting
  // for the callback when it is running on another thread.
  class Registration {
   public:
    Registration() = default;

   private:
    friend class Context;
    explicit Registration(std::function<void()> fn, std::stop_token token);
    std::unique_ptr<std::stop_callback<std::function<void()>>> callback_;
  };

  Context() = default;

  [[nodiscard]] bool done() const;
  // Ends this context and its children with "context canceled"; no effect
  // once done or on the background context.
  void cancel() const;
  // Ok while running, else "context canceled" or "context deadline exceeded".
  [[nodiscard]] Status err() const;
  [[nodiscard]] std::optional<Clock::time_point> deadline() const;

  // Block until done or the time given; true when done.
  bool waitFor(Clock::duration timeout) const;
  bool waitUntil(Clock::time_point until) const;

  // fn runs once when the context ends: on the cancelling thread, or at once
  // on this thread when it has already ended. Never for the background one.
  [[nodiscard]] Registration onDone(std::function<void()> fn) const;

 private:
  friend Context withCancel(const Context& parent);
  friend Context withDeadline(const Context& parent, Clock::time_point deadline);
  explicit Context(std::shared_ptr<detail::ContextState> state) : state_(std::move(state)) {}

  std::shared_ptr<detail::ContextState> state_;
};

Context background();
Context withCancel(const Context& parent);
Context withDeadline(const Context& parent, Context::Clock::time_point deadline);
Context withTimeout(const Context& parent, Context::Clock::duration timeout);

// The two ways a context ends; their codes (operation_canceled, timed_out)
// let callers tell them apart from other failures.
Error canceledError();
Error deadlineExceededError();
bool isDeadlineExceeded(const Error& err);
bool isCanceled(const Error& err);

}  // namespace qm
