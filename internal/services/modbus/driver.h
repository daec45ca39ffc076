// The Modbus RTU-over-TCP driver object: applies configurations, polls every
// device on its period through the shared gateway connections, and carries out
// commands and tag writes. All gateway I/O runs on one reactor thread owned by
// the driver; the framework calls in from its own threads.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "driver/interfaces.h"
#include "driver/metrics.h"
#include "internal/models/models.h"
#include "internal/services/client/gateway_stats.h"
#include "internal/services/device/merge.h"

namespace services {

class cacheDevice;

// Live counters, for diagnostics and benchmarks.
struct DriverCounters {
  std::atomic<uint64_t> polls{0};          // runs of poll jobs
  std::atomic<uint64_t> points{0};         // points handed to WritePoints
  std::atomic<uint64_t> readFailures{0};   // failed block or single reads
  std::atomic<uint64_t> connectFailures{0};
};

// One device's poll figures, for diagnostics. Times are Unix milliseconds, 0
// for never.
struct DeviceFigures {
  std::string table;
  std::string device;
  std::string host;           // its gateway address
  uint64_t polls = 0;         // runs of its poll job
  uint64_t reads = 0;         // block (or single-register) reads
  uint64_t readFailures = 0;  // reads without a usable answer
  uint64_t fields = 0;        // fields handed over for publishing
  int64_t lastPollMs = 0;     // start of the last poll
  int64_t lastGoodMs = 0;     // when the broker client last took one of its points
  uint64_t timeouts = 0;      // reads that got no answer in time
  uint64_t skippedReads = 0;  // reads left out of a poll after the unit timed out
  uint64_t skippedPolls = 0;  // polls left out while suspended
  uint64_t probes = 0;        // requests that probed a suspended unit
  bool suspended = false;
};

// One gateway connection's figures, for diagnostics.
struct GatewayFigures {
  std::string host;
  bool connected = false;
  GatewayStats stats;
  std::optional<models::Settings> settings;  // of the connection in the pool, if there is one
};

// Runs of opsTrim: ops of one data type and area whose addresses follow each other.
base::Result<std::vector<std::vector<models::Op>>> opsTrim(const models::Command& command);

// Choices of the process, from its bootstrap settings.
struct DriverOptions {
  // Every successful write is read back once; a device that does not hold
  // what was written fails the command ("driver.verifyWrites").
  bool verifyWrites = false;
  // A unit on a shared gateway line whose polls got nothing but time-outs
  // this many times in a row is suspended: its polls are skipped, and it is
  // probed with one short request at growing intervals, from its period up
  // to probeMax ("driver.suspendAfter", "driver.probeMax").
  int suspendAfter = 3;
  std::chrono::milliseconds probeMax{60000};
  // The defaults under every configuration applied ("driver.timeout",
  // "driver.idle", "driver.sleep", "driver.delay").
  BootstrapDriverKeys keys{};
};

class ModbusRTUTCPDriver final : public driver::Driver {
 public:
  explicit ModbusRTUTCPDriver(DriverOptions options = {});
  ~ModbusRTUTCPDriver() override;

  base::Result<std::string> Schema(const base::Context& ctx, driver::App& app) override;
  base::Result<void> Start(const base::Context& ctx, driver::App& app, std::string_view config) override;
  base::Result<base::Value> Run(const base::Context& ctx, driver::App& app, const entity::Command& cmd) override;
  base::Result<base::Value> WriteTag(const base::Context& ctx, driver::App& app, const entity::Command& cmd) override;
  base::Result<base::Value> BatchRun(const base::Context& ctx, driver::App& app,
                                     const entity::BatchCommand& cmd) override;
  base::Result<base::Value> Debug(const base::Context& ctx, driver::App& app, std::string_view data) override;
  base::Result<base::Value> HttpProxy(const base::Context& ctx, driver::App& app, const std::string& type,
                                      const driver::HttpHeaders& headers, std::string_view body) override;
  base::Result<void> Stop(const base::Context& ctx, driver::App& app) override;

  const DriverCounters& Counters() const;
  size_t Jobs() const;
  size_t Connections() const;
  // Snapshots, taken on the reactor; empty once stopped.
  std::vector<DeviceFigures> Devices() const;
  std::vector<GatewayFigures> Gateways() const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

std::unique_ptr<ModbusRTUTCPDriver> NewModbusRTUTCPDriver(DriverOptions options = {});

// The driver's live figures as text: totals, then one line per gateway and one
// per device (times local, "never" when not yet).
std::string DescribeFigures(const ModbusRTUTCPDriver& d);

// The driver's figures as Prometheus families (gateway, device and poll totals).
void WriteMetrics(driver::MetricsWriter& w, const ModbusRTUTCPDriver& d);

}  // namespace services
