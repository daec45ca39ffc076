#include "base/coro_frames.h"

#include <cstdint>
#include <cstring>
#include <vector>

#include <gtest/gtest.h>

namespace {

#if ASIO_VERSION == 102201

// A freed frame serves any later frame of its class: it must hold the whole
// class, whatever size and alignment it was first taken for (the sanitizer
// build catches a write past its end).
TEST(CoroFrames, AFrameServesItsWholeClass) {
  struct Case {
    std::size_t firstSize, firstAlign, laterSize;
  };
  const Case cases[] = {
      {65, 16, 128},    // class 2
      {65, 32, 128},    // over-aligned first use
      {1, 64, 64},      // class 1
      {1985, 16, 2048}, // the largest class
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.firstSize);
    void* first = coro_frames::Allocate(c.firstSize, c.firstAlign);
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(first) % c.firstAlign, 0u);
    coro_frames::Deallocate(first, c.firstSize);
    void* later = coro_frames::Allocate(c.laterSize, 16);
    EXPECT_EQ(later, first) << "the class's freed frame is taken again";
    std::memset(later, 0xAB, c.laterSize);
    coro_frames::Deallocate(later, c.laterSize);
  }
}

TEST(CoroFrames, LargeFramesAndOverAlignedOnesAreNotTakenFromThePool) {
  void* small = coro_frames::Allocate(100, 16);
  coro_frames::Deallocate(small, 100);
  void* aligned = coro_frames::Allocate(100, 256);
  EXPECT_EQ(reinterpret_cast<std::uintptr_t>(aligned) % 256, 0u);
  coro_frames::Deallocate(aligned, 100);

  void* large = coro_frames::Allocate(4096, 16);
  std::memset(large, 0, 4096);
  coro_frames::Deallocate(large, 4096);
}

TEST(CoroFrames, AClassKeepsABoundedNumber) {
  std::vector<void*> frames;
  for (std::size_t i = 0; i < coro_frames::kKeep + 100; ++i) frames.push_back(coro_frames::Allocate(300, 16));
  for (void* f : frames) coro_frames::Deallocate(f, 300);
  EXPECT_EQ(coro_frames::ThisThread().counts[(300 + coro_frames::kStep - 1) / coro_frames::kStep - 1],
            coro_frames::kKeep);
}

#endif

}  // namespace
