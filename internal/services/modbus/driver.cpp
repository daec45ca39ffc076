#include "internal/services/modbus/driver.h"

#include <malloc.h>
#include <pthread.h>

#include <algorithm>
#include <map>

#include <asio/post.hpp>

#include "internal/models/address.h"
#include "internal/services/device/merge.h"
#include "internal/services/modbus/driver_impl.h"
#include "logger/logger.h"

namespace services {

ModbusRTUTCPDriver::Impl::Impl() : guard(io.get_executor()) {
  c = std::make_unique<timer::Timer>(io.get_executor());
  handlers = std::make_unique<cacheHandle>(io);
  thread = std::thread([this] {
    pthread_setname_np(pthread_self(), "mrt-reactor");
    io.run();
  });
}

ModbusRTUTCPDriver::Impl::~Impl() {
  c->Clear();
  OnReactor([](cacheHandle* h) -> asio::awaitable<void> { co_await h->clear(base::Context()); }(handlers.get()));
  guard.reset();
  io.stop();
  thread.join();
  // Whatever is still queued on the reactor is destroyed with it; nothing else
  // bound to the reactor may outlive this point.
  c.reset();
  handlers.reset();
}

void ModbusRTUTCPDriver::Impl::OnReactor(asio::awaitable<void> aw) {
  auto fut = asio::co_spawn(io, std::move(aw), asio::use_future);
  try {
    fut.get();
  } catch (const std::exception& e) {
    logger::Errorf("驱动内部错误: {}", e.what());
  }
}

ModbusRTUTCPDriver::ModbusRTUTCPDriver(DriverOptions options) : impl_(std::make_unique<Impl>()) {
  if (options.suspendAfter < 1) options.suspendAfter = DriverOptions{}.suspendAfter;
  if (options.probeMax.count() < 1) options.probeMax = DriverOptions{}.probeMax;
  impl_->options = options;
}
ModbusRTUTCPDriver::~ModbusRTUTCPDriver() = default;

std::unique_ptr<ModbusRTUTCPDriver> NewModbusRTUTCPDriver(DriverOptions options) {
  return std::make_unique<ModbusRTUTCPDriver>(options);
}

const DriverCounters& ModbusRTUTCPDriver::Counters() const { return impl_->counters; }
size_t ModbusRTUTCPDriver::Jobs() const { return impl_->c->Size(); }
size_t ModbusRTUTCPDriver::Connections() const {
  auto r = impl_->OnReactor<size_t>(base::Context(), [](cacheHandle* h) -> asio::awaitable<base::Result<size_t>> {
    co_return h->size();
  }(impl_->handlers.get()));
  return r ? *r : 0;
}

std::vector<DeviceFigures> ModbusRTUTCPDriver::Devices() const {
  auto r = impl_->OnReactor<std::vector<DeviceFigures>>(
      base::Context(), [](Impl* impl) -> asio::awaitable<base::Result<std::vector<DeviceFigures>>> {
        std::vector<DeviceFigures> out;
        base::MutexLock l(impl->jobsLock);
        out.reserve(impl->jobs.size());
        for (const auto& job : impl->jobs) {
          out.push_back(job->figures);
          out.back().lastGoodMs = job->outcome->LastGoodMs();
        }
        co_return out;
      }(impl_.get()));
  return r ? std::move(*r) : std::vector<DeviceFigures>{};
}

std::vector<GatewayFigures> ModbusRTUTCPDriver::Gateways() const {
  auto r = impl_->OnReactor<std::vector<GatewayFigures>>(
      base::Context(), [](cacheHandle* h) -> asio::awaitable<base::Result<std::vector<GatewayFigures>>> {
        std::vector<GatewayFigures> out;
        for (const auto& f : h->figures())
          out.push_back(GatewayFigures{f.host, f.connected, f.stats, f.settings});
        co_return out;
      }(impl_->handlers.get()));
  return r ? std::move(*r) : std::vector<GatewayFigures>{};
}

namespace {
// Polls are spread over the period in slots rather than all falling due at
// once, which would hold the last of them back by the whole burst's work. A
// slot holds at most one device of each gateway (they poll side by side,
// sharing the reactor's wake-ups) and at most kSlotDevices devices, so that
// one slot's work stays a small part of a period.
constexpr size_t kSlotDevices = 100;

struct PollSchedule {
  std::vector<size_t> turn;  // per device: its place in the period
  size_t perSlot = 1;
};

PollSchedule pollSchedule(const std::vector<DeviceEntry>& devices) {
  // address -> (its index, its devices so far)
  std::map<std::string, std::pair<size_t, size_t>> gateways;
  std::vector<std::pair<size_t, size_t>> keys;  // (rank on its gateway, gateway)
  keys.reserve(devices.size());
  for (const DeviceEntry& d : devices) {
    auto [it, fresh] = gateways.try_emplace(AddressText(d.device->Device.Settings), gateways.size(), 0);
    keys.emplace_back(it->second.second++, it->second.first);
  }
  std::vector<size_t> order(devices.size());
  for (size_t i = 0; i < order.size(); ++i) order[i] = i;
  // Each gateway's first devices, then each one's second, and so on.
  std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) { return keys[a] < keys[b]; });
  PollSchedule s;
  s.turn.resize(devices.size());
  for (size_t r = 0; r < order.size(); ++r) s.turn[order[r]] = r;
  s.perSlot = std::clamp<size_t>(gateways.size(), 1, kSlotDevices);
  return s;
}
}  // namespace

base::Result<void> ModbusRTUTCPDriver::Start(const base::Context& ctx, driver::App& app, std::string_view config) {
  std::scoped_lock l(impl_->lifecycle);
  auto log = logger::WithContext(ctx);
  if (logger::IsLevelEnabled(5)) log.Debugf("解析配置: 配置={}", config);
  impl_->app = &app;
  auto parsed = models::ParseConfig(config);
  if (!parsed) {
    logger::WithContext(logger::NewErrorContext(ctx, parsed.error())).Errorf("解析配置: 配置不正确");
    return base::Fail(parsed.error());
  }
  // The new registry is filled aside while the old one still serves.
  cacheDevice fresh;
  auto applied = effectiveDevices(*parsed, impl_->options.keys, [&fresh](models::Device&& d) {
    std::string table = d.Table, id = d.ID;
    fresh.set(table, id, std::move(d));
  });
  impl_->c->Clear();
  impl_->clearJobs();
  // The registry is replaced and the pool emptied in one step of the reactor,
  // where commands look their device up: a command finds the old device with
  // the old pool or the new device with the new pool, and the new pool never
  // holds a connection made with old settings.
  impl_->OnReactor([](Impl* impl, cacheDevice* fresh, base::Context c) -> asio::awaitable<void> {
    impl->device.replace(std::move(*fresh));
    co_await impl->handlers->clear(c);
  }(impl_.get(), &fresh, ctx));
  parsed = {};  // the document is no longer needed: free it before the jobs start
  if (!applied) {
    log.Errorf("{}", applied.error());
    return applied;
  }
  // Jobs outlive the request that configured them: keep its log fields, not its cancellation.
  base::Context jobs = ctx.WithoutCancel();
  // Devices built from one template share their tag list, and so their plan.
  std::map<const std::vector<models::Tag>*, std::shared_ptr<const Impl::PollPlan>> plans;
  // Tag texts are kept per tag list; where every device has a list of its own
  // they are kept up to this much, and polls beyond it describe their tags anew.
  constexpr size_t kDescribedBudget = 4 << 20;
  size_t described = 0;
  std::vector<DeviceEntry> polled;
  for (DeviceEntry& d : impl_->device.getAll())
    if (!d.tags->empty()) polled.push_back(std::move(d));
  const PollSchedule schedule = pollSchedule(polled);
  std::map<std::string, size_t> onLine;  // polled devices per gateway address
  for (const DeviceEntry& d : polled) ++onLine[AddressText(d.device->Device.Settings)];
  const size_t slots = (polled.size() + schedule.perSlot - 1) / schedule.perSlot;
  const auto begin = std::chrono::steady_clock::now();
  for (size_t i = 0; i < polled.size(); ++i) {
    const DeviceEntry& d = polled[i];
    std::shared_ptr<const Impl::PollPlan> plan;
    if (!d.device->Device.Settings.SingleRegisterRead) {
      auto& shared = plans[d.tags.get()];
      if (!shared) {
        auto made = std::make_shared<Impl::PollPlan>();
        tagsTrim(std::span<const models::Tag>(*d.tags), made->blocks);
        if (described < kDescribedBudget) {
          for (const ReadBlock& b : made->blocks)
            for (const models::Tag* t : b.Tags) made->described.Add(*t);
          described += made->described.Bytes();
        }
        shared = std::move(made);
      }
      plan = shared;
    }
    // Slot k of n first polls (k + 1) / n of a period after the start: a
    // plant of one slot still first polls one period later.
    const auto period = pollPeriod(*d.device);
    const size_t slot = schedule.turn[i] / schedule.perSlot;
    const auto first = begin + std::chrono::duration_cast<std::chrono::nanoseconds>(period) *
                                   static_cast<int64_t>(slot + 1) / static_cast<int64_t>(slots);
    impl_->readCron(logger::NewTDContext(jobs, d.device->Table, d.device->ID), d, std::move(plan), period, first,
                    onLine[AddressText(d.device->Device.Settings)] > 1);
  }
  // Parsing and merging a large plant leaves much freed heap behind; give it
  // back, now and once more when the request that carried the configuration
  // (freed by its caller after we return) has gone too.
  malloc_trim(0);
  asio::post(impl_->io, [impl = impl_.get()] {
    impl->trimLater.expires_after(std::chrono::seconds(3));
    impl->trimLater.async_wait([](const std::error_code& ec) {
      if (!ec) malloc_trim(0);
    });
  });
  return base::Ok();
}

base::Result<void> ModbusRTUTCPDriver::Stop(const base::Context& ctx, driver::App&) {
  std::scoped_lock l(impl_->lifecycle);
  impl_->c->Clear();
  impl_->clearJobs();
  impl_->OnReactor([](Impl* impl, base::Context c) -> asio::awaitable<void> {
    impl->device.clear();
    co_await impl->handlers->clear(c);
  }(impl_.get(), ctx));
  return base::Ok();
}

base::Result<std::string> ModbusRTUTCPDriver::Schema(const base::Context&, driver::App&) { return std::string(); }

base::Result<base::Value> ModbusRTUTCPDriver::BatchRun(const base::Context&, driver::App&,
                                                       const entity::BatchCommand&) {
  return base::Fail("未实现");
}

base::Result<base::Value> ModbusRTUTCPDriver::Debug(const base::Context&, driver::App&, std::string_view) {
  return base::Fail("未实现");
}

base::Result<base::Value> ModbusRTUTCPDriver::HttpProxy(const base::Context&, driver::App&, const std::string&,
                                                        const driver::HttpHeaders&, std::string_view) {
  return base::Fail("未实现");
}

}  // namespace services
