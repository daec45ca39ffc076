/*
 * Pools Modbus RTU/TCP connections and stores parsed device records. cacheHandle keys each
 * connection by the address text of its settings: a get returns a pooled handler, joins a dial
 * already running for that key, or dials and pools the result. clear bumps a generation counter so
 * that dials of the old settings are not pooled, then closes the pooled handlers concurrently and
 * waits for them all. Per-key dial counts live in stats_ and are shared with each handler.
 * cacheDevice keeps one record per table and device pair under a mutex, and shares equal tag lists
 * between devices through a hash-indexed table of weak pointers.
 */
#include "internal/services/cache/cache.h"

#include <algorithm>
#include <functional>
#include <type_traits>
#include <variant>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>

#include "base/value.h"
#include "driver/entity/tag.h"
#include "logger/logger.h"

namespace services {
namespace {
constexpr auto kTuple = asio::experimental::as_tuple(asio::use_awaitable);
}

struct cacheHandle::Dial {
  // A timer set to expire at the maximum time point only ever fires by cancel, so it serves as a
  // one-shot signal for waiters.
  explicit Dial(asio::io_context& io) : done(io, asio::steady_timer::time_point::max()) {}
  asio::steady_timer done;  // cancelled when the dial has finished
  std::optional<base::Result<std::shared_ptr<ModbusRTUTCPHandler>>> result;
};

cacheHandle::cacheHandle(asio::io_context& io) : io_(io) {}
cacheHandle::~cacheHandle() = default;

asio::awaitable<base::Result<std::shared_ptr<ModbusRTUTCPHandler>>> cacheHandle::get(models::Settings settings) {
  return get(std::move(settings), generation_);
}

asio::awaitable<base::Result<std::shared_ptr<ModbusRTUTCPHandler>>> cacheHandle::get(models::Settings settings,
                                                                                   uint64_t generation) {
  // Generation values passed in from before the last clear mark a stale caller.
  if (generation != generation_) {
    // A poll of a configuration replaced while it ran: its own connection, not kept.
    co_return co_await NewModbusRTUTCPHandler(io_, std::move(settings));
  }
  const std::string key = AddressText(settings);
  if (auto it = handlers_.find(key); it != handlers_.end()) co_return it->second;

  if (auto it = dialing_.find(key); it != dialing_.end()) {
    auto dial = it->second;
    // The result is tested first because a cancel reaches only waits already pending; a wait begun
    // after the dial finished would never end.
    if (!dial->result) co_await dial->done.async_wait(kTuple);
    // Every joiner receives the same result, a failure included.
    co_return *dial->result;
  }

  auto dial = std::make_shared<Dial>(io_);
  dialing_[key] = dial;
  // The generation is taken before the await, because a clear may run while the dial is suspended.
  const uint64_t gen = generation_;
  std::shared_ptr<GatewayStats> stats = stats_[key];
  if (!stats) stats = stats_[key] = std::make_shared<GatewayStats>();
  ++stats->dials;
  auto r = co_await NewModbusRTUTCPHandler(io_, std::move(settings));
  // A clear meanwhile emptied the map, and a dial of the new settings may stand there now.
  if (auto it = dialing_.find(key); it != dialing_.end() && it->second == dial) dialing_.erase(it);
  if (!r) ++stats->dialFailures;
  if (r) (*r)->SetStats(stats);
  // A failed dial is never pooled, so the next get dials again; a success is pooled only if no
  // clear ran in the meantime.
  if (r && gen == generation_) handlers_[key] = *r;
  // The result is stored before the cancel so that woken waiters find it set.
  dial->result = r;
  dial->done.cancel();
  co_return r;
}

asio::awaitable<void> cacheHandle::clear(base::Context ctx) {
  ++generation_;
  stats_.clear();  // the figures follow the configuration
  // A dial of the old settings still running must not serve callers of the new ones.
  dialing_.clear();
  // The map is moved out and then cleared, since a moved-from map has no guaranteed contents.
  auto handlers = std::move(handlers_);
  handlers_.clear();
  if (handlers.empty()) co_return;

  struct Group {
    explicit Group(asio::io_context& io) : done(io, asio::steady_timer::time_point::max()) {}
    asio::steady_timer done;
    size_t pending = 0;
    std::optional<base::Error> first;
  };
  auto group = std::make_shared<Group>(io_);
  // pending is set before any close is spawned, so no early finisher can count down to zero while
  // the others are still starting.
  group->pending = handlers.size();
  for (auto& [key, h] : handlers) {
    asio::co_spawn(
        io_,
        [key, h, ctx, group]() -> asio::awaitable<void> {
          auto r = co_await h->Close(ctx);
          // Only the first failure is kept, tagged with its key; the rest are dropped.
          if (!r && !group->first) group->first = base::Error(fmt::format("host:{},错误:{}", key, r.error()));
          if (--group->pending == 0) group->done.cancel();
        },
        asio::detached);
  }
  // The wait is skipped if all closes had already finished.
  if (group->pending != 0) co_await group->done.async_wait(kTuple);
  if (group->first) logger::WithContext(ctx).Errorf("关闭连接,{}", *group->first);
}

// One entry per key that has stats; a key with no pooled handler reports not connected and no
// settings.
std::vector<cacheHandle::Figures> cacheHandle::figures() const {
  std::vector<Figures> out;
  out.reserve(stats_.size());
  for (const auto& [key, stats] : stats_) {
    auto it = handlers_.find(key);
    const bool pooled = it != handlers_.end();
    out.push_back(Figures{key, *stats, pooled && it->second->Connected(),
                          pooled ? std::optional<models::Settings>(it->second->config()) : std::nullopt});
  }
  return out;
}

namespace {

bool SameValue(const base::Value& a, const base::Value& b) {
  // Values holding different alternatives are unequal; after this check get_if cannot return null.
  if (a.index() != b.index()) return false;
  return std::visit(
      [&b](const auto& x) {
        using T = std::decay_t<decltype(x)>;
        const T& y = *std::get_if<T>(&b.variant());
        if constexpr (std::is_same_v<T, base::JsonTree>) {
          // Two empty trees count as equal, an empty tree and a filled one as unequal.
          if (!x.tree || !y.tree) return x.tree == y.tree;
          return *x.tree == *y.tree;
        } else {
          return x == y;
        }
      },
      a.variant());
}

bool SameTag(const models::Tag& a, const models::Tag& b) {
  return static_cast<const entity::Tag&>(a) == static_cast<const entity::Tag&>(b) && a.Single == b.Single &&
         a.Offset == b.Offset && a.Area == b.Area && a.DataType == b.DataType && a.Length == b.Length &&
         a.Index == b.Index && a.ValueBytes == b.ValueBytes && SameValue(a.Value, b.Value) &&
         SameValue(a.Params, b.Params);
}

bool SameTags(const std::vector<models::Tag>& a, const std::vector<models::Tag>& b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), SameTag);
}

// A cheap hash of what most often tells tag lists apart; equality decides.
size_t HashTags(const std::vector<models::Tag>& tags) {
  size_t h = tags.size();
  auto mix = [&h](size_t v) { h ^= v + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2); };
  for (const models::Tag& t : tags) {
    mix(std::hash<std::string>{}(t.ID));
    mix(std::hash<std::string>{}(t.DataType));
    mix(static_cast<size_t>(t.Offset));
    mix(static_cast<size_t>(t.Area) << 8 ^ static_cast<size_t>(t.Length));
  }
  return h;
}

}  // namespace

// The device is stored without its tags, so a full record is rebuilt by copying the shared list
// back in.
models::Device DeviceEntry::Record() const {
  models::Device d = *device;
  d.Device.Tags = *tags;
  return d;
}

void cacheDevice::clear() {
  std::scoped_lock l(lock_);
  devices_.clear();
  shared_tags_.clear();
}

void cacheDevice::replace(cacheDevice&& other) {
  // scoped_lock takes both mutexes without deadlock whatever the order, and after the swap other
  // holds the old contents.
  std::scoped_lock l(lock_, other.lock_);
  devices_.swap(other.devices_);
  shared_tags_.swap(other.shared_tags_);
}

void cacheDevice::set(const std::string& tableId, const std::string& deviceId, models::Device d) {
  // Hashing is done before taking the lock, since it reads only the argument.
  const size_t hash = HashTags(d.Device.Tags);
  std::scoped_lock l(lock_);
  std::shared_ptr<const std::vector<models::Tag>> tags;
  auto [from, to] = shared_tags_.equal_range(hash);
  for (auto it = from; it != to && !tags; ++it) {
    auto held = it->second.lock();
    // A weak entry whose list is no longer held by any device fails to lock and is skipped.
    if (held && SameTags(*held, d.Device.Tags)) tags = std::move(held);
  }
  if (!tags) {
    tags = std::make_shared<const std::vector<models::Tag>>(std::move(d.Device.Tags));
    shared_tags_.emplace(hash, tags);
  }
  std::vector<models::Tag>().swap(d.Device.Tags);  // release the buffer, not just the elements
  // Two devices with equal tag lists end up pointing at one vector.
  devices_[{tableId, deviceId}] = DeviceEntry{std::make_shared<const models::Device>(std::move(d)), tags};
}

std::optional<models::Device> cacheDevice::get(const std::string& tableId, const std::string& deviceId) const {
  std::scoped_lock l(lock_);
  auto it = devices_.find({tableId, deviceId});
  if (it == devices_.end()) return std::nullopt;
  return it->second.Record();
}

// The entries are copied out under the lock; each holds shared pointers, so the records stay alive
// after the lock is released.
std::vector<DeviceEntry> cacheDevice::getAll() const {
  std::scoped_lock l(lock_);
  std::vector<DeviceEntry> out;
  out.reserve(devices_.size());
  for (const auto& [k, d] : devices_) out.push_back(d);
  return out;
}

size_t cacheDevice::size() const {
  std::scoped_lock l(lock_);
  return devices_.size();
}

}  // namespace services
