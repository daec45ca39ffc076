// daemon_load: the whole daemon as a process, configured by the manager
// stand-in, polling the gateway simulator (its own process) and publishing to a
// private mosquitto that an independent subscriber (paho) reads; with --mq
// kafka to librdkafka's mock cluster (kafka-mock, its own process, answering
// --rtt milliseconds late), read after the run by a plain librdkafka consumer;
// with --mq rabbit to a private RabbitMQ node read by pika.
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
//   daemon_load [W1|W2|W3|all] [--mq mqtt|kafka|rabbit] [--rtt MS] [--brokers N] [--partitions DATA,LOGS]
//               [--duration SECONDS] [--sleep MS] [--daemon PATH] [--absent-unit U] [--outbox]
//   daemon_load --devices N --gateways G --interval SECONDS [--duration SECONDS]
//
// After the window polling stops (an empty configuration) and publishing
// settles; then every message the daemon counted as published (points and
// driver logs) is looked for at the independent reader.
//
// --outbox turns the daemon's outbox on (a directory in the run's work
// directory): with the broker up it only looks whether it holds anything.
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

#include <librdkafka/rdkafkacpp.h>
#include <mqtt/async_client.h>

#include "bench/load_support.h"
#include "tests/support/daemon.h"
#include "tests/support/process.h"
#include "tests/support/rabbit_server.h"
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

// ---- the publisher's counters from /metrics ----

struct Published {
  double published = 0, failed = 0, dropped = 0, queued = 0;
};

double SumFamily(const std::string& body, const std::string& family) {
  double sum = 0;
  std::istringstream in(body);
  for (std::string line; std::getline(in, line);) {
    if (line.compare(0, family.size(), family) != 0) continue;
    if (line.size() > family.size() && line[family.size()] != '{' && line[family.size()] != ' ') continue;
    auto space = line.rfind(' ');
    if (space != std::string::npos) sum += std::atof(line.c_str() + space + 1);
  }
  return sum;
}

Published ScrapePublished(uint16_t port) {
  Published p;
  auto [status, body] = testsupport::HttpGet(port, "/metrics");
  if (status != 200) return p;
  p.published = SumFamily(body, "modbus_rtutcp_publishes_total");
  p.failed = SumFamily(body, "modbus_rtutcp_publish_failures_total");
  p.dropped = SumFamily(body, "modbus_rtutcp_publish_dropped_total");
  p.queued = SumFamily(body, "modbus_rtutcp_publish_queue_length");
  return p;
}

// ---- the brokers and their independent readers ----

// What the reader got: data points and other messages (driver logs), and,
// where the reader can tell, the points' ages.
struct Delivered {
  uint64_t points = 0, logs = 0;
  std::string ages;  // a text for the report, empty when not measured
  // Kafka: messages the cluster appended (its offsets) and still keeps, and
  // points read after a later one of the same device.
  uint64_t appended = 0, retained = 0, outOfOrder = 0;
};

class BrokerSide {
 public:
  virtual ~BrokerSide() = default;
  virtual bool Start(const fs::path& dir) = 0;
  // The daemon's "mq:" settings section.
  virtual std::string Settings() const = 0;
  // Everything delivered, once publishing has settled.
  virtual Delivered Collect(const fs::path& dir) = 0;
};

class MqttSide final : public BrokerSide {
 public:
  bool Start(const fs::path& dir) override {
    broker_ = std::make_unique<testsupport::MosquittoBroker>(dir);
    if (!broker_->ready()) {
      std::fprintf(stderr, "daemon_load: mosquitto did not come up\n");
      return false;
    }
    if (!sub_.Start(broker_->port())) {
      std::fprintf(stderr, "daemon_load: the subscriber could not connect\n");
      return false;
    }
    return true;
  }
  std::string Settings() const override {
    return "mq:\n  type: mqtt\n  mqtt:\n    host: 127.0.0.1\n    port: " + std::to_string(broker_->port()) +
           "\n    username: e2e\n    password: secret\n";
  }
  Delivered Collect(const fs::path&) override { return {sub_.points.load(), sub_.logs.load(), ""}; }

 private:
  std::unique_ptr<testsupport::MosquittoBroker> broker_;
  Subscriber sub_;
};

class KafkaSide final : public BrokerSide {
 public:
  KafkaSide(int rtt_ms, int data_partitions, int log_partitions, int brokers)
      : rtt_(rtt_ms), brokers_(brokers), kDataPartitions(data_partitions), kLogPartitions(log_partitions) {}
  bool Start(const fs::path& dir) override {
    const fs::path addr = dir / "kafka.addr";
    std::vector<std::string> argv = {KAFKA_MOCK_PATH, "--addr-file", addr.string()};
    if (rtt_ > 0) argv.insert(argv.end(), {"--rtt", std::to_string(rtt_)});
    argv.insert(argv.end(), {"--brokers", std::to_string(brokers_)});
    // The mock keeps only the newest 10,000 or so messages of a partition:
    // the reader sees a whole run only with enough partitions (--partitions).
    argv.insert(argv.end(), {"data:" + std::to_string(kDataPartitions), "logs:" + std::to_string(kLogPartitions)});
    mock_ = testsupport::ScopedProcess(argv, (dir / "kafka-mock.log").string());
    for (int i = 0; i < 100 && !fs::exists(addr); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    std::istringstream(testsupport::ReadAll(addr)) >> bootstraps_;
    if (bootstraps_.empty()) std::fprintf(stderr, "daemon_load: kafka-mock did not come up\n");
    return !bootstraps_.empty();
  }
  std::string Settings() const override {
    return "mq:\n  type: kafka\n  kafka:\n    brokers:\n      - " + bootstraps_ + "\n";
  }
  // The log is read after the run: a reader alongside would slow the mock
  // cluster down (it walks a partition's log from its start on every fetch).
  Delivered Collect(const fs::path&) override {
    Delivered d;
    std::vector<double> ages;
    std::map<std::string, long long> lastSampled;  // by key
    for (const char* topic : {"data", "logs"}) {
      const int partitions = std::string_view(topic) == "data" ? kDataPartitions : kLogPartitions;
      std::string err;
      std::unique_ptr<RdKafka::Conf> conf(RdKafka::Conf::create(RdKafka::Conf::CONF_GLOBAL));
      conf->set("bootstrap.servers", bootstraps_, err);
      conf->set("log_level", "3", err);
      std::unique_ptr<RdKafka::Consumer> c(RdKafka::Consumer::create(conf.get(), err));
      if (!c) continue;
      std::unique_ptr<RdKafka::Topic> t(RdKafka::Topic::create(c.get(), topic, nullptr, err));
      std::unique_ptr<RdKafka::Queue> q(RdKafka::Queue::create(c.get()));
      // Each partition is read up to the end its log has now (the daemon has
      // stopped publishing).
      int64_t left = 0, appended = 0;
      for (int p = 0; p < partitions; ++p) {
        int64_t low = 0, high = 0;
        if (c->query_watermark_offsets(topic, p, &low, &high, 10000) == RdKafka::ERR_NO_ERROR) {
          left += high - low;
          appended += high;
        }
        c->start(t.get(), p, RdKafka::Topic::OFFSET_BEGINNING, q.get());
      }
      d.appended += static_cast<uint64_t>(appended);
      d.retained += static_cast<uint64_t>(left);
      auto quiet = Clock::now();
      while (left > 0 && Clock::now() - quiet < std::chrono::seconds(30)) {
        std::unique_ptr<RdKafka::Message> m(c->consume(q.get(), 200));
        if (!m || m->err() != RdKafka::ERR_NO_ERROR) continue;
        quiet = Clock::now();
        --left;
        if (std::string_view(topic) == "logs") {
          ++d.logs;
          continue;
        }
        ++d.points;
        // How long the point waited in the daemon before it was handed to
        // librdkafka: the message's own time (set at produce) minus the
        // point's sampling time. And a device's points must come in the
        // order they were sampled.
        std::string_view v(static_cast<const char*>(m->payload()), m->len());
        auto at = v.rfind("\"time\":");
        if (at == std::string_view::npos) continue;
        const long long sampled = std::atoll(v.data() + at + 7);
        if (m->timestamp().type == RdKafka::MessageTimestamp::MSG_TIMESTAMP_CREATE_TIME)
          ages.push_back(static_cast<double>(m->timestamp().timestamp - sampled));
        long long& last = lastSampled[m->key() ? *m->key() : std::string()];
        if (sampled < last) ++d.outOfOrder;
        last = sampled;
      }
      for (int p = 0; p < partitions; ++p) c->stop(t.get(), p);
    }
    if (!ages.empty()) {
      std::sort(ages.begin(), ages.end());
      char buf[160];
      std::snprintf(buf, sizeof buf, "from sampling to produce: p50 %.0f ms, p99 %.0f ms, max %.0f ms",
                    ages[ages.size() / 2], ages[std::min(ages.size() - 1, ages.size() * 99 / 100)], ages.back());
      d.ages = buf;
    }
    return d;
  }

 private:
  int rtt_;
  int brokers_;
  int kDataPartitions, kLogPartitions;
  testsupport::ScopedProcess mock_;
  std::string bootstraps_;
};

class RabbitSide final : public BrokerSide {
 public:
  bool Start(const fs::path& dir) override {
    if (!node_.Start() || !node_.AddUser("e2e", "secret")) {
      std::fprintf(stderr, "daemon_load: RabbitMQ did not come up: %s\n", node_.Log().c_str());
      return false;
    }
    out_ = (dir / "pika.out").string();
    reader_ = testsupport::ScopedProcess(
        {"/usr/bin/python3", std::string(TEST_SUPPORT_DIR) + "/pika_consume.py", "count", "--port",
         std::to_string(node_.Port()), "--user", "e2e", "--password", "secret", "--exchange", "ex.load", "--queue",
         "q.load", "--key", "#", "--timeout", "3600", "--idle", "10"},
        out_);
    for (int i = 0; i < 300; ++i) {
      if (testsupport::ReadAll(out_).find("\"ready\": true") != std::string::npos) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    std::fprintf(stderr, "daemon_load: the pika reader did not start: %s\n", testsupport::ReadAll(out_).c_str());
    return false;
  }
  std::string Settings() const override {
    return "mq:\n  type: rabbit\n  rabbit:\n    host: 127.0.0.1\n    port: " + std::to_string(node_.Port()) +
           "\n    username: e2e\n    password: secret\n    exchange: ex.load\n";
  }
  // The reader ends 10 s after the last message and prints its counts.
  Delivered Collect(const fs::path&) override {
    Delivered d;
    for (int i = 0; i < 1200 && reader_.running(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    std::string all = testsupport::ReadAll(out_);
    auto at = all.rfind("{\"counts\"");
    if (at == std::string::npos) return d;
    std::string last = all.substr(at);
    auto number = [&](const std::string& key) {
      auto k = last.find("\"" + key + "\": ");
      return k == std::string::npos ? 0.0 : std::atof(last.c_str() + k + key.size() + 4);
    };
    d.points = static_cast<uint64_t>(number("data"));
    d.logs = static_cast<uint64_t>(number("logs"));
    char buf[160];
    std::snprintf(buf, sizeof buf, "from sampling to the reader: p50 %.0f ms, p99 %.0f ms, max %.0f ms",
                  number("age_p50_ms"), number("age_p99_ms"), number("age_max_ms"));
    d.ages = buf;
    return d;
  }

 private:
  testsupport::RabbitServer node_;
  std::string out_;
  testsupport::ScopedProcess reader_;
};

std::unique_ptr<BrokerSide> MakeSide(const std::string& kind, int rtt_ms, int data_partitions, int log_partitions,
                                     int brokers) {
  if (kind == "kafka") return std::make_unique<KafkaSide>(rtt_ms, data_partitions, log_partitions, brokers);
  if (kind == "rabbit") return std::make_unique<RabbitSide>();
  return std::make_unique<MqttSide>();
}

std::string Settings(uint16_t manager_port, uint16_t pprof_port, const std::string& mq) {
  return "pprof:\n  enable: true\n  port: \"" + std::to_string(pprof_port) +
         "\"\nserviceId: bench\nproject: p1\ndriver:\n  id: d1\n  name: modbus\n"
         "driverGrpc:\n  host: 127.0.0.1\n  port: " +
         std::to_string(manager_port) + "\nlog:\n  level: 4\n  format: json\n" + mq;
}

struct Options {
  double duration = 60;
  int sleep_ms = 1;
  std::string daemon_path = DAEMON_PATH;
  std::string mq = "mqtt";
  int rtt_ms = 0;  // kafka only
  int data_partitions = 8, log_partitions = 32;  // kafka only
  int brokers = 1;                                // kafka only
  int absent_unit = 0;  // one more device per gateway on this unit, which never answers
  bool outbox = false;
};

bool Run(const Workload& w, const Options& o) {
  const double duration = o.duration;
  const int sleep_ms = o.sleep_ms;
  const std::string kafka =
      o.mq != "kafka" ? std::string()
                      : " (" + std::to_string(o.rtt_ms) + " ms round trip, " + std::to_string(o.brokers) +
                            (o.brokers == 1 ? " broker" : " brokers") + ", topics data and logs of " +
                            std::to_string(o.data_partitions) + " and " + std::to_string(o.log_partitions) +
                            " partitions)";
  const int absent_unit = o.absent_unit;
  const std::string absent =
      absent_unit ? ", plus one absent unit (" + std::to_string(absent_unit) + ") per gateway" : std::string();
  std::printf("== %s: %d devices behind %d gateways, interval %g s, %g s measured, %d ms pause, %s%s%s%s\n",
              w.name.c_str(), w.devices, w.gateways, w.interval, duration, sleep_ms, o.mq.c_str(), kafka.c_str(),
              absent.c_str(), o.outbox ? ", outbox on" : "");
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

  auto side = MakeSide(o.mq, o.rtt_ms, o.data_partitions, o.log_partitions, o.brokers);
  if (!side->Start(dir.path())) return false;
  manager::Options mo;
  mo.startConfig = benchload::PlantConfig(w.devices, w.gateways, base_port, w.interval, sleep_ms, absent_unit);
  manager::Manager mgr(mo);
  auto mport = mgr.Start();
  if (!mport) {
    std::fprintf(stderr, "daemon_load: manager stand-in: %s\n", mport.error().c_str());
    return false;
  }
  const uint16_t pprof = testsupport::FreeLoopbackPort();
  std::string mqSettings = side->Settings();
  if (o.outbox) mqSettings.replace(0, 4, "mq:\n  outbox:\n    dir: " + (dir.path() / "outbox").string() + "\n");
  std::ofstream(dir.path() / "etc" / "config.yaml") << Settings(*mport, pprof, mqSettings);
  testsupport::Child daemon({o.daemon_path, "--config", (dir.path() / "etc").string()}, dir.path() / "daemon.log");

  // Every device polled once (points published, by the daemon's own count),
  // then one more period to settle.
  const auto first_points = Clock::now();
  const auto limit = std::chrono::duration<double>(w.interval * 3 + 60);
  auto published_points = [&] { return static_cast<uint64_t>(ScrapeLateness(pprof).Count()); };
  while (published_points() < static_cast<uint64_t>(w.devices) && Clock::now() - first_points < limit)
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  if (published_points() < static_cast<uint64_t>(w.devices)) {
    std::fprintf(stderr, "daemon_load: only %llu points were published; daemon log in %s\n",
                 static_cast<unsigned long long>(published_points()), (dir.path() / "daemon.log").c_str());
    std::fprintf(stderr, "%s\n", testsupport::ReadAll(dir.path() / "daemon.log").substr(0, 4000).c_str());
    return false;
  }
  const double startup = std::chrono::duration<double>(Clock::now() - first_points).count();
  std::this_thread::sleep_for(std::chrono::duration<double>(w.interval));
  // The absent units' first polls each wait out the 5 s time-out until they
  // are suspended (three in a row); the window measures the line after that.
  if (absent_unit > 0) std::this_thread::sleep_for(std::chrono::seconds(20));

  const Histogram h0 = ScrapeLateness(pprof);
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
  const Published at_end = ScrapePublished(pprof);
  const long hwm = StatusKb(daemon.pid, "VmHWM:"), rss = StatusKb(daemon.pid, "VmRSS:"),
             threads = StatusKb(daemon.pid, "Threads:");

  // Polling stops; publishing settles (nothing queued, the counters still for
  // two seconds); then the reader's counts are compared with the daemon's.
  mgr.SetStartConfig(R"({"id":"bench","tables":[]})");
  (void)mgr.Send(manager::StreamKind::Start, {"", "", {}, "", R"({"id":"bench","tables":[]})", "", ""});
  Published settled = ScrapePublished(pprof);
  const auto settle_start = Clock::now();
  for (int still = 0; still < 4 && Clock::now() - settle_start < std::chrono::seconds(120);) {
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    Published now = ScrapePublished(pprof);
    const bool same = now.published == settled.published && now.failed == settled.failed &&
                      now.dropped == settled.dropped && now.queued == 0;
    still = same ? still + 1 : 0;
    settled = now;
  }
  const double settle_s = std::chrono::duration<double>(Clock::now() - settle_start).count();
  const Delivered got = side->Collect(dir.path());

  kill(daemon.pid, SIGTERM);
  const auto term = Clock::now();
  const bool exited = daemon.Wait(std::chrono::seconds(20));
  const double stop_s = std::chrono::duration<double>(Clock::now() - term).count();

  const Histogram d = Minus(h1, h0);
  const double published = d.Count();
  const double due = w.devices * wall / w.interval;
  const double on_time = AtMost(d, w.interval);
  const double per_poll = published > 0 ? cpu / published * 1e6 : 0;
  const double delivered = static_cast<double>(got.points + got.logs);
  std::printf("  first points of every device after %.1f s\n", startup);
  std::printf("  polls on time: %.0f of %.0f due (%.2f%%); points published in the window %.0f\n", on_time, due,
              due > 0 ? 100.0 * on_time / due : 0, published);
  std::printf("  at the window's end: %.0f messages published, %.0f failed, %.0f dropped, %.0f queued\n",
              at_end.published, at_end.failed, at_end.dropped, at_end.queued);
  std::printf("  settled after %.1f s: %.0f published, %.0f failed, %.0f dropped; the reader got %llu points and "
              "%llu other messages, %.2f%% of those published\n",
              settle_s, settled.published, settled.failed, settled.dropped,
              static_cast<unsigned long long>(got.points), static_cast<unsigned long long>(got.logs),
              settled.published > 0 ? 100.0 * delivered / settled.published : 0);
  if (got.appended > 0)
    std::printf("  the cluster appended %llu messages (its offsets, %.2f%% of those published) and still kept %llu "
                "of them for the reader; points out of their device's order: %llu\n",
                static_cast<unsigned long long>(got.appended),
                settled.published > 0 ? 100.0 * static_cast<double>(got.appended) / settled.published : 0,
                static_cast<unsigned long long>(got.retained), static_cast<unsigned long long>(got.outOfOrder));
  if (!got.ages.empty()) std::printf("  point ages at the reader, %s\n", got.ages.c_str());
  std::printf("  CPU per device-poll: %.1f us (%.1f%% of one core; %.0f%% in user space)\n", per_poll,
              100.0 * cpu / wall, cpu > 0 ? 100.0 * user / cpu : 0);
  std::printf("  tick-to-publish lateness (to the broker client's success%s): p50 %.1f ms, p99 %.1f ms\n",
              o.mq == "kafka" ? ": the broker's acknowledgement" : "", Quantile(d, 0.5) * 1e3, Quantile(d, 0.99) * 1e3);
  std::printf("  paced floor (3 requests, %d ms pause each, one blocking socket): %.1f us CPU alongside the daemon "
              "(%.1f us before it started)\n",
              sleep_ms, floor * 1e6, floor_before * 1e6);
  std::printf("  ratio to the floor: %.2f\n", floor > 0 ? per_poll / (floor * 1e6) : 0);
  std::printf("  peak RSS %.1f MB (%.1f MB when measuring began, %.1f MB at its end), threads %ld\n",
              static_cast<double>(hwm) / 1024.0, static_cast<double>(rss0) / 1024.0,
              static_cast<double>(rss) / 1024.0, threads);
  std::printf("  SIGTERM: %s after %.1f s\n",
              exited ? (WIFEXITED(daemon.status) && WEXITSTATUS(daemon.status) == 0 ? "exit 0" : "exited with an error")
                     : "still running",
              stop_s);
  std::fflush(stdout);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<Workload> all = {{"W1", 100, 10, 1}, {"W2", 2000, 200, 5}, {"W3", 10000, 1000, 10}};
  std::vector<Workload> chosen;
  Workload custom{"custom", 0, 0, 1};
  Options o;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    auto next = [&]() -> const char* { return i + 1 < argc ? argv[++i] : "0"; };
    if (a == "all") chosen = all;
    else if (a == "W1" || a == "W2" || a == "W3") chosen.push_back(all[static_cast<size_t>(a[1] - '1')]);
    else if (a == "--duration") o.duration = std::atof(next());
    else if (a == "--sleep") o.sleep_ms = std::atoi(next());
    else if (a == "--mq" && i + 1 < argc) o.mq = next();
    else if (a == "--rtt") o.rtt_ms = std::atoi(next());
    else if (a == "--brokers") o.brokers = std::max(1, std::atoi(next()));
    else if (a == "--partitions" && i + 1 < argc) {
      const char* v = next();
      o.data_partitions = std::max(1, std::atoi(v));
      const char* comma = std::strchr(v, ',');
      o.log_partitions = comma ? std::max(1, std::atoi(comma + 1)) : o.data_partitions;
    }
    else if (a == "--devices") custom.devices = std::atoi(next());
    else if (a == "--gateways") custom.gateways = std::atoi(next());
    else if (a == "--interval") custom.interval = std::atof(next());
    else if (a == "--daemon" && i + 1 < argc) o.daemon_path = next();
    else if (a == "--absent-unit") o.absent_unit = std::atoi(next());
    else if (a == "--outbox") o.outbox = true;
    else {
      std::fprintf(stderr,
                   "usage: daemon_load [W1|W2|W3|all] [--mq mqtt|kafka|rabbit] [--rtt MS] [--brokers N]"
                   " [--partitions DATA,LOGS]"
                   " [--duration S] [--sleep MS] [--daemon PATH] [--absent-unit U] [--outbox]\n"
                   "       daemon_load --devices N --gateways G --interval S [--duration S]\n");
      return 2;
    }
  }
  if (o.mq != "mqtt" && o.mq != "kafka" && o.mq != "rabbit") {
    std::fprintf(stderr, "daemon_load: --mq takes mqtt, kafka or rabbit\n");
    return 2;
  }
  if (custom.devices > 0 && custom.gateways > 0) chosen.push_back(custom);
  if (chosen.empty()) chosen = all;
  bool ok = true;
  for (const Workload& w : chosen) ok = Run(w, o) && ok;
  return ok ? 0 : 1;
}
