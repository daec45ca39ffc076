// modbus_rtutcp: the Modbus RTU-over-TCP driver process.
#include <malloc.h>

#include "cmd/modbus_rtutcp/check_config.h"
#include "cmd/modbus_rtutcp/probe.h"
#include "driver/app_lifecycle.h"
#include "driver/config.h"
#include "internal/services/modbus/driver.h"
#include "logger/logger.h"

namespace {
constexpr const char* VERSION = "v4.0.1";
}

int main(int argc, char** argv) {
  // Few threads allocate often (the reactor, the publishing threads): a heap
  // per thread, glibc's default, would only hold memory.
  mallopt(M_ARENA_MAX, 2);
  // The dry run of a configuration starts nothing of the daemon.
  if (auto status = cmd::RunCheckConfig(argc, argv)) return *status;
  // So does commissioning a line: it talks to the gateways only.
  if (auto status = cmd::RunProbe(argc, argv)) return *status;
  driver::BlockTerminationSignals();
  driver::LoadConfig(argc, argv);
  logger::Infof("启动服务: 版本={}", VERSION);
  auto app = driver::NewApp();
  services::DriverOptions options;
  options.verifyWrites = driver::DriverFlag("driver.verifyWrites");
  if (const int64_t n = driver::DriverKey("driver.suspendAfter"); n > 0 && n < 1000000)
    options.suspendAfter = static_cast<int>(n);
  if (const int64_t s = driver::DriverKey("driver.probeMax"); s > 0 && s < 31536000)
    options.probeMax = std::chrono::seconds(s);
  options.keys = {driver::DriverKey("driver.timeout"), driver::DriverKey("driver.idle"),
                  driver::DriverKey("driver.sleep"), driver::DriverKey("driver.delay")};
  auto drv = services::NewModbusRTUTCPDriver(options);
  driver::SetDiagnostics([d = drv.get()] { return services::DescribeFigures(*d); });
  driver::SetMetrics([d = drv.get()](driver::MetricsWriter& w) { services::WriteMetrics(w, *d); });
  driver::Start(*app, *drv);
}
