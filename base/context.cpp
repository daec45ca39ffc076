/*
 * Implements Context cancellation: each WithCancel makes a shared CancelState holding a flag, a
 * condition variable and callbacks keyed by id. A child state registers one callback on its
 * parent's state, so cancelling a parent cascades down the tree but never upward. Done, Err and
 * SleepFor combine that state with the context's own deadline.
 */
#include "base/context.h"

#include <condition_variable>
#include <map>
#include <mutex>
#include <vector>

namespace base {

class CancelState : public std::enable_shared_from_this<CancelState> {
 public:
  bool cancelled() const {
    std::scoped_lock l(mu_);
    return cancelled_;
  }

  // Callbacks are moved out under the lock and run after it is released, in id order, so one may
  // cancel, add or remove without deadlock; a repeat call returns early.
  void Cancel() {
    std::map<uint64_t, std::function<void()>> fns;
    {
      std::scoped_lock l(mu_);
      if (cancelled_) return;
      cancelled_ = true;
      fns.swap(callbacks_);
    }
    cv_.notify_all();
    for (auto& [id, fn] : fns) fn();
  }

  // Returns 0 when the callback ran at once.
  uint64_t Add(std::function<void()> fn) {
    {
      std::scoped_lock l(mu_);
      if (!cancelled_) {
        // Ids start at 1, leaving 0 to mean the callback already ran.
        uint64_t id = ++next_id_;
        callbacks_.emplace(id, std::move(fn));
        return id;
      }
    }
    fn();
    return 0;
  }

  void Remove(uint64_t id) {
    std::scoped_lock l(mu_);
    callbacks_.erase(id);
  }

  // Waits until cancelled or `until`; returns true if cancelled.
  bool WaitUntil(Context::Clock::time_point until) {
    std::unique_lock l(mu_);
    return cv_.wait_until(l, until, [&] { return cancelled_; });
  }

  CancelRegistration parent_link;  // keeps this state registered with its parent

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  bool cancelled_ = false;
  uint64_t next_id_ = 0;
  std::map<uint64_t, std::function<void()>> callbacks_;
};

void CancelFunc::operator()() const {
  if (state_) state_->Cancel();
}

CancelRegistration& CancelRegistration::operator=(CancelRegistration&& o) noexcept {
  if (this != &o) {
    Reset();
    state_ = std::move(o.state_);
    id_ = std::exchange(o.id_, 0);
  }
  return *this;
}

void CancelRegistration::Reset() {
  if (id_ != 0) {
    if (auto s = state_.lock()) s->Remove(id_);
    id_ = 0;
  }
  state_.reset();
}

std::pair<Context, CancelFunc> Context::WithCancel() const {
  Context c = *this;
  auto state = std::make_shared<CancelState>();
  if (cancel_) {
    // The parent's callback holds only a weak pointer, so a parent never keeps a child alive; if
    // the parent is already cancelled, the child starts cancelled.
    std::weak_ptr<CancelState> weak = state;
    uint64_t id = cancel_->Add([weak] {
      if (auto s = weak.lock()) s->Cancel();
    });
    state->parent_link = CancelRegistration(cancel_, id);
  }
  c.cancel_ = state;
  return {c, CancelFunc(state)};
}

std::pair<Context, CancelFunc> Context::WithDeadline(Clock::time_point deadline) const {
  auto [c, cancel] = WithCancel();
  // Keeps the earlier deadline: a parent due in 5s that is asked for 10s stays at 5s.
  if (!c.deadline_ || deadline < *c.deadline_) c.deadline_ = deadline;
  return {c, cancel};
}

bool Context::Done() const {
  if (cancel_ && cancel_->cancelled()) return true;
  return deadline_ && Clock::now() >= *deadline_;
}

std::optional<Error> Context::Err() const {
  // Cancellation is checked first, so a context that is both cancelled and past its deadline
  // reports Canceled.
  if (cancel_ && cancel_->cancelled()) return Canceled();
  if (deadline_ && Clock::now() >= *deadline_) return DeadlineExceeded();
  return std::nullopt;
}

bool Context::SleepFor(Clock::duration d) const {
  auto until = Clock::now() + d;
  bool cut = false;
  // Example: with the deadline 20ms away and d of 5s, until becomes the deadline and cut is set,
  // so a wait that times out still returns false.
  if (deadline_ && *deadline_ < until) {
    until = *deadline_;
    cut = true;
  }
  if (cancel_) {
    if (cancel_->WaitUntil(until)) return false;
  } else {
    std::mutex m;
    std::condition_variable cv;
    std::unique_lock l(m);
    cv.wait_until(l, until, [] { return false; });
  }
  return !cut;
}

CancelRegistration Context::OnCancel(std::function<void()> fn) const {
  if (!cancel_) return {};
  uint64_t id = cancel_->Add(std::move(fn));
  if (id == 0) return {};
  return CancelRegistration(cancel_, id);
}

const Error& Canceled() {
  static const Error e("context canceled");
  return e;
}

const Error& DeadlineExceeded() {
  static const Error e("context deadline exceeded");
  return e;
}

}  // namespace base
