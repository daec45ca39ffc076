#include "internal/services/cache/cache.h"

#include <fmt/format.h>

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
  explicit Dial(asio::io_context& io) : done(io, asio::steady_timer::time_point::max()) {}
  asio::steady_timer done;  // cancelled when the dial has finished
  std::optional<base::Result<std::shared_ptr<ModbusRTUTCPHandler>>> result;
};

cacheHandle::cacheHandle(asio::io_context& io) : io_(io) {}
cacheHandle::~cacheHandle() = default;

asio::awaitable<base::Result<std::shared_ptr<ModbusRTUTCPHandler>>> cacheHandle::get(models::Settings settings) {
  const std::string key = AddressText(settings);
  if (auto it = handlers_.find(key); it != handlers_.end()) co_return it->second;

  if (auto it = dialing_.find(key); it != dialing_.end()) {
    auto dial = it->second;
    if (!dial->result) co_await dial->done.async_wait(kTuple);
    co_return *dial->result;
  }

  auto dial = std::make_shared<Dial>(io_);
  dialing_[key] = dial;
  const uint64_t gen = generation_;
  std::shared_ptr<GatewayStats> stats = stats_[key];
  if (!stats) stats = stats_[key] = std::make_shared<GatewayStats>();
  ++stats->dials;
  auto r = co_await NewModbusRTUTCPHandler(io_, std::move(settings));
  dialing_.erase(key);
  if (!r) ++stats->dialFailures;
  if (r) (*r)->SetStats(stats);
  if (r && gen == generation_) handlers_[key] = *r;
  dial->result = r;
  dial->done.cancel();
  co_return r;
}

asio::awaitable<void> cacheHandle::clear(base::Context ctx) {
  ++generation_;
  stats_.clear();  // the figures follow the configuration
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
  group->pending = handlers.size();
  for (auto& [key, h] : handlers) {
    asio::co_spawn(
        io_,
        [key, h, ctx, group]() -> asio::awaitable<void> {
          auto r = co_await h->Close(ctx);
          if (!r && !group->first) group->first = base::Error(fmt::format("host:{},错误:{}", key, r.error()));
          if (--group->pending == 0) group->done.cancel();
        },
        asio::detached);
  }
  if (group->pending != 0) co_await group->done.async_wait(kTuple);
  if (group->first) logger::WithContext(ctx).Errorf("关闭连接,{}", *group->first);
}

std::vector<cacheHandle::Figures> cacheHandle::figures() const {
  std::vector<Figures> out;
  out.reserve(stats_.size());
  for (const auto& [key, stats] : stats_) {
    auto it = handlers_.find(key);
    out.push_back(Figures{key, *stats, it != handlers_.end() && it->second->Connected()});
  }
  return out;
}

namespace {

// Everything of a tag that reading, decoding and converting look at.
std::string Fingerprint(const std::vector<models::Tag>& tags) {
  std::string f;
  for (const models::Tag& t : tags) {
    f += entity::Describe(t);
    f += fmt::format("|{}|{}|{}|{}|{}|{}\n", t.Offset, t.Area, t.DataType, t.Length, t.Index ? *t.Index : -1,
                     t.Single);
    f += base::FormatValue(t.Value);
    f += '\n';
  }
  return f;
}

}  // namespace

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
  std::scoped_lock l(lock_, other.lock_);
  devices_.swap(other.devices_);
  shared_tags_.swap(other.shared_tags_);
}

void cacheDevice::set(const std::string& tableId, const std::string& deviceId, models::Device d) {
  std::string fp = Fingerprint(d.Device.Tags);
  std::scoped_lock l(lock_);
  std::shared_ptr<const std::vector<models::Tag>> tags;
  if (auto it = shared_tags_.find(fp); it != shared_tags_.end()) tags = it->second.lock();
  if (!tags) {
    tags = std::make_shared<const std::vector<models::Tag>>(std::move(d.Device.Tags));
    shared_tags_[fp] = tags;
  }
  std::vector<models::Tag>().swap(d.Device.Tags);  // release the buffer, not just the elements
  devices_[tableId + "_" + deviceId] = DeviceEntry{std::make_shared<const models::Device>(std::move(d)), tags};
}

std::optional<models::Device> cacheDevice::get(const std::string& tableId, const std::string& deviceId) const {
  std::scoped_lock l(lock_);
  auto it = devices_.find(tableId + "_" + deviceId);
  if (it == devices_.end()) return std::nullopt;
  return it->second.Record();
}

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
