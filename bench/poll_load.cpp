// poll_load: the driver's polling core (with a counting application object)
// against the gateway simulator in its own process, N devices behind G gateways.
// Prints CPU microseconds per device-poll, the share of polls on time, threads,
// peak RSS, and the paced floor measured in the same run: a bare blocking loop
// sending the same three requests over one socket with the same pause before each.
//
//   poll_load [--devices N] [--gateways G] [--interval SECONDS] [--duration SECONDS] [--sleep MS]
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>


#include "internal/services/modbus/driver.h"
#include "logger/logger.h"
#include "bench/load_support.h"
#include "tests/support/process.h"

namespace {

using Clock = std::chrono::steady_clock;

// Sums user and system CPU of every thread in this process. The simulator runs in its own process,
// so its CPU is never counted here.
double CpuSeconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// On Linux ru_maxrss is in kilobytes; main divides it by 1024 to print megabytes.
long PeakRssKb() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return u.ru_maxrss;
}

// Each entry under /proc/self/task is one live thread. main samples this before Stop, so the
// driver's threads are still counted.
long Threads() {
  long n = 0;
  for ([[maybe_unused]] auto& e : std::filesystem::directory_iterator("/proc/self/task")) ++n;
  return n;
}

// Counts points and measures how late each hand-over comes after its tick.
class CountingApp : public driver::App {
 public:
  // The period is kept in milliseconds: an interval of 1 s gives 1000.
  explicit CountingApp(double interval) : period_ms_(interval * 1000) {}
  void Begin(Clock::time_point t0) { t0_ = t0; }
  // Lateness is the time since t0 modulo the period, taken before the lock so that waiting on the
  // lock is not counted. For example, 2350.4 ms after t0 with a 1000 ms period gives 2350.4 - 2 ×
  // 1000 = 350.4 ms.
  base::Result<void> WritePoints(const base::Context&, const entity::Point& p) override {
    double since = std::chrono::duration<double, std::milli>(Clock::now() - t0_).count();
    double late = since - std::floor(since / period_ms_) * period_ms_;
    std::scoped_lock l(mu_);
    // Hand-overs outside the window set by Count are dropped: the warm-up, and anything after
    // Count(false).
    if (counting_) {
      ++points_;
      fields_ += p.Fields.size();
      lateness_.push_back(late);
    }
    return base::Ok();
  }
  // The bool adds 1 for each non-empty message and 0 for an empty one.
  void LogDebug(const std::string&, const std::string&, const std::string& m) override { logs_ += m.size() > 0; }
  void LogDebugEscaped(const std::string&, const std::string&, std::string_view m) override { logs_ += m.size() > 0; }
  void LogInfo(const std::string&, const std::string&, const std::string&) override {}
  void LogWarn(const std::string&, const std::string&, const std::string&) override {}
  void LogError(const std::string&, const std::string&, const std::string&) override { ++errors_; }
  std::string GetProjectId() const override { return "bench"; }

  void Count(bool on) {
    std::scoped_lock l(mu_);
    counting_ = on;
  }
  uint64_t points() {
    std::scoped_lock l(mu_);
    return points_;
  }
  uint64_t fields() {
    std::scoped_lock l(mu_);
    return fields_;
  }
  // Sorts a copy while the lock is held and takes the truncated index q × (n − 1). With 200
  // samples, q = 0.5 picks index 99. An empty record gives 0.
  double Percentile(double q) {
    std::scoped_lock l(mu_);
    if (lateness_.empty()) return 0;
    std::vector<double> v = lateness_;
    std::sort(v.begin(), v.end());
    return v[static_cast<size_t>(q * static_cast<double>(v.size() - 1))];
  }
  // These are atomics so main can read them without taking mu_.
  std::atomic<uint64_t> errors_{0}, logs_{0};

 private:
  double period_ms_;
  Clock::time_point t0_;
  std::mutex mu_;
  bool counting_ = false;
  uint64_t points_ = 0, fields_ = 0;
  std::vector<double> lateness_;
};

}  // namespace

int main(int argc, char** argv) {
  int devices = 100, gateways = 10, sleep_ms = 1;
  double interval = 1, duration = 10;
  // Flags are read in pairs. Unknown flags are skipped, and a flag with no value after it is
  // ignored.
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string a = argv[i];
    if (a == "--devices") devices = std::atoi(argv[i + 1]);
    else if (a == "--gateways") gateways = std::atoi(argv[i + 1]);
    else if (a == "--interval") interval = std::atof(argv[i + 1]);
    else if (a == "--duration") duration = std::atof(argv[i + 1]);
    else if (a == "--sleep") sleep_ms = std::atoi(argv[i + 1]);
  }
  // Frame traces are redirected before the simulator or driver starts, so no trace output is
  // written to standard output.
  if (!benchload::QuietLogs()) return 1;
  uint16_t base_port = 0;
  testsupport::ScopedProcess simulator;
  if (!benchload::StartSimulator(GATEWAY_SIM_PATH, gateways, simulator, base_port)) {
    std::fprintf(stderr, "poll_load: the simulator did not come up\n");
    return 1;
  }

  // The floor is taken before the driver starts, against the first gateway port. Its CPU falls
  // outside the window that opens at c0.
  double floor = benchload::PacedFloor(base_port, 300, sleep_ms);

  CountingApp app(interval);
  auto drv = services::NewModbusRTUTCPDriver();
  std::string cfg = benchload::PlantConfig(devices, gateways, base_port, interval, sleep_ms);
  // t0 is the origin for both the start time and the ticks that WritePoints measures lateness
  // from.
  auto t0 = Clock::now();
  app.Begin(t0);
  auto started = drv->Start(base::Context(), app, cfg);
  double start_ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
  if (!started) {
    std::fprintf(stderr, "poll_load: start failed: %s\n", started.error().c_str());
    return 1;
  }
  // Warm up one period (connections dialled), then measure.
  std::this_thread::sleep_for(std::chrono::duration<double>(interval * 1.5));
  // Counting is enabled before the CPU baseline is taken, so every point counted falls inside the
  // measured interval.
  app.Count(true);
  double c0 = CpuSeconds();
  auto w0 = Clock::now();
  std::this_thread::sleep_for(std::chrono::duration<double>(duration));
  double cpu = CpuSeconds() - c0;
  double wall = std::chrono::duration<double>(Clock::now() - w0).count();
  // Counting stops before points are read, so the count matches the CPU window. The thread count
  // is taken while the driver still runs.
  app.Count(false);
  uint64_t points = app.points();
  long threads = Threads();
  (void)drv->Stop(base::Context(), app);

  // For example, 100 devices over 10.002 s of wall time at a 1 s interval gives 1000.2 polls due.
  double expected = devices * (wall / interval);
  // This is the process CPU divided by points handed over. For example, 0.5 s of CPU over 1000
  // points gives 500 µs; it is 0 when nothing arrived.
  double per_poll_us = points ? cpu / static_cast<double>(points) * 1e6 : 0;
  // The ratio divides per_poll_us by the floor converted to µs. Both the percentage and the ratio
  // print 0 when their divisor is zero.
  std::fprintf(stderr,
               "poll_load devices=%d gateways=%d interval=%gs duration=%gs sleep=%dms\n"
               "  start: %.1f ms\n"
               "  polls completed: %llu of %.0f due (%.1f%%), read errors: %llu\n"
               "  CPU per device-poll: %.1f us (%.1f%% of one core)\n"
               "  hand-over after tick: p50 %.1f ms, p99 %.1f ms\n"
               "  paced floor (3 requests, %d ms pause each, one blocking socket): %.1f us CPU\n"
               "  ratio to the floor: %.2f\n"
               "  threads: %ld, peak RSS: %.1f MB\n",
               devices, gateways, interval, duration, sleep_ms, start_ms, static_cast<unsigned long long>(points),
               expected, expected > 0 ? 100.0 * static_cast<double>(points) / expected : 0,
               static_cast<unsigned long long>(app.errors_.load()), per_poll_us, 100.0 * cpu / wall,
               app.Percentile(0.5), app.Percentile(0.99), sleep_ms, floor * 1e6,
               floor > 0 ? per_poll_us / (floor * 1e6) : 0, threads, static_cast<double>(PeakRssKb()) / 1024.0);
  return 0;
}
