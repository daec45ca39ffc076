/*
 * Renders the driver's figures as plain text. It starts with a block of driver-wide totals read
 * from the driver's atomic counters. Then it writes one line for each gateway snapshot and one
 * line for each device snapshot. When converts a device's millisecond timestamps with
 * base::Rfc3339Local, passing 3 as its second argument.
 */
#include <chrono>
#include <string>

#include <fmt/format.h>

#include "base/format.h"
#include "internal/services/modbus/driver.h"

namespace services {

namespace {
std::string When(int64_t ms) {
  // Zero is the unset timestamp, the same value the metrics skip, so it prints as never instead of
  // as the Unix epoch.
  if (ms == 0) return "never";
  return base::Rfc3339Local(std::chrono::system_clock::time_point(std::chrono::milliseconds(ms)), 3);
}
}  // namespace

std::string DescribeFigures(const ModbusRTUTCPDriver& d) {
  const auto& c = d.Counters();
  std::string s = fmt::format("polls {}\npoints {}\nread_failures {}\nconnect_failures {}\njobs {}\nconnections {}\n",
                              c.polls.load(), c.points.load(), c.readFailures.load(), c.connectFailures.load(),
                              d.Jobs(), d.Connections());
  s += "\ngateways\n";
  for (const auto& g : d.Gateways())
    s += fmt::format("  {} connected={} requests={} failures={} reconnects={} dials={} dial_failures={}\n", g.host,
                     g.connected ? 1 : 0, g.stats.requests, g.stats.failures, g.stats.reconnects, g.stats.dials,
                     g.stats.dialFailures);
  s += "\ndevices\n";
  for (const auto& v : d.Devices())
    s += fmt::format("  {}/{} host={} polls={} reads={} read_failures={} fields={} last_poll={} last_good={}\n",
                     v.table, v.device, v.host, v.polls, v.reads, v.readFailures, v.fields, When(v.lastPollMs),
                     When(v.lastGoodMs));
  return s;
}

}  // namespace services
