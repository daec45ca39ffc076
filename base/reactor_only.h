// The debug check of a reactor-only object: the thread that first enters it is
// taken as its reactor's, and every later entry must come from that thread.
// Release builds check nothing and hold nothing.
#pragma once

#include <atomic>
#include <cassert>
#include <thread>

namespace base {

class ReactorOnly {
 public:
#ifndef NDEBUG
  void Check() const {
    const std::thread::id me = std::this_thread::get_id();
    std::thread::id none;
    if (owner_.compare_exchange_strong(none, me, std::memory_order_relaxed)) return;
    assert(none == me && "a reactor-only object entered off its reactor thread");
  }

 private:
  mutable std::atomic<std::thread::id> owner_{};
#else
  void Check() const {}
#endif
};

}  // namespace base
