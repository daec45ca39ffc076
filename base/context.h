// Call context: an immutable value carrying log fields under typed keys, a
// cancellation state and an optional deadline. Copying is cheap (two shared
// pointers). Derivations return new contexts; the origin never changes.
#pragma once

#include <any>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <utility>

#include "base/error.h"

namespace base {

// A key for values in a Context. Keys are compared by address, so every key is
// a distinct object (normally a namespace-scope constant).
template <typename T>
class ContextKey {
 public:
  explicit constexpr ContextKey(const char* name) : name_(name) {}
  const char* name() const { return name_; }

 private:
  const char* name_;
};

class CancelState;

// Cancels the context it was returned with (and every context derived from it).
// Calling it more than once is harmless.
class CancelFunc {
 public:
  CancelFunc() = default;
  explicit CancelFunc(std::shared_ptr<CancelState> s) : state_(std::move(s)) {}
  void operator()() const;

 private:
  std::shared_ptr<CancelState> state_;
};

// Keeps a cancellation callback registered; deregisters it when destroyed.
class CancelRegistration {
 public:
  CancelRegistration() = default;
  CancelRegistration(std::weak_ptr<CancelState> s, uint64_t id) : state_(std::move(s)), id_(id) {}
  CancelRegistration(CancelRegistration&& o) noexcept : state_(std::move(o.state_)), id_(std::exchange(o.id_, 0)) {}
  CancelRegistration& operator=(CancelRegistration&& o) noexcept;
  CancelRegistration(const CancelRegistration&) = delete;
  CancelRegistration& operator=(const CancelRegistration&) = delete;
  ~CancelRegistration() { Reset(); }
  void Reset();

 private:
  std::weak_ptr<CancelState> state_;
  uint64_t id_ = 0;
};

class Context {
 public:
  using Clock = std::chrono::steady_clock;

  // The empty context: no values, never cancelled, no deadline.
  Context() = default;
  static Context Background() { return Context(); }

  template <typename T>
  Context WithValue(const ContextKey<T>& key, T value) const {
    Context c = *this;
    c.values_ = std::make_shared<const ValueNode>(ValueNode{values_, &key, std::any(std::move(value))});
    return c;
  }

  // The value under `key`, or nullptr when absent.
  template <typename T>
  const T* Value(const ContextKey<T>& key) const {
    for (const ValueNode* n = values_.get(); n != nullptr; n = n->parent.get()) {
      if (n->key == &key) return std::any_cast<T>(&n->value);
    }
    return nullptr;
  }

  // A child that is cancelled by the returned function or when this context is.
  std::pair<Context, CancelFunc> WithCancel() const;
  // As WithCancel, and also counts as cancelled once the deadline has passed.
  std::pair<Context, CancelFunc> WithDeadline(Clock::time_point deadline) const;
  std::pair<Context, CancelFunc> WithTimeout(Clock::duration timeout) const {
    return WithDeadline(Clock::now() + timeout);
  }
  // Keeps the values, drops cancellation and deadline.
  Context WithoutCancel() const {
    Context c;
    c.values_ = values_;
    return c;
  }

  // True once cancelled or past the deadline.
  bool Done() const;
  // "context canceled" or "context deadline exceeded" once Done, else nullopt.
  std::optional<Error> Err() const;
  std::optional<Clock::time_point> Deadline() const { return deadline_; }

  // Sleeps for `d`, waking early on cancellation or at the deadline.
  // Returns true when the whole duration passed.
  bool SleepFor(Clock::duration d) const;

  // Runs `fn` once when this context is cancelled (at once, on this thread, if it
  // already is). Passing the deadline does not run it: deadlines are checked by
  // those who wait. With no cancellation state the callback is never run.
  CancelRegistration OnCancel(std::function<void()> fn) const;

 private:
  struct ValueNode {
    std::shared_ptr<const ValueNode> parent;
    const void* key;
    std::any value;
  };
  std::shared_ptr<const ValueNode> values_;
  std::shared_ptr<CancelState> cancel_;
  std::optional<Clock::time_point> deadline_;
};

// The error texts of a finished context, as identities.
const Error& Canceled();
const Error& DeadlineExceeded();

}  // namespace base
