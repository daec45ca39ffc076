// The whole daemon as a process publishing over TLS to mosquitto, and its
// start-up refused for a certificate it must not trust.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>

#include "tests/support/daemon.h"
#include "tests/support/process.h"
#include "tests/support/tls_peers.h"
#include "tools/gateway_sim/simulator.h"
#include "tools/manager/manager.h"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using testsupport::Child;
using testsupport::ReadAll;
using testsupport::WaitFor;
using testsupport::Workdir;

// An empty cert means no client certificate or key is written into the settings.
struct TlsFiles {
  std::string ca, cert, key;
};

// The broker host is "localhost" here, while the other peers use 127.0.0.1. The tls block is
// appended beneath the mqtt section.
std::string Settings(uint16_t managerPort, uint16_t mqttPort, const TlsFiles& f) {
  std::string tls = "    tls:\n      enable: true\n      caFile: " + f.ca + "\n";
  if (!f.cert.empty()) tls += "      certFile: " + f.cert + "\n      keyFile: " + f.key + "\n";
  return "serviceId: s1\nproject: p1\ndriver:\n  id: d1\n  name: modbus\ndriverGrpc:\n  host: 127.0.0.1\n  port: " +
         std::to_string(managerPort) +
         "\n  waitTime: 500ms\n  health:\n    requestTime: 2s\n    retry: 0\nlog:\n  level: 5\n  format: json\n"
         "mq:\n  type: mqtt\n  mqtt:\n    host: localhost\n    port: " +
         std::to_string(mqttPort) + "\n" + tls;
}

// The daemon publishes on the mutual-TLS port with a client certificate. A plain-listener
// subscriber on the same broker checks what arrived.
TEST(TlsDaemon, PublishesOverMutualTls) {
  Workdir w;
  testsupport::TestPki pki(w.path() / "pki");
  ASSERT_TRUE(pki.ok()) << pki.Log();
  testsupport::TlsMosquitto broker(w.path(), pki);
  ASSERT_TRUE(broker.ready());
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
      << Settings(*mport, broker.mutualPort(), {pki.File("ca.pem"), pki.File("client.pem"), pki.File("client.key")});
  // Read on the broker's plain listener: an independent client.
  testsupport::ScopedProcess sub(
      {"/usr/bin/mosquitto_sub", "-h", "127.0.0.1", "-p", std::to_string(broker.plainPort()), "-v", "-t", "data/#"},
      (w.path() / "sub.txt").string());
  Child daemon({MRT_DAEMON_PATH, "--config", (w.path() / "etc").string() + "/"}, w.path() / "daemon.log");
  ASSERT_GT(daemon.pid, 0);
  // mosquitto_sub -v prints the topic, then a space, then the payload, so this waits for the first
  // point on data/p1/t1/dev1.
  ASSERT_TRUE(WaitFor([&] { return ReadAll(w.path() / "sub.txt").find("data/p1/t1/dev1 ") != std::string::npos; },
                      30s))
      << ReadAll(w.path() / "daemon.log");
  EXPECT_NE(ReadAll(w.path() / "sub.txt").find(R"("fields":{"flow":12.5,"speed":1500})"), std::string::npos);
  // The settings dump shows the paths, never a key's contents.
  const std::string log = ReadAll(w.path() / "daemon.log");
  // The settings dump must name the CA file path.
  EXPECT_NE(log.find("TLS:{Enable:true CAFile:" + pki.File("ca.pem")), std::string::npos) << log;
  // The log must contain no PEM private-key marker.
  EXPECT_EQ(log.find("PRIVATE KEY"), std::string::npos);
  kill(daemon.pid, SIGTERM);
  ASSERT_TRUE(daemon.Wait(15s));
  EXPECT_TRUE(WIFEXITED(daemon.status) && WEXITSTATUS(daemon.status) == 0);
}

TEST(TlsDaemon, UntrustedBrokersEndStartUpWithStatusTwo) {
  Workdir w;
  testsupport::TestPki pki(w.path() / "pki");
  ASSERT_TRUE(pki.ok()) << pki.Log();
  testsupport::TlsMosquitto broker(w.path(), pki);
  ASSERT_TRUE(broker.ready());
  // The text all three refusals share. The first two cases append the certificate error the daemon
  // must report.
  const std::string failure = "初始化消息队列错误,MQTT error [-1]: TCP/TLS connect failure: ";
  struct Case {
    const char* name;
    uint16_t port;
    TlsFiles files;
    std::string text;
  } cases[] = {
      {"wrong CA", broker.tlsPort(), {pki.File("other-ca.pem"), "", ""},
       failure + "certificate verify failed: self-signed certificate in certificate chain"},
      {"expired certificate", broker.expiredPort(), {pki.File("ca.pem"), "", ""},
       failure + "certificate verify failed: certificate has expired"},
      // TLS 1.3 refuses it after the handshake: the broker's alert, or a
      // reset that overtook it, is the reason.
      {"no client certificate", broker.mutualPort(), {pki.File("ca.pem"), "", ""}, failure},
  };
  // Each case rewrites the config, starts a fresh daemon and waits for it to exit by itself.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Port 1 is given for the manager. These runs are expected to end during message-queue
    // start-up, with status 2.
    std::ofstream(w.path() / "etc" / "config.yaml", std::ios::trunc) << Settings(1, c.port, c.files);
    fs::path log = w.path() / "refusal.log";
    // The log is removed before each run, so the search only sees output from this case.
    fs::remove(log);
    Child daemon({MRT_DAEMON_PATH, "--config", (w.path() / "etc").string() + "/"}, log);
    ASSERT_TRUE(daemon.Wait(60s));
    ASSERT_TRUE(WIFEXITED(daemon.status));
    EXPECT_EQ(WEXITSTATUS(daemon.status), 2);
    EXPECT_NE(ReadAll(log).find(c.text), std::string::npos) << ReadAll(log);
  }
}

}  // namespace
