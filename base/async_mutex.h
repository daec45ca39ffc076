// A first-come-first-served lock for coroutines that share one io_context thread
// (or one strand): waiting suspends the coroutine, it never blocks the reactor.
// The lock is handed straight to the oldest waiter on unlock, so an unlock
// followed by a new lock attempt cannot overtake those already waiting.
#pragma once

#include <asio/awaitable.hpp>

namespace base {

class AsyncMutex {
 public:
  AsyncMutex() = default;
  AsyncMutex(const AsyncMutex&) = delete;
  AsyncMutex& operator=(const AsyncMutex&) = delete;

  // Takes the lock if it is free.
  bool try_lock() {
    if (locked_) return false;
    locked_ = true;
    return true;
  }
  // Waits for the lock. Returns false only when the wait was cancelled from
  // outside (per-operation cancellation); the lock is then not held.
  asio::awaitable<bool> lock();
  // Hands the lock to the oldest waiter, or frees it.
  void unlock();

  bool locked() const { return locked_; }
  bool has_waiters() const { return head_ != nullptr; }

  struct Waiter;  // one per suspended lock(); lives in that coroutine's frame

 private:
  void unlink(Waiter* w);

  bool locked_ = false;
  Waiter* head_ = nullptr;
  Waiter* tail_ = nullptr;
};

// Releases a lock already taken, on every way out of a scope.
class AsyncLockGuard {
 public:
  explicit AsyncLockGuard(AsyncMutex& m) : m_(m) {}
  ~AsyncLockGuard() { m_.unlock(); }
  AsyncLockGuard(const AsyncLockGuard&) = delete;
  AsyncLockGuard& operator=(const AsyncLockGuard&) = delete;

 private:
  AsyncMutex& m_;
};

}  // namespace base
