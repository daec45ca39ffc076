// The whole daemon publishing to Kafka: kafka-mock (librdkafka's mock brokers
// in a process of their own) as the cluster, the gateway simulator as the
// slave, the manager stand-in as the platform, and an independent librdkafka
// reader checking what arrived.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <librdkafka/rdkafkacpp.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/daemon.h"
#include "tests/support/faults_metrics.h"
#include "tests/support/process.h"
#include "tools/gateway_sim/simulator.h"
#include "tools/manager/manager.h"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using testsupport::Child;
using testsupport::ReadAll;
using testsupport::WaitFor;
using testsupport::Workdir;

// kafka-mock with the topic "data", stopped by PID.
class Cluster {
 public:
  explicit Cluster(const fs::path& dir) {
    fs::path addr = dir / "kafka.addr";
    proc_ = testsupport::ScopedProcess({MRT_KAFKA_MOCK_PATH, "--addr-file", addr.string(), "data"},
                                       (dir / "kafka-mock.log").string());
    WaitFor([&] { return fs::exists(addr); }, 10s);
    std::istringstream(ReadAll(addr)) >> bootstraps_;
  }
  const std::string& bootstraps() const { return bootstraps_; }
  pid_t pid() const { return proc_.pid(); }

 private:
  testsupport::ScopedProcess proc_;
  std::string bootstraps_;
};

// Reads topic "data" (one partition) from the beginning with a plain consumer.
class Reader {
 public:
  explicit Reader(const std::string& bootstraps) {
    std::string err;
    std::unique_ptr<RdKafka::Conf> conf(RdKafka::Conf::create(RdKafka::Conf::CONF_GLOBAL));
    conf->set("bootstrap.servers", bootstraps, err);
    conf->set("log_level", "3", err);
    consumer_.reset(RdKafka::Consumer::create(conf.get(), err));
    if (!consumer_) return;
    topic_.reset(RdKafka::Topic::create(consumer_.get(), "data", nullptr, err));
    if (topic_) consumer_->start(topic_.get(), 0, RdKafka::Topic::OFFSET_BEGINNING);
  }
  ~Reader() {
    if (topic_) consumer_->stop(topic_.get(), 0);
  }
  // The value of the first message with `key`, waiting at most `limit`.
  std::optional<std::string> Next(const std::string& key, std::chrono::milliseconds limit) {
    if (!topic_) return std::nullopt;
    auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
      std::unique_ptr<RdKafka::Message> m(consumer_->consume(topic_.get(), 0, 100));
      if (!m || m->err() != RdKafka::ERR_NO_ERROR) continue;
      if (m->key() && *m->key() == key) return std::string(static_cast<const char*>(m->payload()), m->len());
    }
    return std::nullopt;
  }

 private:
  std::unique_ptr<RdKafka::Consumer> consumer_;
  std::unique_ptr<RdKafka::Topic> topic_;
};

std::string Settings(uint16_t manager_port, const std::string& kafka) {
  return "serviceId: s1\nproject: p1\ndriver:\n  id: d1\n  name: modbus\n"
         "driverGrpc:\n  host: 127.0.0.1\n  port: " +
         std::to_string(manager_port) +
         "\n  waitTime: 500ms\n  health:\n    requestTime: 2s\n    retry: 0\nlog:\n  level: 4\n  format: json\n"
         "mq:\n  type: kafka\n  kafka:\n" +
         kafka;
}

TEST(DaemonKafka, PublishesPointsToTheDataTopicKeyedByDevice) {
  Workdir w("e2e-kafka");
  Cluster cluster(w.path());
  ASSERT_FALSE(cluster.bootstraps().empty()) << ReadAll(w.path() / "kafka-mock.log");
  sim::Simulator gateways;
  auto gw = gateways.AddGateway();
  ASSERT_TRUE(gw);
  gateways.Set(*gw, 1, sim::Table::Holding, 0, {1500, 0, 0x4148, 0x0000});  // 1500, 12.5

  manager::Options mo;
  mo.startConfig = testsupport::OneDeviceConfig(*gw);
  manager::Manager mgr(mo);
  auto mport = mgr.Start();
  ASSERT_TRUE(mport);
  std::ofstream(w.path() / "etc" / "config.yaml")
      << Settings(*mport, "    brokers:\n      - " + cluster.bootstraps() + "\n    clientID: e2e\n");

  Child daemon({MRT_DAEMON_PATH, "--config", (w.path() / "etc").string() + "/"}, w.path() / "daemon.log");
  ASSERT_GT(daemon.pid, 0);
  ASSERT_TRUE(mgr.WaitOpen(7, 20s)) << ReadAll(w.path() / "daemon.log");

  // A point of table t1, device dev1 of project p1: topic "data", key "p1/t1/dev1".
  Reader reader(cluster.bootstraps());
  auto point = reader.Next("p1/t1/dev1", 20s);
  ASSERT_TRUE(point) << ReadAll(w.path() / "daemon.log");
  EXPECT_NE(point->find(R"("fields":{"flow":12.5,"speed":1500})"), std::string::npos) << *point;
  // Polling goes on: a later value arrives too.
  gateways.Set(*gw, 1, sim::Table::Holding, 0, {1501});
  EXPECT_TRUE(WaitFor(
      [&] {
        auto p = reader.Next("p1/t1/dev1", 1s);
        return p && p->find(R"("speed":1501)") != std::string::npos;
      },
      15s));

  kill(daemon.pid, SIGTERM);
  ASSERT_TRUE(daemon.Wait(20s));
  ASSERT_TRUE(WIFEXITED(daemon.status));
  EXPECT_EQ(WEXITSTATUS(daemon.status), 0);
  EXPECT_NE(ReadAll(w.path() / "daemon.log").find("关闭kafka客户端"), std::string::npos);
}

// `devices` devices (units 1..) behind the gateway at `port`, polled every 0.1 s.
std::string ManyDevices(uint16_t port, int devices) {
  std::string list;
  for (int i = 1; i <= devices; ++i) {
    if (i > 1) list += ",";
    list += R"({"id":"dev)" + std::to_string(i) + R"(","device":{"settings":{"unit":)" + std::to_string(i) + "}}}";
  }
  return R"({"id":"i1","tables":[{"id":"t1","device":{"tags":[
      {"id":"speed","offset":0,"area":3,"dataType":"Int16BE"},
      {"id":"flow","offset":2,"area":3,"dataType":"FloatBE"}],
      "settings":{"ip":"127.0.0.1","port":)" +
         std::to_string(port) + R"(,"interval":0.1,"timeout":2}},"devices":[)" + list + "]}]}";
}

// A cluster, and `devices` devices behind one gateway that answers for every
// unit, configured by the manager.
struct ManyDevicePlant {
  ManyDevicePlant(const fs::path& dir, int devices) : cluster(dir), gw(gateways.AddGateway()), mgr(Options(gw, devices)) {
    if (!gw) return;
    gateways.SetAnySlave(*gw, true);
    gateways.Set(*gw, 0, sim::Table::Holding, 0, {1500, 0, 0x4148, 0x0000});
    mport = mgr.Start();
  }
  bool ok() const { return !cluster.bootstraps().empty() && gw && mport; }

  static manager::Options Options(const base::Result<uint16_t>& gw, int devices) {
    manager::Options mo;
    if (gw) mo.startConfig = ManyDevices(*gw, devices);
    return mo;
  }

  Cluster cluster;
  sim::Simulator gateways;
  base::Result<uint16_t> gw;
  manager::Manager mgr;
  base::Result<uint16_t> mport = base::Fail("not started");
};

// The cluster stops answering (its process frozen) or goes away while the
// publishing threads hold messages that wait for it: the stop still ends
// within its bound (15 s), the waits given up after the drain time.
TEST(DaemonKafka, SigtermWhileTheClusterIsUnreachableEndsWithinTheBound) {
  struct Case {
    const char* name;
    int signal;  // sent to the cluster's process
  } cases[] = {{"frozen", SIGSTOP}, {"gone", SIGKILL}};
  for (const auto& c : cases) {
    Workdir w("e2e-kafka");
    ManyDevicePlant plant(w.path(), 40);
    ASSERT_TRUE(plant.ok()) << ReadAll(w.path() / "kafka-mock.log");
    Cluster& cluster = plant.cluster;
    std::ofstream(w.path() / "etc" / "config.yaml", std::ios::trunc)
        << Settings(*plant.mport, "    brokers:\n      - " + cluster.bootstraps() + "\n");
    Child daemon({MRT_DAEMON_PATH, "--config", (w.path() / "etc").string() + "/"}, w.path() / "daemon.log");
    ASSERT_TRUE(plant.mgr.WaitOpen(7, 20s)) << ReadAll(w.path() / "daemon.log");
    {
      Reader reader(cluster.bootstraps());
      ASSERT_TRUE(reader.Next("p1/t1/dev1", 20s)) << ReadAll(w.path() / "daemon.log");
    }
    ASSERT_EQ(kill(cluster.pid(), c.signal), 0);
    std::this_thread::sleep_for(3s);  // some 2,400 messages wait for the cluster meanwhile
    ASSERT_TRUE(daemon.Running()) << c.name;

    const auto start = std::chrono::steady_clock::now();
    kill(daemon.pid, SIGTERM);
    const bool exited = daemon.Wait(30s);
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
    if (c.signal == SIGSTOP) kill(cluster.pid(), SIGCONT);
    ASSERT_TRUE(exited) << c.name << ": still running 30 s after SIGTERM";
    ASSERT_TRUE(WIFEXITED(daemon.status)) << c.name;
    EXPECT_EQ(WEXITSTATUS(daemon.status), 0) << c.name;
    EXPECT_LE(ms, 15s) << c.name;
    std::printf("FIGURES case=kafka_%s shutdown_ms=%lld\n", c.name, static_cast<long long>(ms.count()));
  }
}

// The cluster goes silent for longer than the daemon's queue holds: what the
// queue refuses is a failed publish, logged as such, and the last-success
// figure stands still until the cluster is back.
TEST(DaemonKafka, AnOutageLongerThanTheQueueIsReportedAsFailedPublishes) {
  Workdir w("e2e-kafka");
  ManyDevicePlant plant(w.path(), 20);
  ASSERT_TRUE(plant.ok()) << ReadAll(w.path() / "kafka-mock.log");
  Cluster& cluster = plant.cluster;
  auto& mgr = plant.mgr;
  const auto& mport = plant.mport;
  const uint16_t pprof = testsupport::FreeLoopbackPort();
  // 200 polls a second against a queue of 100 messages.
  std::ofstream(w.path() / "etc" / "config.yaml", std::ios::trunc)
      << Settings(*mport, "    brokers:\n      - " + cluster.bootstraps() + "\n  queueCapacity: 100\n") +
             "pprof:\n  enable: true\n  port: \"" + std::to_string(pprof) + "\"\n";
  const fs::path log = w.path() / "daemon.log";
  Child daemon({MRT_DAEMON_PATH, "--config", (w.path() / "etc").string() + "/"}, log);
  ASSERT_TRUE(mgr.WaitOpen(7, 20s)) << ReadAll(log);
  Reader reader(cluster.bootstraps());
  ASSERT_TRUE(reader.Next("p1/t1/dev1", 20s)) << ReadAll(log);
  const std::string lastSuccess = "modbus_rtutcp_device_last_success_timestamp_seconds" +
                                  testsupport::Labels({{"table", "t1"}, {"device", "dev1"}});
  auto last = [&] { return testsupport::ScrapeMetrics(pprof).Value(lastSuccess, -1); };
  ASSERT_GT(last(), 0);

  ASSERT_EQ(kill(cluster.pid(), SIGSTOP), 0);
  // librdkafka takes what it can before its own limits; then the queue fills.
  std::this_thread::sleep_for(4s);
  const double frozenAt = last();
  std::this_thread::sleep_for(3s);
  const double stillAt = last();
  const std::string during = ReadAll(log);
  kill(cluster.pid(), SIGCONT);
  EXPECT_EQ(stillAt, frozenAt) << "points counted as a success while nothing reached the cluster";
  EXPECT_NE(during.find("存数据点失败"), std::string::npos) << during.substr(0, 4000);
  // Once the cluster answers again, so does the figure.
  EXPECT_TRUE(WaitFor([&] { return last() > stillAt; }, 60s)) << ReadAll(log).substr(0, 4000);

  kill(daemon.pid, SIGTERM);
  ASSERT_TRUE(daemon.Wait(30s));
  ASSERT_TRUE(WIFEXITED(daemon.status));
  EXPECT_EQ(WEXITSTATUS(daemon.status), 0);
}

TEST(DaemonKafka, UnusableKafkaSettingsEndWithStatusTwo) {
  Workdir w("e2e-kafka");
  Cluster cluster(w.path());
  ASSERT_FALSE(cluster.bootstraps().empty());
  std::string nobody = "127.0.0.1:" + std::to_string(testsupport::FreeLoopbackPort());
  struct Case {
    std::string kafka;
    std::string text;
  } cases[] = {
      {"    brokers:\n      - " + cluster.bootstraps() + "\n    version: abc\n", "解析kafka的version错误:"},
      {"    brokers:\n      - " + nobody + "\n", "创建kafka客户端错误:"},
  };
  for (const auto& c : cases) {
    std::ofstream(w.path() / "etc" / "config.yaml", std::ios::trunc) << Settings(1, c.kafka);
    fs::path log = w.path() / "refusal.log";
    fs::remove(log);
    Child daemon({MRT_DAEMON_PATH, "--config", (w.path() / "etc").string() + "/"}, log);
    ASSERT_TRUE(daemon.Wait(60s)) << c.text;
    ASSERT_TRUE(WIFEXITED(daemon.status));
    EXPECT_EQ(WEXITSTATUS(daemon.status), 2) << c.text;
    std::string out = ReadAll(log);
    EXPECT_NE(out.find("初始化消息队列错误,"), std::string::npos) << out;
    EXPECT_NE(out.find(c.text), std::string::npos) << out;
  }
}

}  // namespace
