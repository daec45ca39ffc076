#include "internal/services/cache/cache.h"

#include <fmt/format.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>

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

asio::awaitable<base::Result<std::shared_ptr<ModbusRTUTCPHandler>>> cacheHandle::get(models::Device device) {
  const std::string key = AddressText(device.Device.Settings);
  if (auto it = handlers_.find(key); it != handlers_.end()) co_return it->second;

  if (auto it = dialing_.find(key); it != dialing_.end()) {
    auto dial = it->second;
    if (!dial->result) co_await dial->done.async_wait(kTuple);
    co_return *dial->result;
  }

  auto dial = std::make_shared<Dial>(io_);
  dialing_[key] = dial;
  const uint64_t gen = generation_;
  auto r = co_await NewModbusRTUTCPHandler(io_, device.Device.Settings);
  dialing_.erase(key);
  if (r && gen == generation_) handlers_[key] = *r;
  dial->result = r;
  dial->done.cancel();
  co_return r;
}

asio::awaitable<void> cacheHandle::clear(base::Context ctx) {
  ++generation_;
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

void cacheDevice::clear() {
  std::scoped_lock l(lock_);
  devices_.clear();
}

void cacheDevice::set(const std::string& tableId, const std::string& deviceId, const models::Device& d) {
  std::scoped_lock l(lock_);
  devices_[tableId + "_" + deviceId] = d;
}

std::optional<models::Device> cacheDevice::get(const std::string& tableId, const std::string& deviceId) const {
  std::scoped_lock l(lock_);
  auto it = devices_.find(tableId + "_" + deviceId);
  if (it == devices_.end()) return std::nullopt;
  return it->second;
}

std::vector<models::Device> cacheDevice::getAll() const {
  std::scoped_lock l(lock_);
  std::vector<models::Device> out;
  out.reserve(devices_.size());
  for (const auto& [k, d] : devices_) out.push_back(d);
  return out;
}

}  // namespace services
