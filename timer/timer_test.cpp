/*
 * Exercises Timer against a live reactor: a Reactor runs an io_context on its own thread, the test
 * thread adds jobs, sleeps in real time and then reads what the callbacks recorded. The checks
 * cover the grid of ticks and the single pending tick under overrun, a moved first run and the
 * tick each run learns, a throwing callback, Remove and Clear, the freeing of a removed job's
 * captures when its current run ends, and the UUID form. Results cross threads through mutexes or
 * atomics, because callbacks run on the reactor thread while the asserts run on the test thread.
 */
#include "timer/timer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/executor_work_guard.hpp>

namespace timer {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

class Reactor {
 public:
  // The work guard keeps run() from returning while no job is queued; members are built in
  // declaration order, so io_ and guard_ exist before the thread starts.
  Reactor() : guard_(io_.get_executor()), thread_([this] { io_.run(); }) {}
  ~Reactor() {
    // Dropping the guard and stopping the context lets run() return, so join does not block.
    guard_.reset();
    io_.stop();
    thread_.join();
  }
  asio::any_io_executor ex() { return io_.get_executor(); }

 private:
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> guard_;
  std::thread thread_;
};

// Waits asynchronously on the caller's executor, so a callback can stay busy for a while without
// holding the reactor thread.
asio::awaitable<void> Sleep(std::chrono::milliseconds d) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  co_await t.async_wait(asio::use_awaitable);
}

// Records start offsets from a fixed origin; the mutex is needed because Add runs on the reactor
// and Get on the test thread.
struct Recorder {
  std::mutex mu;
  std::vector<Clock::duration> starts;
  void Add(Clock::time_point origin) {
    std::scoped_lock l(mu);
    starts.push_back(Clock::now() - origin);
  }
  std::vector<Clock::duration> Get() {
    std::scoped_lock l(mu);
    return starts;
  }
};

TEST(Timer, FirstRunOnePeriodLaterAndOverrunKeepsOnePendingTick) {
  Reactor r;
  Timer t(r.ex());
  Recorder rec;
  auto origin = Clock::now();
  std::atomic<int> concurrent{0}, max_concurrent{0};
  t.AddFunc(100ms, [&]() -> asio::awaitable<void> {
    rec.Add(origin);
    int c = ++concurrent;
    max_concurrent = std::max(max_concurrent.load(), c);
    co_await Sleep(250ms);
    --concurrent;
  });
  // Trace: run 1 starts at 100 and ends at 350 ms, ticks 200 and 300 collapse into one pending
  // tick, so run 2 starts at once at 350, ends at 600, and run 3 follows at 600.
  std::this_thread::sleep_for(680ms);
  t.Clear();
  auto s = rec.Get();
  ASSERT_GE(s.size(), 3u);
  auto ms = [](Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); };
  // Runs back to back on the 100 ms grid: about 100, 350, 600 ms.
  EXPECT_NEAR(ms(s[0]), 100, 40);
  // Each later run starts only when the previous one ends, so scheduling slack adds up and the
  // tolerance widens.
  EXPECT_NEAR(ms(s[1]), 350, 60);
  EXPECT_NEAR(ms(s[2]), 600, 80);
  // Each run lasts two and a half periods, yet runs never overlapped.
  EXPECT_EQ(max_concurrent.load(), 1);
}

TEST(Timer, FirstRunOffsetMovesTheGridAndRunsLearnTheirTick) {
  Reactor r;
  Timer t(r.ex());
  std::mutex mu;
  std::vector<std::pair<Clock::time_point, Clock::time_point>> runs;  // (tick, started)
  auto origin = Clock::now();
  // First run at 30 ms, then 130 and 230 ms, so three runs fit before the 280 ms sleep ends.
  t.AddFunc(100ms, origin + 30ms, [&](Clock::time_point tick) -> asio::awaitable<void> {
    std::scoped_lock l(mu);
    runs.emplace_back(tick, Clock::now());
    co_return;
  });
  // A first run further than one period away, or already past, means one period.
  std::atomic<int> late{0}, past{0};
  t.AddFunc(100ms, origin + 500ms, [&](Clock::time_point) -> asio::awaitable<void> {
    ++late;
    co_return;
  });
  t.AddFunc(100ms, origin - 50ms, [&](Clock::time_point) -> asio::awaitable<void> {
    ++past;
    co_return;
  });
  std::this_thread::sleep_for(280ms);
  t.Clear();
  std::scoped_lock l(mu);
  ASSERT_GE(runs.size(), 3u);
  auto ms = [](Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); };
  // Ticks are computed grid points, not clock readings, so a 0.01 ms tolerance is enough; only the
  // start time may lag.
  EXPECT_NEAR(ms(runs[0].first - origin), 30, 0.01);
  for (size_t i = 0; i < runs.size(); ++i) {
    EXPECT_NEAR(ms(runs[i].first - runs[0].first), 100.0 * static_cast<double>(i), 0.01);
    EXPECT_GE(runs[i].second, runs[i].first);
  }
  EXPECT_EQ(late.load(), 2);  // at about 100 and 200 ms
  EXPECT_EQ(past.load(), 2);
}

TEST(Timer, FailingRunIsSurvivedAndClearStopsEveryJob) {
  Reactor r;
  Timer t(r.ex());
  std::atomic<int> runs{0}, other{0};
  t.AddFunc(20ms, [&]() -> asio::awaitable<void> {
    ++runs;
    // The counter is raised before the throw; at least three runs within 150 ms at a 20 ms period
    // shows the job keeps running after each failure.
    throw std::runtime_error("index out of range");
    co_return;
  });
  std::string id = t.AddFunc(20ms, [&]() -> asio::awaitable<void> {
    ++other;
    co_return;
  });
  EXPECT_EQ(t.Size(), 2u);
  std::this_thread::sleep_for(150ms);
  EXPECT_GE(runs.load(), 3);
  t.Remove(id);
  // An unknown id changes nothing, so Size still counts the failing job.
  t.Remove("no-such-job");
  EXPECT_EQ(t.Size(), 1u);
  t.Clear();
  t.Clear();  // an empty timer clears quietly
  EXPECT_EQ(t.Size(), 0u);
  // Snapshot after Clear; 100 ms is five periods in which no further run may start.
  int after = runs.load(), other_after = other.load();
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(runs.load(), after);
  EXPECT_EQ(other.load(), other_after);
}

// A job removed while it runs ends with that run: what its callback holds is
// freed then, not a period later at the tick that would have come next.
TEST(Timer, AJobRemovedWhileItRunsEndsWithThatRun) {
  Reactor r;
  Timer t(r.ex());
  // Only the callback's capture keeps this alive; watch expires when the job's callback is
  // destroyed.
  auto held = std::make_shared<int>(7);
  std::weak_ptr<int> watch = held;
  std::atomic<bool> running{false};
  // A 2 s period puts the next tick far beyond the wait below, so freeing can only come from the
  // end of the current run.
  std::string id = t.AddFunc(2s, Clock::now() + 20ms,
                             [held = std::move(held), &running](Clock::time_point) -> asio::awaitable<void> {
                               running = true;
                               co_await Sleep(100ms);
                             });
  // Polls for up to 1 s until the first run has started.
  for (int i = 0; i < 200 && !running; ++i) std::this_thread::sleep_for(5ms);
  ASSERT_TRUE(running);
  t.Remove(id);
  // The run ends 100 ms after it began; the next tick would be 2 s after the
  // first one.
  for (int i = 0; i < 120 && !watch.expired(); ++i) std::this_thread::sleep_for(5ms);
  // The wait of up to 600 ms covers the 100 ms run but not the 2 s tick.
  EXPECT_TRUE(watch.expired());
}

TEST(Timer, UuidsAreVersion4) {
  std::string a = NewUUID(), b = NewUUID();
  EXPECT_EQ(a.size(), 36u);
  // In the 8-4-4-4-12 form, index 14 is the version digit.
  EXPECT_EQ(a[14], '4');
  EXPECT_NE(a, b);
}

}  // namespace
}  // namespace timer
