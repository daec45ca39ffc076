// command_latency: the round trip of a command (request in, answer out) through
// the driver core, against the gateway simulator in its own process: first on
// an idle gateway, then while the gateways carry polling. A command waiting for
// its gateway goes out at the next frame boundary, ahead of the polls queued
// there, so the loaded figure should stay within one exchange and one pause of
// the idle one.
//
//   command_latency [--commands N] [--sleep MS]
//                   [--load DEVICES/GATEWAYS/INTERVAL ...]   (default: 10/1/5, 100/1/1, 2000/200/5)
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "bench/load_support.h"
#include "internal/services/modbus/driver.h"
#include "logger/logger.h"
#include "tests/support/process.h"

namespace {

using Clock = std::chrono::steady_clock;

class QuietApp : public driver::App {
 public:
  base::Result<void> WritePoints(const base::Context&, const entity::Point&) override { return base::Ok(); }
  void LogDebug(const std::string&, const std::string&, const std::string&) override {}
  void LogDebugEscaped(const std::string&, const std::string&, std::string_view) override {}
  void LogInfo(const std::string&, const std::string&, const std::string&) override {}
  void LogWarn(const std::string&, const std::string&, const std::string&) override {}
  void LogError(const std::string&, const std::string&, const std::string&) override { ++errors; }
  std::string GetProjectId() const override { return "bench"; }
  int errors = 0;
};

struct Load {
  int devices, gateways;
  double interval;
};

struct Figures {
  double p50, p99, max;
  int failed;
};

// `n` commands to device d0 (gateway 0, unit 1), each writing one register,
// at random moments of the polling; milliseconds from request to answer.
Figures Measure(services::ModbusRTUTCPDriver& drv, QuietApp& app, int n) {
  std::mt19937 rng(7);
  std::uniform_int_distribution<int> gap(5, 45);
  std::vector<double> ms;
  int failed = 0;
  for (int i = 0; i < n; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(gap(rng)));
    const std::string body = R"({"name":"set","ops":[{"offset":200,"area":"register","dataType":"Int16BE","value":)" +
                             std::to_string(i % 1000) + "}]}";
    const auto t0 = Clock::now();
    auto r = drv.Run(base::Context(), app, entity::Command{"t1", "d0", "s", body});
    ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
    failed += !r;
  }
  std::sort(ms.begin(), ms.end());
  auto at = [&](double q) { return ms[static_cast<size_t>(q * static_cast<double>(ms.size() - 1))]; };
  return {at(0.5), at(0.99), ms.back(), failed};
}

}  // namespace

int main(int argc, char** argv) {
  int commands = 300, sleep_ms = 1;
  std::vector<Load> loads;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string a = argv[i];
    if (a == "--commands") {
      commands = std::atoi(argv[i + 1]);
    } else if (a == "--sleep") {
      sleep_ms = std::atoi(argv[i + 1]);
    } else if (a == "--load") {
      Load l{};
      if (std::sscanf(argv[i + 1], "%d/%d/%lf", &l.devices, &l.gateways, &l.interval) == 3) loads.push_back(l);
    }
  }
  // A gateway of W2 (10 devices every 5 s), a busy gateway, and all of W2 on the reactor.
  if (loads.empty()) loads = {{10, 1, 5}, {100, 1, 1}, {2000, 200, 5}};
  int gateways = 1;
  for (const Load& l : loads) gateways = std::max(gateways, l.gateways);
  if (!benchload::QuietLogs()) return 1;
  uint16_t base_port = 0;
  testsupport::ScopedProcess simulator;
  if (!benchload::StartSimulator(GATEWAY_SIM_PATH, gateways, simulator, base_port)) {
    std::fprintf(stderr, "command_latency: the simulator did not come up\n");
    return 1;
  }

  QuietApp app;
  auto drv = services::NewModbusRTUTCPDriver();
  auto report = [&](const char* what, const Figures& f) {
    std::fprintf(stderr, "  %-44s p50 %6.2f ms  p99 %6.2f ms  max %6.2f ms  failed %d\n", what, f.p50, f.p99, f.max,
                 f.failed);
  };
  std::fprintf(stderr, "command_latency commands=%d sleep=%dms (one register written per command)\n", commands,
               sleep_ms);
  // Idle: the same device, polled once a year.
  if (!drv->Start(base::Context(), app, benchload::PlantConfig(1, 1, base_port, 31536000, sleep_ms))) return 1;
  (void)drv->Run(base::Context(), app, entity::Command{"t1", "d0", "s", R"({"name":"dial","ops":[{"offset":200,"area":"register","dataType":"Int16BE","value":0}]})"});
  const Figures idle = Measure(*drv, app, commands);
  report("idle gateway", idle);
  for (const Load& l : loads) {
    if (!drv->Start(base::Context(), app,
                    benchload::PlantConfig(l.devices, l.gateways, base_port, l.interval, sleep_ms)))
      return 1;
    std::this_thread::sleep_for(std::chrono::duration<double>(l.interval * 1.5));  // every connection dialled
    char what[96];
    std::snprintf(what, sizeof what, "polling %d devices on %d gateways every %gs", l.devices, l.gateways,
                  l.interval);
    const Figures f = Measure(*drv, app, commands);
    report(what, f);
    std::fprintf(stderr, "  %-44s p99 %+.2f ms over idle\n", "", f.p99 - idle.p99);
  }
  (void)drv->Stop(base::Context(), app);
  return 0;
}
