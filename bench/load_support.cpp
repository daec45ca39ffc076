#include "bench/load_support.h"

#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <thread>
#include <vector>

#include <asio/connect.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/read.hpp>
#include <asio/write.hpp>

#include "logger/logger.h"
#include "modbus/crc.h"

namespace benchload {
namespace {

// The CRC goes low byte first: 0x1234 is appended as 0x34, then 0x12.
std::vector<uint8_t> Frame(std::vector<uint8_t> f) {
  uint16_t c = modbus::Crc16(f);
  f.push_back(static_cast<uint8_t>(c & 0xFF));
  f.push_back(static_cast<uint8_t>(c >> 8));
  return f;
}

// RUSAGE_THREAD counts the calling thread only, user plus system time, so other threads of this
// process add nothing to a measurement.
double ThreadCpuSeconds() {
  rusage u{};
  getrusage(RUSAGE_THREAD, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

}  // namespace

namespace {

// One blocking connection sending the three requests of a device's poll.
class PacedClient {
 public:
  PacedClient(uint16_t port, int sleep_ms) : s_(io_), sleep_ms_(sleep_ms) {
    s_.connect({asio::ip::make_address("127.0.0.1"), port});
    s_.set_option(asio::ip::tcp::no_delay(true));
  }
  // Each read blocks until exactly kAnswers[i] bytes have come, so the pause comes before every
  // request, never after the last answer.
  void Round() {
    for (size_t i = 0; i < reqs_.size(); ++i) {
      if (sleep_ms_ > 0) std::this_thread::sleep_for(std::chrono::milliseconds(sleep_ms_));
      asio::write(s_, asio::buffer(reqs_[i]));
      asio::read(s_, asio::buffer(buf_, kAnswers[i]));
    }
  }
  // CPU seconds of the calling thread per round, over `rounds` rounds.
  double Measure(int rounds) {
    const double c0 = ThreadCpuSeconds();
    for (int i = 0; i < rounds; ++i) Round();
    return (ThreadCpuSeconds() - c0) / rounds;
  }

 private:
  // Reply lengths: unit, function and byte count (3), the data, then the CRC (2). Ten registers
  // give 3 + 20 + 2 = 25; five give 3 + 10 + 2 = 15.
  static constexpr size_t kAnswers[] = {25, 25, 15};
  asio::io_context io_;
  asio::ip::tcp::socket s_;
  int sleep_ms_;
  // Unit 1: ten holding registers from 0, ten from 100, and five input registers from 0, matching
  // the h, f and i tags of PlantConfig.
  const std::vector<std::vector<uint8_t>> reqs_ = {Frame({1, 3, 0, 0, 0, 10}), Frame({1, 3, 0, 100, 0, 10}),
                                                   Frame({1, 4, 0, 0, 0, 5})};
  uint8_t buf_[256];
};

// With an even count this takes the upper of the two middle values.
double Median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

double PacedFloorAlongside(uint16_t port, int rounds, int sleep_ms, const std::atomic<bool>& stop) {
  PacedClient c(port, sleep_ms);
  for (int i = 0; i < 20; ++i) c.Round();
  std::vector<double> runs;
  while (!stop.load()) runs.push_back(c.Measure(rounds));
  return Median(std::move(runs));
}

double PacedFloor(uint16_t port, int rounds, int sleep_ms) {
  PacedClient c(port, sleep_ms);
  for (int i = 0; i < 20; ++i) c.Round();
  // The median of several measurements: one can catch a neighbour's burst.
  constexpr int kRuns = 7;
  std::vector<double> runs;
  // Rounds are split across the runs and rounded up: 700 rounds give 7 runs of 101.
  for (int r = 0; r < kRuns; ++r) runs.push_back(c.Measure(rounds / kRuns + 1));
  return Median(std::move(runs));
}

std::string PlantConfig(int devices, int gateways, uint16_t base_port, double interval, int sleep_ms,
                        int absent_unit) {
  std::string tags = "[";
  for (int i = 0; i < 10; ++i)
    tags += R"({"id":"h)" + std::to_string(i) + R"(","offset":)" + std::to_string(i) +
            R"(,"area":3,"dataType":"Int16BE"},)";
  for (int i = 0; i < 5; ++i)
    tags += R"({"id":"f)" + std::to_string(i) + R"(","offset":)" + std::to_string(100 + 2 * i) +
            R"(,"area":3,"dataType":"FloatBE"},)";
  for (int i = 0; i < 5; ++i)
    tags += R"({"id":"i)" + std::to_string(i) + R"(","offset":)" + std::to_string(i) +
            R"(,"area":4,"dataType":"UInt16BE"})" + (i < 4 ? "," : "");
  tags += "]";
  std::string devs;
  for (int d = 0; d < devices; ++d) {
    // Devices go round-robin over the gateways, and units count up per gateway, wrapping after
    // 247. With 10 gateways, d = 23 is unit 3 on gateway 3.
    int g = d % gateways;
    int unit = 1 + (d / gateways) % 247;
    if (d) devs += ",";
    devs += R"({"id":"d)" + std::to_string(d) + R"(","device":{"settings":{"port":)" +
            std::to_string(base_port + g) + R"(,"unit":)" + std::to_string(unit) + "}}}";
  }
  // Only when absent_unit is above 0: one more device per gateway at that unit, after the regular
  // ones.
  for (int g = 0; absent_unit > 0 && g < gateways; ++g)
    devs += R"(,{"id":"absent)" + std::to_string(g) + R"(","device":{"settings":{"port":)" +
            std::to_string(base_port + g) + R"(,"unit":)" + std::to_string(absent_unit) + "}}}";
  char settings[256];
  std::snprintf(settings, sizeof settings,
                R"({"ip":"127.0.0.1","interval":%g,"timeout":5,"sleep":%d,"idle":60})", interval, sleep_ms);
  return R"({"id":"bench","tables":[{"id":"t1","device":{"tags":)" + tags + R"(,"settings":)" + settings +
         R"(},"devices":[)" + devs + "]}]}";
}

bool QuietLogs() {
  if (!std::freopen("/dev/null", "w", stdout)) return false;
  logger::Config lc;
  lc.Level = 3;  // warnings and errors only
  lc.Output = "stderr";
  logger::InitLogger(lc);
  return true;
}

bool StartSimulator(const std::string& path, int gateways, testsupport::ScopedProcess& simulator,
                    uint16_t& base_port) {
  // The base lies in 10000–29999. With no retry here, any gateway port that fails to accept within
  // 20 s makes this return false.
  base_port = static_cast<uint16_t>(10000 + testsupport::FreeLoopbackPort() % 20000);
  simulator = testsupport::ScopedProcess(
      {path, "--gateways", std::to_string(gateways), "--base-port", std::to_string(base_port), "--any-slave"},
      "/dev/null");
  for (int g = 0; g < gateways; ++g)
    if (!testsupport::WaitForTcpAccept("127.0.0.1", static_cast<uint16_t>(base_port + g), std::chrono::seconds(20),
                                       simulator.pid()))
      return false;
  return true;
}

}  // namespace benchload
