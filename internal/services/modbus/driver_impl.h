// Internals of ModbusRTUTCPDriver shared by its lifecycle, poll and write parts.
#pragma once

#include <functional>
#include <future>
#include <map>
#include <thread>

#include <asio/co_spawn.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_future.hpp>

#include "base/thread_annotations.h"
#include "internal/services/cache/pool.h"
#include "internal/services/cache/registry.h"
#include "internal/services/device/plan.h"
#include "internal/services/modbus/driver.h"
#include "timer/timer.h"

namespace services {

// A device's poll period: "interval" seconds in whole milliseconds, never below one.
std::chrono::milliseconds pollPeriod(const models::Device& d);

// The fate of a device's points once its poll handed them over, told by the
// publishing thread (or by the poll, when WritePoints refused the point): the
// last success for the figures, and failures logged and reported to the
// platform at most once a second.
class PointOutcome final : public entity::PointOutcome {
 public:
  PointOutcome(base::Context ctx, std::string table, std::string device, driver::App* app)
      : ctx_(std::move(ctx)), table_(std::move(table)), device_(std::move(device)), app_(app) {}
  void Published() override;
  void Failed(const base::Error& e) override;
  int64_t LastGoodMs() const { return lastGoodMs_.load(std::memory_order_relaxed); }

 private:
  const base::Context ctx_;
  const std::string table_;
  const std::string device_;
  driver::App* const app_;
  std::atomic<int64_t> lastGoodMs_{0};
  std::atomic<int64_t> nextReportMs_{0};  // steady milliseconds
};

struct ModbusRTUTCPDriver::Impl {
  Impl();
  ~Impl();

  // Runs `aw` on the reactor and waits for it, at most until the context's
  // deadline (then the context's error). Safe from any thread but the reactor's.
  template <typename T>
  base::Result<T> OnReactor(const base::Context& ctx, asio::awaitable<base::Result<T>> aw) {
    auto fut = asio::co_spawn(io, std::move(aw), asio::use_future);
    try {
      if (auto dl = ctx.Deadline()) {
        auto left = *dl - base::Context::Clock::now();
        if (fut.wait_for(left) != std::future_status::ready) return base::Fail(*ctx.Err());
      }
      return fut.get();
    } catch (const std::exception& e) {
      return base::Fail(std::string("driver stopped: ") + e.what());
    }
  }
  void OnReactor(asio::awaitable<void> aw);

  // What is made once per tag list and shared by the devices that have it.
  struct PollPlan {
    ReadPlan blocks;
    // The tags' texts in the driver-log line of each poll, in the order the
    // blocks give the fields.
    entity::TagDescriptions described;
  };
  // How a unit on a shared line has answered lately (reactor only).
  struct UnitHealth {
    int timeoutsInRow = 0;  // polls in a row that got no answer but time-outs
    bool suspended = false;
    std::chrono::milliseconds probeEvery{0};
    std::chrono::steady_clock::time_point nextProbe{};
  };
  // One poll job's run.
  struct PollJob {
    base::Context ctx;
    std::shared_ptr<const models::Device> device;  // tags are in `tags`
    std::shared_ptr<const std::vector<models::Tag>> tags;
    std::chrono::milliseconds period;
    // The block reads, made once and shared by the devices of one tag list;
    // empty for single-register reads.
    std::shared_ptr<const PollPlan> plan;
    uint64_t generation = 0;  // of the pool when the job was scheduled
    bool sharedLine = false;  // other polled devices share its gateway connection
    DeviceFigures figures;    // reactor only; lastGoodMs comes from `outcome`
    std::shared_ptr<PointOutcome> outcome;
    UnitHealth health;  // reactor only
    // What the reads of the current poll met (reactor only).
    bool answered = false;
    bool timedOut = false;
  };
  void readCron(const base::Context& ctx, const DeviceEntry& device, std::shared_ptr<const PollPlan> plan,
                std::chrono::milliseconds period, std::chrono::steady_clock::time_point first, bool sharedLine);
  // Notes a read's outcome on the job; true when the poll should stop here:
  // the unit timed out on a shared line, and its other reads would only hold
  // the line for their time-outs too.
  bool noteRead(PollJob& job, const base::Result<modbus::Bytes>& r);
  // After a poll: counts a poll that got nothing but time-outs, and suspends
  // the unit after `suspendAfter` of them in a row.
  void afterPoll(PollJob& job);
  // One request (the first read of a poll) with a short time-out; true when
  // the unit answered, which ends its suspension.
  asio::awaitable<bool> probe(ModbusRTUTCPHandler& h, PollJob& job);
  void suspend(PollJob& job);
  void resume(PollJob& job, const char* why);
  asio::awaitable<void> readOnce(std::shared_ptr<PollJob> job, std::chrono::steady_clock::time_point tick);
  // The poll's reads: by the plan's blocks, or register by register without one.
  asio::awaitable<std::vector<entity::Field>> readBlocks(const base::Context& ctx, ModbusRTUTCPHandler& h,
                                                         PollJob& job);
  asio::awaitable<std::vector<entity::Field>> readEach(const base::Context& ctx, ModbusRTUTCPHandler& h,
                                                       PollJob& job);
  void blockRead(const base::Context& ctx, const PollJob& job, const ReadBlock& b,
                 const base::Result<modbus::Bytes>& r, std::vector<entity::Field>& fields);
  void blockDebug(const base::Context& ctx, const PollJob& job, const ReadBlock& b);
  // Publishes `fields` as a point; they are left in `fields` afterwards.
  base::Result<void> writePoint(const base::Context& ctx, const std::string& tableId, const std::string& deviceId,
                                std::vector<entity::Field>& fields, std::chrono::steady_clock::time_point tick = {},
                                std::shared_ptr<entity::PointOutcome> outcome = nullptr);

  // Runs a command or tag write on the reactor for the device (table, id) and
  // waits for it until the context is done (deadline or cancel). Then, with
  // none of its requests on the wire, it answers the context's error at once
  // and nothing more of the command is sent; with one on the wire, it waits
  // for it and answers the command's real result.
  base::Result<void> RunCommand(const base::Context& ctx, const std::string& table, const std::string& id,
                                std::function<asio::awaitable<base::Result<void>>(models::Device, WireGate*)> body);
  asio::awaitable<base::Result<void>> writeCommand(base::Context ctx, models::Device device, models::Command command,
                                                   WireGate* gate);
  asio::awaitable<base::Result<void>> writeTag(base::Context ctx, models::Device device, models::Tag tag,
                                               WireGate* gate);
  asio::awaitable<void> writeBit(base::Context ctx, ModbusRTUTCPHandler& h, const models::Device& device,
                                 const models::Command& command, const models::Op& op, bool single, WireGate* gate);
  // With verifyWrites: reads a written range back and fails naming the first
  // address that does not hold what was written.
  asio::awaitable<base::Result<void>> verify(const base::Context& ctx, ModbusRTUTCPHandler& h, uint8_t unit,
                                             const std::string& area, uint16_t start, uint16_t quantity,
                                             const base::Bytes& written);

  driver::App* App() const { return app.load(); }

  // One thread runs it: posts from that thread skip the scheduler lock.
  asio::io_context io{1};  // first member: destroyed last, after everything bound to it
  asio::executor_work_guard<asio::io_context::executor_type> guard;
  std::thread thread;
  std::unique_ptr<timer::Timer> c;
  asio::steady_timer trimLater{io};  // a heap trim after a configuration settles
  std::unique_ptr<cacheHandle> handlers;  // reactor only

  // Field lists of finished polls, kept for the next ones (reactor only): the
  // polls of a slot run side by side, and as many lists of one size come and
  // go at once as the allocator's small-block cache keeps (7).
  struct SpareFields {
    std::vector<std::vector<entity::Field>> lists;
    std::vector<entity::Field> take(size_t capacity) {
      std::vector<entity::Field> f;
      if (!lists.empty()) {
        f = std::move(lists.back());
        lists.pop_back();
      }
      f.reserve(capacity);
      return f;
    }
    void give(std::vector<entity::Field>&& f) {
      f.clear();
      if (f.capacity() > 0 && lists.size() < 256) lists.push_back(std::move(f));
    }
  } spareFields;
  std::string describeScratch;  // reactor only: a poll's description, built and sent at once
  std::string lineScratch;      // reactor only: a block's driver-log line, likewise
  cacheDevice device;
  DriverOptions options;  // set before the first configuration
  std::mutex lifecycle;  // Start and Stop, each held for the whole call
  std::atomic<driver::App*> app{nullptr};
  DriverCounters counters;
  // The poll jobs of the configuration in force, for the figures.
  base::Mutex jobsLock;
  std::vector<std::shared_ptr<PollJob>> jobs GUARDED_BY(jobsLock);
  // By (table, device).
  std::map<std::pair<std::string, std::string>, std::shared_ptr<PollJob>> jobIndex GUARDED_BY(jobsLock);
  void clearJobs() {
    base::MutexLock l(jobsLock);
    jobs.clear();
    jobIndex.clear();
  }
};

}  // namespace services
