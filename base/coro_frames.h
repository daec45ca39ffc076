// Coroutine frames of Asio awaitables come from a per-thread pool of size
// classes instead of Asio's recycling cache.
//
// Asio keeps freed frames in a short array per thread and takes the first one
// large enough, reading the size of every block it passes: with a slot's
// hundred polls in flight the array holds hundreds of small frames, and every
// large frame (an exchange holds its answer) first walks past all of them,
// then frees one of them and goes to malloc. Here a frame size maps straight
// to its class; a class keeps at most kKeep freed frames.
//
// This header is included ahead of every C++ source (see CMakeLists.txt): the
// specialisation must be seen before any coroutine is compiled. It is written
// against Asio 1.22 and leaves other versions to their own cache.
#pragma once

#include <asio/version.hpp>

#if ASIO_VERSION == 102201

#include <algorithm>
#include <cstddef>
#include <cstdlib>
#include <new>
#include <utility>

#include <asio/detail/thread_info_base.hpp>

namespace coro_frames {

inline constexpr std::size_t kStep = 64;     // bytes between classes
inline constexpr std::size_t kClasses = 32;  // frames up to 2 KiB
inline constexpr std::size_t kKeep = 512;    // freed frames kept per class and thread

struct Pool {
  struct Free {
    Free* next;
  };
  Free* heads[kClasses] = {};
  std::size_t counts[kClasses] = {};
  bool gone = false;  // the thread is ending: frames freed later go straight back

  ~Pool() {
    gone = true;
    for (Free*& h : heads)
      while (h) std::free(std::exchange(h, h->next));
  }
};

inline Pool& ThisThread() {
  thread_local Pool pool;
  return pool;
}

inline void* Allocate(std::size_t size, std::size_t align) {
  const std::size_t c = (size + kStep - 1) / kStep;
  const bool pooled = c >= 1 && c <= kClasses;
  if (pooled && align <= alignof(std::max_align_t)) {
    Pool& pool = ThisThread();
    if (Pool::Free* f = pool.heads[c - 1]; f && !pool.gone) {
      pool.heads[c - 1] = f->next;
      --pool.counts[c - 1];
      return f;
    }
  }
  // A block of a class is as large as the class, whatever its first use asked.
  const std::size_t a = std::max(align, alignof(std::max_align_t));
  const std::size_t bytes = std::max<std::size_t>(pooled ? c * kStep : size, 1);
  void* p = std::aligned_alloc(a, (bytes + a - 1) / a * a);
  if (!p) throw std::bad_alloc();
  return p;
}

inline void Deallocate(void* p, std::size_t size) {
  const std::size_t c = (size + kStep - 1) / kStep;
  if (c == 0 || c > kClasses) {
    std::free(p);
    return;
  }
  Pool& pool = ThisThread();
  if (pool.gone || pool.counts[c - 1] >= kKeep) {
    std::free(p);
    return;
  }
  pool.heads[c - 1] = ::new (p) Pool::Free{pool.heads[c - 1]};
  ++pool.counts[c - 1];
}

}  // namespace coro_frames

namespace asio::detail {

template <>
inline void* thread_info_base::allocate<thread_info_base::awaitable_frame_tag>(awaitable_frame_tag, thread_info_base*,
                                                                                std::size_t size, std::size_t align) {
  return coro_frames::Allocate(size, align);
}

template <>
inline void thread_info_base::deallocate<thread_info_base::awaitable_frame_tag>(awaitable_frame_tag,
                                                                                 thread_info_base*, void* pointer,
                                                                                 std::size_t size) {
  coro_frames::Deallocate(pointer, size);
}

}  // namespace asio::detail

#endif
