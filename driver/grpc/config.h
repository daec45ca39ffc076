// Where and how the driver manager is reached: the driverGrpc section of the
// bootstrap settings.
#pragma once

#include <chrono>
#include <string>

#include <fmt/format.h>

#include "base/format.h"

namespace driver::rpc {

struct HealthConfig {
  std::chrono::nanoseconds RequestTime{0};  // time limit of one health request
  int Retry = 0;                            // repetitions of a failed health request
};

struct Config {
  std::string Host;
  int Port = 0;
  HealthConfig Health;
  std::chrono::nanoseconds WaitTime{0};  // pause between health rounds, stream restarts, reconnections
  std::chrono::nanoseconds Timeout{0};   // time limit of connecting and of one stream request
  int Limit = 0;                         // largest message either way, in mebibytes
};

// The %+v form: {Host:h Port:9224 Health:{RequestTime:10s Retry:3} WaitTime:5s Timeout:10m0s Limit:100}
inline std::string Describe(const Config& c) {
  return fmt::format("{{Host:{} Port:{} Health:{{RequestTime:{} Retry:{}}} WaitTime:{} Timeout:{} Limit:{}}}", c.Host,
                     c.Port, base::FormatDuration(c.Health.RequestTime), c.Health.Retry,
                     base::FormatDuration(c.WaitTime), base::FormatDuration(c.Timeout), c.Limit);
}

}  // namespace driver::rpc

template <>
struct fmt::formatter<driver::rpc::Config> : fmt::formatter<std::string_view> {
  template <typename Ctx>
  auto format(const driver::rpc::Config& c, Ctx& ctx) const {
    std::string s = driver::rpc::Describe(c);
    return fmt::formatter<std::string_view>::format(s, ctx);
  }
};
