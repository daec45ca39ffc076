#include "internal/services/client/pauses.h"

#include <algorithm>
#include <memory>
#include <vector>

#include <asio/async_result.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>

namespace services {

using Clock = PauseWaiter::Clock;

// Pauses whose due times lie within kJoin of each other, ended together by
// one timer at the latest of them.
struct PauseWaiter::Group {
  explicit Group(asio::io_context& io) : timer(io) {}
  asio::steady_timer timer;
  Clock::time_point first{}, last{};  // the earliest and latest due time
  PauseWaiter* head = nullptr;
  PauseWaiter* tail = nullptr;
  bool armed = false;  // the timer waits for `last`
  uint64_t gen = 0;    // of the timer's wait; a cancelled one ends unheeded
};

class PauseService : public asio::execution_context::service {
 public:
  using Group = PauseWaiter::Group;
  static asio::execution_context::id id;

  explicit PauseService(asio::io_context& io) : asio::execution_context::service(io), io_(io) {
    // Made now, so that the timers' service outlives this one.
    spare_.push_back(std::make_unique<Group>(io_));
  }

  void Join(PauseWaiter& w, Clock::time_point due) {
    // The newest groups first: due times mostly grow.
    for (auto it = open_.rbegin(); it != open_.rend(); ++it) {
      Group& g = **it;
      const auto first = std::min(g.first, due), last = std::max(g.last, due);
      if (last - first > PauseWaiter::kJoin) continue;
      g.first = first;
      add(g, w);
      if (last != g.last) {
        g.last = last;
        if (g.armed) arm(g);  // its timer was set for an earlier end
      }
      return;
    }
    std::unique_ptr<Group> made;
    if (spare_.empty()) {
      made = std::make_unique<Group>(io_);
    } else {
      made = std::move(spare_.back());
      spare_.pop_back();
    }
    Group& g = *made;
    g.first = g.last = due;
    g.armed = false;
    add(g, w);
    open_.push_back(std::move(made));
    // Set once the handlers ready now have run: the answers that arrived with
    // this one join first, and the timer is set once for all of them.
    asio::post(io_, [this, &g, gen = g.gen] {
      if (g.gen == gen && !g.armed && g.head) arm(g);
    });
  }

  // A waiter leaving before its pause ended (its connection went away).
  void Leave(PauseWaiter& w) {
    Group* g = w.group_;
    PauseWaiter** link = &g->head;
    PauseWaiter* prev = nullptr;
    while (*link != &w) {
      prev = *link;
      link = &(*link)->next_;
    }
    *link = w.next_;
    if (g->tail == &w) g->tail = prev;
    w.next_ = nullptr;
    w.group_ = nullptr;
    if (g->head == nullptr) close(*g);
  }

  void shutdown() override {
    // The waiting coroutines are destroyed, not resumed, as asio does with
    // its own pending operations; their frames may free waiters, so every
    // list is taken apart first.
    std::vector<std::move_only_function<void(std::error_code)>> dropped;
    for (auto& g : open_) {
      for (PauseWaiter* w = g->head; w != nullptr;) {
        PauseWaiter* next = w->next_;
        dropped.push_back(std::move(w->resume_));
        w->resume_ = nullptr;
        w->group_ = nullptr;
        w->next_ = nullptr;
        w = next;
      }
      g->head = g->tail = nullptr;
      ++g->gen;
    }
    dropped.clear();
  }

 private:
  static void add(Group& g, PauseWaiter& w) {
    w.group_ = &g;
    w.next_ = nullptr;
    if (g.tail) g.tail->next_ = &w; else g.head = &w;
    g.tail = &w;
  }

  void arm(Group& g) {
    g.armed = true;
    const uint64_t gen = ++g.gen;
    g.timer.expires_at(g.last);
    g.timer.async_wait([this, &g, gen](const std::error_code& ec) {
      if (ec || g.gen != gen) return;  // re-set for a later end, or shut down
      g.armed = false;
      fire(g);
    });
  }

  void fire(Group& g) {
    PauseWaiter* w = g.head;
    g.head = g.tail = nullptr;
    close(g);
    // Resumed after the group is gone: each resumed connection may pause
    // again at once, joining or opening another.
    while (w != nullptr) {
      PauseWaiter* next = w->next_;
      w->next_ = nullptr;
      w->group_ = nullptr;
      auto resume = std::move(w->resume_);
      w->resume_ = nullptr;
      resume(std::error_code());
      w = next;
    }
  }

  // Returns an empty group to the spares.
  void close(Group& g) {
    ++g.gen;
    if (g.armed) {
      g.armed = false;
      g.timer.cancel();
    }
    auto it = std::find_if(open_.begin(), open_.end(), [&](const auto& p) { return p.get() == &g; });
    spare_.push_back(std::move(*it));
    open_.erase(it);
  }

  asio::io_context& io_;
  std::vector<std::unique_ptr<Group>> open_;
  std::vector<std::unique_ptr<Group>> spare_;
};

asio::execution_context::id PauseService::id;

PauseWaiter::PauseWaiter(asio::io_context& io) : svc_(asio::use_service<PauseService>(io)) {}

PauseWaiter::~PauseWaiter() {
  if (group_) svc_.Leave(*this);
}

asio::awaitable<std::tuple<std::error_code>> PauseWaiter::Until(Clock::time_point due) {
  constexpr auto kAwait = asio::experimental::as_tuple(asio::use_awaitable);
  return asio::async_initiate<decltype(kAwait), void(std::error_code)>(
      [this, due](auto handler) {
        resume_ = std::move(handler);
        svc_.Join(*this, due);
      },
      kAwait);
}

}  // namespace services
