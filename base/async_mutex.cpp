#include "base/async_mutex.h"

#include <chrono>

#include <asio/experimental/as_tuple.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

namespace base {

// The waiter parks on its own timer that never expires; unlock() wakes exactly
// that waiter by cancelling its timer. A per-waiter timer (instead of one shared
// timer and cancel_one) keeps the hand-over exact when a waiter is cancelled
// from outside at the same moment.
struct AsyncMutex::Waiter {
  AsyncMutex* mutex;
  asio::steady_timer* timer;
  Waiter* prev = nullptr;
  Waiter* next = nullptr;
  bool queued = false;
  bool granted = false;

  ~Waiter() {
    // A frame destroyed while still queued (the io_context shutting down) must not
    // leave a dangling node behind.
    if (queued) mutex->unlink(this);
  }
};

void AsyncMutex::unlink(Waiter* w) {
  if (w->prev) w->prev->next = w->next; else head_ = w->next;
  if (w->next) w->next->prev = w->prev; else tail_ = w->prev;
  w->prev = w->next = nullptr;
  w->queued = false;
}

asio::awaitable<bool> AsyncMutex::lock() {
  if (try_lock()) co_return true;
  asio::steady_timer timer(co_await asio::this_coro::executor, asio::steady_timer::time_point::max());
  Waiter w{this, &timer};
  w.prev = tail_;
  if (tail_) tail_->next = &w; else head_ = &w;
  tail_ = &w;
  w.queued = true;
  co_await timer.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
  if (w.granted) co_return true;
  if (w.queued) unlink(&w);
  co_return false;
}

void AsyncMutex::unlock() {
  Waiter* w = head_;
  if (w == nullptr) {
    locked_ = false;
    return;
  }
  unlink(w);
  w->granted = true;  // the lock passes over without ever being free
  w->timer->cancel();
}

}  // namespace base
