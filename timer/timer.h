// Periodic jobs on the gateway reactor. Each job is a coroutine: its runs never
// overlap, the first run comes one period after AddFunc, ticks stay on the grid
// of whole periods and at most one missed tick is kept pending.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

namespace timer {

using Callback = std::function<asio::awaitable<void>()>;
// A run that learns the grid point it was started for (it may start later).
using TickCallback = std::function<asio::awaitable<void>(std::chrono::steady_clock::time_point tick)>;

class Job;

class Timer {
 public:
  explicit Timer(asio::any_io_executor ex) : ex_(std::move(ex)) {}
  ~Timer() { Clear(); }
  Timer(const Timer&) = delete;
  Timer& operator=(const Timer&) = delete;

  // Starts a job running `cb` every `period` (at least 1 ns) and returns its id
  // (a random UUID). Safe to call from any thread.
  std::string AddFunc(std::chrono::nanoseconds period, Callback cb);
  // The same with the first run at `first` (at most one period from now), the
  // grid counted from there. Lets many jobs of one period share it out instead
  // of all falling due at once, and jobs given the same `first` wake together.
  std::string AddFunc(std::chrono::nanoseconds period, std::chrono::steady_clock::time_point first, TickCallback cb);
  // Stops and forgets the job with `id`; nothing when there is none.
  void Remove(const std::string& id);
  // Stops and forgets every job. Runs in progress finish; nothing waits for them.
  void Clear();
  size_t Size() const;

 private:
  asio::any_io_executor ex_;
  mutable std::mutex lock_;
  std::map<std::string, std::shared_ptr<Job>> jobs_;
};

// A random version 4 UUID in its 36-character form.
std::string NewUUID();

}  // namespace timer
