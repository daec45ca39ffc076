#include "timer/timer.h"

#include <uuid/uuid.h>

#include <atomic>
#include <exception>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>

#include "logger/logger.h"

namespace timer {

std::string NewUUID() {
  uuid_t u;
  uuid_generate_random(u);
  char s[37];
  uuid_unparse_lower(u, s);
  return s;
}

class Job : public std::enable_shared_from_this<Job> {
 public:
  Job(asio::any_io_executor ex, std::chrono::nanoseconds period, std::chrono::steady_clock::time_point first)
      : id_(NewUUID()), period_(period.count() > 0 ? period : std::chrono::nanoseconds(1)), ticker_(ex) {
    const auto now = std::chrono::steady_clock::now();
    first_ = first > now && first <= now + period_ ? first : now + period_;
  }

  const std::string& id() const { return id_; }

  void start(TickCallback cb) {
    asio::co_spawn(ticker_.get_executor(), run(shared_from_this(), std::move(cb)), asio::detached);
  }

  // Raises the cancellation signal; the ticker is cancelled on the reactor,
  // which owns it.
  void stop() {
    if (stopped_.exchange(true)) return;
    asio::post(ticker_.get_executor(), [self = shared_from_this()] { self->ticker_.cancel(); });
  }

 private:
  static asio::awaitable<void> run(std::shared_ptr<Job> self, TickCallback cb) {
    using clock = std::chrono::steady_clock;
    const auto origin = self->first_ - self->period_;
    int64_t tick = 1;  // index of the next grid point
    // Made when there is something to log: a plant has thousands of jobs.
    auto log = [&self] { return logger::Default().WithField({{"job", logger::FieldValue{self->id_}}}); };
    for (;;) {
      const auto at = origin + tick * self->period_;
      self->ticker_.expires_at(at);
      auto [ec] = co_await self->ticker_.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
      if (self->stopped_.load()) break;
      (void)ec;  // a cancelled wait without a stop cannot happen; a spurious one just ticks
      if (logger::IsLevelEnabled(5)) log().Debugf("do job");
      try {
        co_await cb(at);
      } catch (const std::exception& e) {
        log().Errorf("job panic:{}", e.what());
      } catch (...) {
        log().Errorf("job panic:{}", "unknown failure");
      }
      // Removed while it ran: end now, not a period later at the next tick,
      // so that what the run holds is freed with it.
      if (self->stopped_.load()) break;
      // Keep one pending tick when the run overran; drop the others.
      int64_t elapsed = (clock::now() - origin) / self->period_;
      tick = elapsed >= tick + 1 ? elapsed : tick + 1;
    }
    log().Infof("stop job");
  }

  const std::string id_;
  const std::chrono::nanoseconds period_;
  std::chrono::steady_clock::time_point first_;
  asio::steady_timer ticker_;
  std::atomic<bool> stopped_{false};
};

std::string Timer::AddFunc(std::chrono::nanoseconds period, Callback cb) {
  return AddFunc(period, std::chrono::steady_clock::now() + period,
                 [cb = std::move(cb)](std::chrono::steady_clock::time_point) { return cb(); });
}

std::string Timer::AddFunc(std::chrono::nanoseconds period, std::chrono::steady_clock::time_point first,
                           TickCallback cb) {
  auto job = std::make_shared<Job>(ex_, period, first);
  std::string id = job->id();
  {
    std::scoped_lock l(lock_);
    jobs_[id] = job;
  }
  job->start(std::move(cb));
  return id;
}

void Timer::Remove(const std::string& id) {
  std::scoped_lock l(lock_);
  auto it = jobs_.find(id);
  if (it == jobs_.end()) return;
  it->second->stop();
  jobs_.erase(it);
}

void Timer::Clear() {
  std::scoped_lock l(lock_);
  for (auto& [id, job] : jobs_) job->stop();
  jobs_.clear();
}

size_t Timer::Size() const {
  std::scoped_lock l(lock_);
  return jobs_.size();
}

}  // namespace timer
