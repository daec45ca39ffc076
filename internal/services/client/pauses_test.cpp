#include "internal/services/client/pauses.h"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>

namespace services {
namespace {

using Clock = PauseWaiter::Clock;
using std::chrono::microseconds;
using std::chrono::milliseconds;

struct Pause {
  microseconds after;  // due this long after the first pause's due time
  Clock::time_point due{}, resumed{};
};

asio::awaitable<void> pauseOnce(PauseWaiter& w, Pause& p) {
  co_await w.Until(p.due);
  p.resumed = Clock::now();
}

// Pauses due close together end together, at the latest due time; those
// further apart than the joining limit keep their own end. None ends early.
TEST(Pauses, CloseDueTimesEndTogetherAndNoneEndsEarly) {
  struct Case {
    const char* name;
    std::vector<microseconds> after;
    bool together;  // the first resumes no sooner than the last is due
  };
  const Case cases[] = {
      {"one", {microseconds(0)}, true},
      {"two 200 us apart", {microseconds(0), microseconds(200)}, true},
      {"three within the limit, out of order", {microseconds(300), microseconds(0), PauseWaiter::kJoin}, true},
      {"two far apart", {microseconds(0), milliseconds(200)}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    asio::io_context io;
    std::vector<std::unique_ptr<PauseWaiter>> waiters;
    std::vector<Pause> pauses;
    for (auto a : c.after) pauses.push_back({a});
    const auto base = Clock::now() + milliseconds(20);
    for (Pause& p : pauses) {
      p.due = base + p.after;
      waiters.push_back(std::make_unique<PauseWaiter>(io));
      asio::co_spawn(io, pauseOnce(*waiters.back(), p), asio::detached);
    }
    io.run();
    Clock::time_point firstResumed = Clock::time_point::max(), lastDue{};
    for (const Pause& p : pauses) {
      ASSERT_NE(p.resumed, Clock::time_point{});
      EXPECT_GE(p.resumed, p.due);
      firstResumed = std::min(firstResumed, p.resumed);
      lastDue = std::max(lastDue, p.due);
    }
    if (c.together)
      EXPECT_GE(firstResumed, lastDue);
    else
      EXPECT_LT(firstResumed, lastDue);
  }
}

// A pause that joins a group whose timer is already set moves that timer to
// its own end rather than ending early.
TEST(Pauses, JoiningASetTimerMovesItLater) {
  asio::io_context io;
  PauseWaiter a(io), b(io);
  Pause pa{microseconds(0)}, pb{microseconds(300)};
  pa.due = Clock::now() + milliseconds(30);
  pb.due = pa.due + pb.after;
  asio::co_spawn(io, pauseOnce(a, pa), asio::detached);
  io.poll();  // the first group's timer is set
  asio::co_spawn(io, pauseOnce(b, pb), asio::detached);
  io.run();
  EXPECT_GE(pa.resumed, pb.due);
  EXPECT_GE(pb.resumed, pb.due);
}

// A reactor shut down with pauses pending destroys the waiting coroutines:
// nothing they hold is leaked.
TEST(Pauses, ShutdownDestroysWaitingCoroutines) {
  auto held = std::make_shared<int>(0);
  std::weak_ptr<int> watch = held;
  {
    asio::io_context io;
    auto w1 = std::make_shared<PauseWaiter>(io);
    auto w2 = std::make_shared<PauseWaiter>(io);
    for (auto& w : {w1, w2})
      asio::co_spawn(
          io,
          [w, held]() -> asio::awaitable<void> {
            co_await w->Until(Clock::now() + std::chrono::seconds(30));
            ADD_FAILURE() << "resumed at shutdown";
          },
          asio::detached);
    held.reset();
    w1.reset();
    w2.reset();
    io.poll();
  }
  EXPECT_TRUE(watch.expired());
}

}  // namespace
}  // namespace services
