/*
 * Keeps one gateway connection per address and lets concurrent callers of one address share a
 * single dial. A get looks in handlers_, then joins a dial in flight by waiting on its timer, and
 * otherwise dials itself, counting the dial in the address's GatewayStats, which the new
 * connection is also handed. A clear bumps the generation, so a dial started before it still
 * answers its own waiters but is not pooled.
 */
#include "internal/services/cache/pool.h"

#include <algorithm>

#include <fmt/format.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>

#include "internal/models/address.h"
#include "logger/logger.h"

namespace services {
namespace {
// With as_tuple, the cancelled wait that wakes a waiter reports operation_aborted in the tuple
// instead of throwing out of the coroutine.
constexpr auto kTuple = asio::experimental::as_tuple(asio::use_awaitable);
}

struct cacheHandle::Dial {
  // The timer never expires on its own: only the cancel at the end of the dial ends a wait on it.
  explicit Dial(asio::io_context& io) : done(io, asio::steady_timer::time_point::max()) {}
  asio::steady_timer done;  // cancelled when the dial has finished
  std::optional<base::Result<std::shared_ptr<ModbusRTUTCPHandler>>> result;
};

cacheHandle::cacheHandle(asio::io_context& io) : io_(io) {}
cacheHandle::~cacheHandle() = default;

asio::awaitable<base::Result<std::shared_ptr<ModbusRTUTCPHandler>>> cacheHandle::get(models::Settings settings) {
  return get(std::move(settings), generation());
}

asio::awaitable<base::Result<std::shared_ptr<ModbusRTUTCPHandler>>> cacheHandle::get(models::Settings settings,
                                                                                   uint64_t generation) {
  reactor_.Check();
  // Such a connection is neither pooled, counted in stats_, nor shared with other callers.
  if (generation != generation_.load(std::memory_order_relaxed)) {
    // A poll of a configuration replaced while it ran: its own connection, not kept.
    co_return co_await NewModbusRTUTCPHandler(io_, std::move(settings));
  }
  const std::string key = AddressText(settings);
  if (auto it = handlers_.find(key); it != handlers_.end()) co_return it->second;

  if (auto it = dialing_.find(key); it != dialing_.end()) {
    auto dial = it->second;
    // The result is checked first because a cancel wakes only waits already pending; a wait begun
    // after it would block until the timer's never-reached expiry.
    if (!dial->result) co_await dial->done.async_wait(kTuple);
    co_return *dial->result;
  }

  auto dial = std::make_shared<Dial>(io_);
  dialing_[key] = dial;
  // Read before the dial so that a clear during it is seen at the store below.
  const uint64_t gen = generation_.load(std::memory_order_relaxed);
  std::shared_ptr<GatewayStats> stats = stats_[key];
  if (!stats) stats = stats_[key] = std::make_shared<GatewayStats>();
  ++stats->dials;
  auto r = co_await NewModbusRTUTCPHandler(io_, std::move(settings));
  // A clear meanwhile emptied the map, and a dial of the new settings may stand there now.
  if (auto it = dialing_.find(key); it != dialing_.end() && it->second == dial) dialing_.erase(it);
  if (!r) ++stats->dialFailures;
  if (r) (*r)->SetStats(stats);
  // A failed dial is never pooled, so the next get dials again and counts another dial.
  if (r && gen == generation_.load(std::memory_order_relaxed)) handlers_[key] = *r;
  dial->result = r;
  dial->done.cancel();
  co_return r;
}

asio::awaitable<void> cacheHandle::clear(base::Context ctx) {
  reactor_.Check();
  generation_.fetch_add(1, std::memory_order_relaxed);
  stats_.clear();  // the figures follow the configuration
  // A dial of the old settings still running must not serve callers of the new ones.
  dialing_.clear();
  auto handlers = std::move(handlers_);
  handlers_.clear();
  if (handlers.empty()) co_return;

  struct Group {
    explicit Group(asio::io_context& io) : done(io, asio::steady_timer::time_point::max()) {}
    asio::steady_timer done;
    size_t pending = 0;
    std::optional<base::Error> first;
  };
  // The closes report to a shared group: pending counts those still running and the last one
  // cancels the timer; with two connections, pending goes 2, 1, 0 and the second close wakes the
  // clear.
  auto group = std::make_shared<Group>(io_);
  group->pending = handlers.size();
  for (auto& [key, h] : handlers) {
    asio::co_spawn(
        io_,
        [key, h, ctx, group]() -> asio::awaitable<void> {
          auto r = co_await h->Close(ctx);
          // Only the first failure is kept, and it is logged once all closes are done.
          if (!r && !group->first) group->first = base::Error(fmt::format("host:{},错误:{}", key, r.error()));
          if (--group->pending == 0) group->done.cancel();
        },
        asio::detached);
  }
  // If every close has already finished, the cancel found no waiter, so waiting would never end.
  if (group->pending != 0) co_await group->done.async_wait(kTuple);
  if (group->first) logger::WithContext(ctx).Errorf("关闭连接,{}", *group->first);
}

std::vector<cacheHandle::Figures> cacheHandle::figures() const {
  reactor_.Check();
  std::vector<Figures> out;
  out.reserve(stats_.size());
  // One entry per address dialled since the last clear; an address whose dials failed has no
  // pooled connection, so it shows as not connected and with no settings.
  for (const auto& [key, stats] : stats_) {
    auto it = handlers_.find(key);
    const bool pooled = it != handlers_.end();
    out.push_back(Figures{key, *stats, pooled && it->second->Connected(),
                          pooled ? std::optional<models::Settings>(it->second->config()) : std::nullopt});
  }
  return out;
}

}  // namespace services
