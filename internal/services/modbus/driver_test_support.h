// What the driver's tests share: an application object that records what it
// is handed, and configuration documents for the gateway simulator.
#pragma once

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <variant>
#include <vector>

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>

#include "driver/interfaces.h"
#include "internal/models/models.h"
#include "tools/gateway_sim/simulator.h"

namespace services::drivertest {

using namespace std::chrono_literals;

// The application object as the driver sees it: records what it is handed,
// and reports each point taken by the broker client at once; or refuses them.
class RecordingApp : public driver::App {
 public:
  base::Result<void> WritePoints(const base::Context&, const entity::Point& p) override {
    std::scoped_lock l(mu_);
    points_.push_back(p);
    cv_.notify_all();
    if (refuse_) return base::Fail(*refuse_);
    if (p.Outcome) p.Outcome->Published();
    return base::Ok();
  }
  // Refuses every point with `why` from now on; nullopt accepts them again.
  void Refuse(std::optional<std::string> why) {
    std::scoped_lock l(mu_);
    refuse_ = std::move(why);
  }
  void LogDebug(const std::string&, const std::string&, const std::string& m) override { Add("debug", m); }
  void LogInfo(const std::string&, const std::string&, const std::string& m) override { Add("info", m); }
  void LogWarn(const std::string&, const std::string&, const std::string& m) override { Add("warn", m); }
  void LogError(const std::string&, const std::string&, const std::string& m) override { Add("error", m); }
  std::string GetProjectId() const override { return "p1"; }

  // Waits for the n-th point of device `id` (1-based) and returns it.
  std::optional<entity::Point> WaitPoint(const std::string& id, size_t n = 1, std::chrono::milliseconds limit = 5s) {
    std::unique_lock l(mu_);
    std::optional<entity::Point> found;
    cv_.wait_for(l, limit, [&] {
      size_t seen = 0;
      for (const auto& p : points_)
        if (p.ID == id && ++seen == n) {
          found = p;
          return true;
        }
      return false;
    });
    return found;
  }
  size_t Points(const std::string& id) {
    std::scoped_lock l(mu_);
    return static_cast<size_t>(std::count_if(points_.begin(), points_.end(), [&](auto& p) { return p.ID == id; }));
  }
  std::vector<std::string> Logs(const std::string& level, const std::string& prefix) {
    std::scoped_lock l(mu_);
    std::vector<std::string> out;
    for (const auto& [lv, m] : logs_)
      if (lv == level && m.rfind(prefix, 0) == 0) out.push_back(m);
    return out;
  }

 private:
  void Add(const char* level, const std::string& m) {
    std::scoped_lock l(mu_);
    logs_.emplace_back(level, m);
  }
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<entity::Point> points_;
  std::vector<std::pair<std::string, std::string>> logs_;
  std::optional<std::string> refuse_;
};

inline base::Value Field(const entity::Point& p, const std::string& id) {
  for (const auto& f : p.Fields)
    if (f.Tag->ID == id) return f.Value;
  return {};
}

inline double Num(const base::Value& v) {
  return std::visit(
      [](const auto& x) -> double {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_arithmetic_v<T>)
          return static_cast<double>(x);
        else
          return -99999;
      },
      v.variant());
}

inline std::string Settings(uint16_t port, const std::string& extra = "") {
  return R"({"ip":"127.0.0.1","port":)" + std::to_string(port) + R"(,"interval":0.1,"timeout":1,"sleep":1)" +
         (extra.empty() ? "" : "," + extra) + "}";
}

// One table "t1" with the given devices (JSON objects) and table tags.
inline std::string Config(const std::string& devices, const std::string& tags = "[]", const std::string& commands = "[]") {
  return R"({"id":"i1","tables":[{"id":"t1","device":{"tags":)" + tags + R"(,"commands":)" + commands +
         R"(},"devices":[)" + devices + "]}]}";
}

inline std::string Device(const std::string& id, uint16_t port, int unit, const std::string& tags = "[]",
                   const std::string& extra = "") {
  return R"({"id":")" + id + R"(","device":{"tags":)" + tags + R"(,"settings":)" +
         Settings(port, R"("unit":)" + std::to_string(unit) + (extra.empty() ? "" : "," + extra)) + "}}";
}

inline std::vector<uint8_t> RequestWith(sim::Simulator& s, uint16_t port, uint8_t fn, uint16_t addr) {
  for (const auto& r : s.Requests(port))
    if (r.size() >= 6 && r[1] == fn && (r[2] << 8 | r[3]) == addr) return r;
  return {};
}

// A reactor on its own thread, stopped at the end of the scope.
struct ReactorThread {
  asio::io_context io;
  asio::executor_work_guard<asio::io_context::executor_type> guard = asio::make_work_guard(io);
  std::thread thread{[this] { io.run(); }};
  ~ReactorThread() {
    guard.reset();
    io.stop();
    thread.join();
  }
};

inline models::Settings GatewaySettings(uint16_t port, int64_t timeout, int64_t sleep, int64_t delay) {
  models::Settings cfg;
  cfg.Ip = "127.0.0.1";
  cfg.Port = port;
  cfg.Timeout = timeout;
  cfg.Idle = 30;
  cfg.Sleep = sleep;
  cfg.Delay = delay;
  return cfg;
}

}  // namespace services::drivertest
