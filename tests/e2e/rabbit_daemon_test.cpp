// The whole daemon publishing to RabbitMQ: a private rabbitmq-server, the
// gateway simulator, the manager stand-in and an independent AMQP consumer
// (python3-pika). The broker is restarted under the running daemon.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/daemon.h"
#include "tests/support/process.h"
#include "tests/support/rabbit_server.h"
#include "tools/gateway_sim/simulator.h"
#include "tools/manager/manager.h"

namespace {

using namespace std::chrono_literals;
using nlohmann::json;
namespace fs = std::filesystem;
using testsupport::Child;
using testsupport::ReadAll;
using testsupport::WaitFor;

// The broker user is created by AddUser with this user and password. The consumer and the daemon's
// settings both log in with the same pair.
const char* kUser = "e2e";
const char* kPass = "p@ss:w/rd";  // breaks any amqp:// URL
const char* kExchange = "ex.daemon";

// An independent consumer: its own queue on the exchange, bound with "data.#".
class Consumer {
 public:
  // Runs pika_consume.py as a scoped child process, with its output going to out. The script binds
  // to kExchange with key "data.#" and is given a timeout of 120.
  Consumer(const testsupport::RabbitServer& node, const fs::path& out) : out_(out) {
    proc_ = testsupport::ScopedProcess(
        {"/usr/bin/python3", std::string(MRT_TEST_SUPPORT_DIR) + "/pika_consume.py", "consume", "--port",
         std::to_string(node.Port()), "--user", kUser, "--password", kPass, "--exchange", kExchange, "--key",
         "data.#", "--timeout", "120"},
        out.string());
  }
  // Polls the output file for up to 30 seconds until the consumer reports its queue is ready.
  // Points published to the exchange before the binding exists would not reach this queue.
  bool Ready() {
    return WaitFor([&] { return ReadAll(out_).find("\"ready\": true") != std::string::npos; }, 30s);
  }
  // Each output line is parsed without exceptions. Lines that are not JSON, and objects without
  // routing_key such as the ready line, are skipped, so only delivered messages remain.
  std::vector<json> Messages() {
    std::vector<json> out;
    std::istringstream in(ReadAll(out_));
    std::string line;
    while (std::getline(in, line)) {
      json j = json::parse(line, nullptr, false);
      if (j.is_object() && j.contains("routing_key")) out.push_back(j);
    }
    return out;
  }
  std::string Output() { return ReadAll(out_); }

 private:
  fs::path out_;
  testsupport::ScopedProcess proc_;
};

// The password is quoted in the YAML so its '@', ':' and '/' stay part of one scalar string.
std::string Settings(uint16_t managerPort, uint16_t rabbitPort) {
  return "serviceId: s1\nproject: p1\ndriver:\n  id: d1\n  name: modbus\n"
         "driverGrpc:\n  host: 127.0.0.1\n  port: " +
         std::to_string(managerPort) +
         "\n  waitTime: 500ms\n  health:\n    requestTime: 2s\n    retry: 0\nlog:\n  level: 5\n  format: json\n"
         "mq:\n  type: rabbit\n  rabbit:\n    host: 127.0.0.1\n    port: " +
         std::to_string(rabbitPort) + "\n    username: " + kUser + "\n    password: \"" + kPass +
         "\"\n    exchange: " + kExchange + "\n";
}

TEST(RabbitDaemon, PublishesPointsAndRidesOutABrokerRestart) {
  // The per-process directory keeps parallel runs apart. It is removed only if the test reaches
  // its end.
  fs::path dir = fs::temp_directory_path() / ("e2e-rabbit-" + std::to_string(getpid()));
  fs::create_directories(dir / "etc");
  testsupport::RabbitServer node;
  ASSERT_TRUE(node.Start()) << node.Log();
  ASSERT_TRUE(node.AddUser(kUser, kPass)) << node.Log();

  sim::Simulator gateways;
  auto gw = gateways.AddGateway();
  ASSERT_TRUE(gw);
  gateways.Set(*gw, 1, sim::Table::Holding, 0, {1500, 0, 0x4148, 0x0000});  // 1500, 12.5
  manager::Options mo;
  mo.startConfig = testsupport::OneDeviceConfig(*gw);
  manager::Manager mgr(mo);
  auto mport = mgr.Start();
  ASSERT_TRUE(mport);
  std::ofstream(dir / "etc" / "config.yaml") << Settings(*mport, node.Port());

  // The first consumer is made ready before the daemon starts, so the very first point is already
  // routed to its queue.
  Consumer first(node, dir / "first.out");
  ASSERT_TRUE(first.Ready()) << first.Output();
  Child daemon({MRT_DAEMON_PATH, "--config", (dir / "etc").string() + "/"}, dir / "daemon.log");
  ASSERT_GT(daemon.pid, 0);

  // A point arrives under data.<project>.<table>.<device> as plain text.
  ASSERT_TRUE(WaitFor([&] { return !first.Messages().empty(); }, 30s))
      << first.Output() << ReadAll(dir / "daemon.log");
  json m = first.Messages()[0];
  EXPECT_EQ(m["routing_key"], "data.p1.t1.dev1");
  EXPECT_NE(m["body"].get<std::string>().find(R"("fields":{"flow":12.5,"speed":1500})"), std::string::npos) << m;
  EXPECT_EQ(m["content_type"], "text/plain");
  // The message is published with text/plain as the content type and delivery mode 1.
  EXPECT_EQ(m["delivery_mode"], 1);

  // The broker goes away: polling goes on all the while.
  ASSERT_TRUE(node.Stop());
  gateways.ClearRequests(*gw);
  ASSERT_TRUE(WaitFor([&] { return gateways.Requests(*gw).size() >= 5; }, 10s));
  EXPECT_TRUE(daemon.Running());

  // Back again: publishes resume without a restart of the daemon.
  ASSERT_TRUE(node.Start()) << node.Log();
  // A new consumer with its own output file binds a queue on the restarted node. Only deliveries
  // made after the restart are counted for it.
  Consumer second(node, dir / "second.out");
  ASSERT_TRUE(second.Ready()) << second.Output();
  ASSERT_TRUE(WaitFor([&] { return !second.Messages().empty(); }, 30s))
      << second.Output() << ReadAll(dir / "daemon.log");
  EXPECT_EQ(second.Messages()[0]["routing_key"], "data.p1.t1.dev1");
  // Requests are cleared once more, to check that polling is still going after publishing has
  // resumed.
  gateways.ClearRequests(*gw);
  EXPECT_TRUE(WaitFor([&] { return !gateways.Requests(*gw).empty(); }, 5s));
  std::string log = ReadAll(dir / "daemon.log");
  // The daemon log must contain both its broker-disconnected message and its reconnected message.
  EXPECT_NE(log.find("RabbitMQ 连接断开"), std::string::npos);
  EXPECT_NE(log.find("RabbitMQ 已重新连接"), std::string::npos);

  kill(daemon.pid, SIGTERM);
  ASSERT_TRUE(daemon.Wait(15s));
  ASSERT_TRUE(WIFEXITED(daemon.status));
  EXPECT_EQ(WEXITSTATUS(daemon.status), 0);
  fs::remove_all(dir);
}

}  // namespace
