// daemon_load: the whole daemon as a process, configured by the manager
// stand-in, polling the gateway simulator (its own process) and publishing to a
// private mosquitto that an independent subscriber (paho) reads.
//
// Per workload it prints: polls completed on time, the daemon's CPU per
// device-poll and as a share of one core, its peak RSS and threads, the
// lateness from each poll's tick to its point accepted by the broker client
// (the daemon's own histogram, read from /metrics), messages received by the
// subscriber, and the paced floor (one blocking socket sending the same three
// requests with the same pause before each), measured before the daemon starts
// and again alongside it during the window: the ratio uses the latter, as CPU
// time on this VM swings with its neighbours.
//
//   daemon_load [W1|W2|W3|all] [--duration SECONDS] [--sleep MS] [--daemon PATH] [--absent-unit U]
//   daemon_load --devices N --gateways G --interval SECONDS [--duration SECONDS]
//
// --daemon runs another build of the daemon (default: this build's). Two runs
// side by side, one per build, see the same neighbours: bench/compare.sh.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <mqtt/async_client.h>

#include "bench/load_support.h"
#include "tests/support/daemon.h"
#include "tests/support/process.h"
#include "tools/manager/manager.h"

namespace {

using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

struct Workload {
  std::string name;
  int devices, gateways;
  double interval;
};

// ---- the daemon seen from /proc ----

struct Cpu {
  double user = 0, system = 0;
  double Total() const { return user + system; }
};

Cpu ProcessCpu(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
  std::string s((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  auto close = s.rfind(')');
  if (close == std::string::npos) return {};
  std::istringstream in(s.substr(close + 2));
  std::string field;
  unsigned long long utime = 0, stime = 0;
  for (int i = 3; i <= 15 && in >> field; ++i) {
    if (i == 14) utime = std::stoull(field);
    if (i == 15) stime = std::stoull(field);
  }
  const auto tck = static_cast<double>(sysconf(_SC_CLK_TCK));
  return {static_cast<double>(utime) / tck, static_cast<double>(stime) / tck};
}

long StatusKb(pid_t pid, const char* key) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  const size_t n = std::strlen(key);
  while (std::getline(f, line))
    if (line.compare(0, n, key) == 0) return std::atol(line.c_str() + n);
  return 0;
}

// ---- the lateness histogram from /metrics ----

struct Histogram {
  std::vector<double> bounds;  // seconds; +Inf last
  std::vector<double> cumulative;
  double Count() const { return cumulative.empty() ? 0 : cumulative.back(); }
};

Histogram ScrapeLateness(uint16_t port) {
  Histogram h;
  auto [status, body] = testsupport::HttpGet(port, "/metrics");
  if (status != 200) return h;
  std::istringstream in(body);
  std::string line;
  const std::string prefix = "modbus_rtutcp_point_lateness_seconds_bucket{";
  while (std::getline(in, line)) {
    if (line.compare(0, prefix.size(), prefix) != 0) continue;
    auto le = line.find("le=\"");
    auto end = line.find('"', le + 4);
    auto space = line.rfind(' ');
    if (le == std::string::npos || end == std::string::npos || space == std::string::npos) continue;
    std::string bound = line.substr(le + 4, end - le - 4);
    h.bounds.push_back(bound == "+Inf" ? INFINITY : std::atof(bound.c_str()));
    h.cumulative.push_back(std::atof(line.c_str() + space + 1));
  }
  return h;
}

Histogram Minus(const Histogram& a, const Histogram& b) {
  Histogram d = a;
  for (size_t i = 0; i < d.cumulative.size() && i < b.cumulative.size(); ++i) d.cumulative[i] -= b.cumulative[i];
  return d;
}

// Linear within the bucket, like Prometheus' histogram_quantile.
double Quantile(const Histogram& h, double q) {
  double total = h.Count();
  if (total <= 0) return 0;
  double rank = q * total, lower = 0, below = 0;
  for (size_t i = 0; i < h.bounds.size(); ++i) {
    if (h.cumulative[i] >= rank) {
      if (std::isinf(h.bounds[i])) return lower;
      double in = h.cumulative[i] - below;
      return lower + (h.bounds[i] - lower) * (in > 0 ? (rank - below) / in : 1);
    }
    lower = h.bounds[i];
    below = h.cumulative[i];
  }
  return lower;
}

double AtMost(const Histogram& h, double seconds) {
  for (size_t i = 0; i < h.bounds.size(); ++i)
    if (h.bounds[i] >= seconds - 1e-9) return h.cumulative[i];
  return h.Count();
}

// ---- the independent subscriber ----

struct Subscriber {
  std::atomic<uint64_t> points{0}, logs{0};
  std::unique_ptr<mqtt::async_client> client;

  bool Start(uint16_t port) {
    try {
      client = std::make_unique<mqtt::async_client>("tcp://127.0.0.1:" + std::to_string(port), "daemon-load-sub",
                                                    mqtt::create_options(MQTTVERSION_3_1_1));
      client->set_message_callback([this](mqtt::const_message_ptr m) {
        if (m->get_topic().compare(0, 5, "data/") == 0) ++points;
        else ++logs;
      });
      auto opts = mqtt::connect_options_builder().user_name("e2e").password("secret").clean_session(true).finalize();
      client->connect(opts)->wait();
      client->subscribe("data/#", 0)->wait();
      client->subscribe("logs/#", 0)->wait();
      return true;
    } catch (const std::exception& e) {
      std::fprintf(stderr, "daemon_load: subscriber: %s\n", e.what());
      return false;
    }
  }
  ~Subscriber() {
    try {
      if (client && client->is_connected()) client->disconnect()->wait();
    } catch (const std::exception&) {
    }
  }
};

std::string Settings(uint16_t manager_port, uint16_t mqtt_port, uint16_t pprof_port) {
  return "pprof:\n  enable: true\n  port: \"" + std::to_string(pprof_port) +
         "\"\nserviceId: bench\nproject: p1\ndriver:\n  id: d1\n  name: modbus\n"
         "driverGrpc:\n  host: 127.0.0.1\n  port: " +
         std::to_string(manager_port) +
         "\nlog:\n  level: 4\n  format: json\n"
         "mq:\n  type: mqtt\n  mqtt:\n    host: 127.0.0.1\n    port: " +
         std::to_string(mqtt_port) + "\n    username: e2e\n    password: secret\n";
}

bool Run(const Workload& w, double duration, int sleep_ms, const std::string& daemon_path, int absent_unit) {
  std::printf("== %s: %d devices behind %d gateways, interval %g s, %g s measured, %d ms pause%s\n", w.name.c_str(),
              w.devices, w.gateways, w.interval, duration, sleep_ms,
              absent_unit ? (", plus one absent unit (" + std::to_string(absent_unit) + ") per gateway").c_str() : "");
  std::fflush(stdout);
  testsupport::Workdir dir("daemon-load");
  // The simulator's gateways take consecutive ports below the ephemeral range
  // (no outgoing connection holds one of ours); a range where some port is
  // taken is given up for another.
  uint16_t base_port = 0;
  testsupport::ScopedProcess simulator;
  for (int attempt = 0; attempt < 5 && base_port == 0; ++attempt) {
    const auto base = static_cast<uint16_t>(10000 + testsupport::FreeLoopbackPort() % 20000);
    simulator = testsupport::ScopedProcess({GATEWAY_SIM_PATH, "--gateways", std::to_string(w.gateways), "--base-port",
                                            std::to_string(base), "--any-slave", "--absent-unit",
                                            std::to_string(absent_unit)},
                                           (dir.path() / "simulator.log").string());
    bool up = true;
    for (int g = 0; g < w.gateways && up; ++g)
      up = testsupport::WaitForTcpAccept("127.0.0.1", static_cast<uint16_t>(base + g), std::chrono::seconds(30),
                                         simulator.pid());
    if (up) base_port = base;
    else simulator.Stop();
  }
  if (base_port == 0) {
    std::fprintf(stderr, "daemon_load: the simulator did not come up\n");
    return false;
  }
  const double floor_before = benchload::PacedFloor(base_port, 700, sleep_ms);

  testsupport::MosquittoBroker broker(dir.path());
  if (!broker.ready()) {
    std::fprintf(stderr, "daemon_load: mosquitto did not come up\n");
    return false;
  }
  Subscriber sub;
  if (!sub.Start(broker.port())) {
    std::fprintf(stderr, "daemon_load: the subscriber could not connect\n");
    return false;
  }
  manager::Options mo;
  mo.startConfig = benchload::PlantConfig(w.devices, w.gateways, base_port, w.interval, sleep_ms, absent_unit);
  manager::Manager mgr(mo);
  auto mport = mgr.Start();
  if (!mport) {
    std::fprintf(stderr, "daemon_load: manager stand-in: %s\n", mport.error().c_str());
    return false;
  }
  const uint16_t pprof = testsupport::FreeLoopbackPort();
  std::ofstream(dir.path() / "etc" / "config.yaml") << Settings(*mport, broker.port(), pprof);
  testsupport::Child daemon({daemon_path, "--config", (dir.path() / "etc").string()}, dir.path() / "daemon.log");

  // Every device polled once, then one more period to settle.
  const auto first_points = Clock::now();
  const auto limit = std::chrono::duration<double>(w.interval * 3 + 60);
  while (sub.points.load() < static_cast<uint64_t>(w.devices) && Clock::now() - first_points < limit)
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  if (sub.points.load() < static_cast<uint64_t>(w.devices)) {
    std::fprintf(stderr, "daemon_load: only %llu points arrived; daemon log in %s\n",
                 static_cast<unsigned long long>(sub.points.load()), (dir.path() / "daemon.log").c_str());
    std::fprintf(stderr, "%s\n", testsupport::ReadAll(dir.path() / "daemon.log").substr(0, 4000).c_str());
    return false;
  }
  const double startup = std::chrono::duration<double>(Clock::now() - first_points).count();
  std::this_thread::sleep_for(std::chrono::duration<double>(w.interval));
  // The absent units' first polls each wait out the 5 s time-out until they
  // are suspended (three in a row); the window measures the line after that.
  if (absent_unit > 0) std::this_thread::sleep_for(std::chrono::seconds(20));

  const Histogram h0 = ScrapeLateness(pprof);
  const uint64_t p0 = sub.points.load(), l0 = sub.logs.load();
  const Cpu c0 = ProcessCpu(daemon.pid);
  const long rss0 = StatusKb(daemon.pid, "VmRSS:");
  const auto t0 = Clock::now();
  std::atomic<bool> window_over{false};
  double floor = 0;
  std::thread alongside([&] { floor = benchload::PacedFloorAlongside(base_port, 100, sleep_ms, window_over); });
  std::this_thread::sleep_for(std::chrono::duration<double>(duration));
  const Cpu c1 = ProcessCpu(daemon.pid);
  const double cpu = c1.Total() - c0.Total(), user = c1.user - c0.user;
  const double wall = std::chrono::duration<double>(Clock::now() - t0).count();
  window_over = true;
  alongside.join();
  const Histogram h1 = ScrapeLateness(pprof);
  const uint64_t points = sub.points.load() - p0, logs = sub.logs.load() - l0;
  // Every point published by the end of the window must reach the subscriber:
  // counted from the start, with a second for those still on their way.
  std::this_thread::sleep_for(std::chrono::seconds(1));
  const double missing = std::max(0.0, h1.Count() - static_cast<double>(sub.points.load()));
  const long hwm = StatusKb(daemon.pid, "VmHWM:"), rss = StatusKb(daemon.pid, "VmRSS:"),
             threads = StatusKb(daemon.pid, "Threads:");

  kill(daemon.pid, SIGTERM);
  const bool exited = daemon.Wait(std::chrono::seconds(15));

  const Histogram d = Minus(h1, h0);
  const double published = d.Count();
  const double due = w.devices * wall / w.interval;
  const double on_time = AtMost(d, w.interval);
  const double per_poll = published > 0 ? cpu / published * 1e6 : 0;
  std::printf("  first points of every device after %.1f s\n", startup);
  std::printf("  polls on time: %.0f of %.0f due (%.2f%%); points published %.0f, received %llu; log messages %llu "
              "(%.2f per point)\n",
              on_time, due, due > 0 ? 100.0 * on_time / due : 0, published, static_cast<unsigned long long>(points),
              static_cast<unsigned long long>(logs), points ? static_cast<double>(logs) / static_cast<double>(points) : 0);
  std::printf("  points published since the start and not received: %.0f\n", missing);
  std::printf("  CPU per device-poll: %.1f us (%.1f%% of one core; %.0f%% in user space)\n", per_poll,
              100.0 * cpu / wall, cpu > 0 ? 100.0 * user / cpu : 0);
  std::printf("  tick-to-publish lateness: p50 %.1f ms, p99 %.1f ms\n", Quantile(d, 0.5) * 1e3,
              Quantile(d, 0.99) * 1e3);
  std::printf("  paced floor (3 requests, %d ms pause each, one blocking socket): %.1f us CPU alongside the daemon "
              "(%.1f us before it started)\n",
              sleep_ms, floor * 1e6, floor_before * 1e6);
  std::printf("  ratio to the floor: %.2f\n", floor > 0 ? per_poll / (floor * 1e6) : 0);
  std::printf("  peak RSS %.1f MB (%.1f MB when measuring began, %.1f MB at its end), threads %ld\n",
              static_cast<double>(hwm) / 1024.0, static_cast<double>(rss0) / 1024.0,
              static_cast<double>(rss) / 1024.0, threads);
  std::printf("  SIGTERM: %s\n", exited ? (WIFEXITED(daemon.status) && WEXITSTATUS(daemon.status) == 0
                                               ? "exit 0"
                                               : "exited with an error")
                                        : "still running after 15 s");
  std::fflush(stdout);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<Workload> all = {{"W1", 100, 10, 1}, {"W2", 2000, 200, 5}, {"W3", 10000, 1000, 10}};
  std::vector<Workload> chosen;
  Workload custom{"custom", 0, 0, 1};
  double duration = 60;
  int sleep_ms = 1, absent_unit = 0;
  std::string daemon_path = DAEMON_PATH;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    auto next = [&]() -> const char* { return i + 1 < argc ? argv[++i] : "0"; };
    if (a == "all") chosen = all;
    else if (a == "W1" || a == "W2" || a == "W3") chosen.push_back(all[static_cast<size_t>(a[1] - '1')]);
    else if (a == "--duration") duration = std::atof(next());
    else if (a == "--sleep") sleep_ms = std::atoi(next());
    else if (a == "--devices") custom.devices = std::atoi(next());
    else if (a == "--gateways") custom.gateways = std::atoi(next());
    else if (a == "--interval") custom.interval = std::atof(next());
    else if (a == "--daemon" && i + 1 < argc) daemon_path = next();
    else if (a == "--absent-unit") absent_unit = std::atoi(next());
    else {
      std::fprintf(stderr, "usage: daemon_load [W1|W2|W3|all] [--duration S] [--sleep MS] [--daemon PATH] [--absent-unit U]\n"
                           "       daemon_load --devices N --gateways G --interval S [--duration S]\n");
      return 2;
    }
  }
  if (custom.devices > 0 && custom.gateways > 0) chosen.push_back(custom);
  if (chosen.empty()) chosen = all;
  bool ok = true;
  for (const Workload& w : chosen) ok = Run(w, duration, sleep_ms, daemon_path, absent_unit) && ok;
  return ok ? 0 : 1;
}
