#include "internal/services/modbus/driver.h"

#include <malloc.h>

#include <map>

#include "driver/config.h"
#include "internal/services/device/merge.h"
#include "internal/services/modbus/driver_impl.h"
#include "logger/logger.h"

namespace services {

ModbusRTUTCPDriver::Impl::Impl() : guard(io.get_executor()) {
  c = std::make_unique<timer::Timer>(io.get_executor());
  handlers = std::make_unique<cacheHandle>(io);
  thread = std::thread([this] { io.run(); });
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

ModbusRTUTCPDriver::ModbusRTUTCPDriver() : impl_(std::make_unique<Impl>()) {}
ModbusRTUTCPDriver::~ModbusRTUTCPDriver() = default;

std::unique_ptr<ModbusRTUTCPDriver> NewModbusRTUTCPDriver() { return std::make_unique<ModbusRTUTCPDriver>(); }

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
        std::scoped_lock l(impl->jobsLock);
        out.reserve(impl->jobs.size());
        for (const auto& job : impl->jobs) out.push_back(job->figures);
        co_return out;
      }(impl_.get()));
  return r ? std::move(*r) : std::vector<DeviceFigures>{};
}

std::vector<GatewayFigures> ModbusRTUTCPDriver::Gateways() const {
  auto r = impl_->OnReactor<std::vector<GatewayFigures>>(
      base::Context(), [](cacheHandle* h) -> asio::awaitable<base::Result<std::vector<GatewayFigures>>> {
        std::vector<GatewayFigures> out;
        for (const auto& f : h->figures())
          out.push_back(GatewayFigures{f.host, f.connected, f.stats});
        co_return out;
      }(impl_->handlers.get()));
  return r ? std::move(*r) : std::vector<GatewayFigures>{};
}

namespace {
BootstrapDriverKeys ReadDriverKeys() {
  return {driver::DriverKey("driver.timeout"), driver::DriverKey("driver.idle"), driver::DriverKey("driver.sleep"),
          driver::DriverKey("driver.delay")};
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
  impl_->c->Clear();
  impl_->clearJobs();
  impl_->OnReactor([](cacheHandle* h, base::Context c) -> asio::awaitable<void> { co_await h->clear(c); }(
      impl_->handlers.get(), ctx));
  impl_->device.clear();

  auto applied = effectiveDevices(*parsed, ReadDriverKeys(), [this](models::Device&& d) {
    std::string table = d.Table, id = d.ID;
    impl_->device.set(table, id, std::move(d));
  });
  parsed = {};  // the document is no longer needed: free it before the jobs start
  if (!applied) {
    log.Errorf("{}", applied.error());
    return applied;
  }
  // Jobs outlive the request that configured them: keep its log fields, not its cancellation.
  base::Context jobs = ctx.WithoutCancel();
  // Devices built from one template share their tag list, and so their plan.
  std::map<const std::vector<models::Tag>*, std::shared_ptr<const ReadPlan>> plans;
  for (const DeviceEntry& d : impl_->device.getAll()) {
    if (d.tags->empty()) continue;
    std::shared_ptr<const ReadPlan> plan;
    if (!d.device->Device.Settings.SingleRegisterRead) {
      auto& shared = plans[d.tags.get()];
      if (!shared) {
        auto made = std::make_shared<ReadPlan>();
        tagsTrim(std::span<const models::Tag>(*d.tags), *made);
        shared = std::move(made);
      }
      plan = shared;
    }
    impl_->readCron(logger::NewTDContext(jobs, d.device->Table, d.device->ID), d, std::move(plan));
  }
  // Parsing and merging a large plant leaves much freed heap behind; give it back.
  malloc_trim(0);
  return base::Ok();
}

base::Result<void> ModbusRTUTCPDriver::Stop(const base::Context& ctx, driver::App&) {
  std::scoped_lock l(impl_->lifecycle);
  impl_->c->Clear();
  impl_->clearJobs();
  impl_->OnReactor([](cacheHandle* h, base::Context c) -> asio::awaitable<void> { co_await h->clear(c); }(
      impl_->handlers.get(), ctx));
  impl_->device.clear();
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
