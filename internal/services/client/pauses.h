// The pauses before requests, shared out on one reactor. A pause never ends
// before its due time; it may end up to kJoin later, so that the pauses of
// gateways polled side by side, which fall due a few hundred microseconds
// apart, end together and cost the reactor one wake-up instead of one each.
#pragma once

#include <chrono>
#include <functional>
#include <system_error>
#include <tuple>

#include <asio/awaitable.hpp>

namespace asio {
class io_context;
}

namespace services {

class PauseService;

// One per connection: a connection pauses once at a time.
class PauseWaiter {
 public:
  using Clock = std::chrono::steady_clock;
  // How much later than asked a pause may end to share its wake-up.
  static constexpr std::chrono::microseconds kJoin{500};

  explicit PauseWaiter(asio::io_context& io);
  ~PauseWaiter();
  PauseWaiter(const PauseWaiter&) = delete;
  PauseWaiter& operator=(const PauseWaiter&) = delete;

  // Resumes the caller on the reactor no sooner than `due`, always without an
  // error: a reactor that shuts down destroys the waiting coroutine instead.
  asio::awaitable<std::tuple<std::error_code>> Until(Clock::time_point due);

 private:
  friend class PauseService;
  struct Group;

  PauseService& svc_;
  std::move_only_function<void(std::error_code)> resume_;
  Group* group_ = nullptr;  // the group this waiter is in, while it waits
  PauseWaiter* next_ = nullptr;
};

}  // namespace services
