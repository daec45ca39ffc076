// The whole daemon as a process, with every peer real: mosquitto, the gateway
// simulator, the manager stand-in and an independent MQTT subscriber.
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/daemon.h"
#include "tests/support/process.h"
#include "tools/gateway_sim/simulator.h"
#include "tools/manager/manager.h"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using testsupport::Child;
using Broker = testsupport::MosquittoBroker;
using testsupport::HttpGet;
using testsupport::ReadAll;
using testsupport::WaitFor;
using testsupport::Workdir;

std::string Settings(uint16_t manager_port, uint16_t mqtt_port, const std::string& service = "s1",
                     const std::string& driver_name = "modbus", uint16_t pprof_port = 0) {
  // A pprof port of zero leaves the block out entirely. Any other port is written as a quoted
  // string, e.g. port: "40000".
  std::string pprof =
      pprof_port ? "pprof:\n  enable: true\n  port: \"" + std::to_string(pprof_port) + "\"\n" : std::string();
  return pprof + "serviceId: " + service + "\nproject: p1\ndriver:\n  id: d1\n  name: " + driver_name +
         "\ndriverGrpc:\n  host: 127.0.0.1\n  port: " + std::to_string(manager_port) +
         "\n  waitTime: 500ms\n  health:\n    requestTime: 2s\n    retry: 0\nlog:\n  level: 5\n  format: json\n"
         "mq:\n  type: mqtt\n  mqtt:\n    host: 127.0.0.1\n    port: " +
         std::to_string(mqtt_port) + "\n    username: e2e\n    password: secret\n";
}

// Every point the broker passes on, a line "topic payload" each in `lines`.
testsupport::ScopedProcess SubscribeToData(uint16_t mqtt_port, const fs::path& lines) {
  // Logs in with the same user and password that Settings gives the daemon, so the broker accepts
  // both clients. The data/# filter matches every topic below data, and -v puts the topic before
  // each payload.
  return testsupport::ScopedProcess({"/usr/bin/mosquitto_sub", "-h", "127.0.0.1", "-p", std::to_string(mqtt_port), "-u",
                                     "e2e", "-P", "secret", "-v", "-t", "data/#"},
                                    lines.string());
}

// One run of the whole daemon covers everything in order: stream set-up, the start answer,
// publishing, commands, error answers, diagnostics, then shutdown. Later checks assume the
// register writes made earlier.
TEST(Daemon, ServesTheManagerPollsPublishesAndStopsOnSigterm) {
  Workdir w;
  Broker broker(w.path());
  ASSERT_TRUE(broker.ready()) << ReadAll(w.path() / "mosquitto.log");
  sim::Simulator gateways;
  auto gw = gateways.AddGateway();
  ASSERT_TRUE(gw);
  // Unit 1's holding registers 0 to 3 are what OneDeviceConfig's speed and flow tags read.
  gateways.Set(*gw, 1, sim::Table::Holding, 0, {1500, 0, 0x4148, 0x0000});  // 1500, 12.5

  manager::Options mo;
  mo.startConfig = testsupport::OneDeviceConfig(*gw);
  manager::Manager mgr(mo);
  auto mport = mgr.Start();
  ASSERT_TRUE(mport);
  // The port is chosen before the daemon starts because it must already be in the settings file
  // the daemon reads.
  const uint16_t pprof = testsupport::FreeLoopbackPort();
  std::ofstream(w.path() / "etc" / "config.yaml") << Settings(*mport, broker.port(), "s1", "modbus", pprof);

  // The subscriber starts before the daemon, so it is normally listening by the first publish.
  // Checks below only need some matching line, not the first one.
  testsupport::ScopedProcess sub = SubscribeToData(broker.port(), w.path() / "sub.txt");
  // The --config value is the etc directory with a trailing slash; config.yaml was written there
  // above.
  Child daemon({MRT_DAEMON_PATH, "--config", (w.path() / "etc").string() + "/"}, w.path() / "daemon.log");
  ASSERT_GT(daemon.pid, 0);

  // Seven streams with the identity as hex metadata.
  ASSERT_TRUE(mgr.WaitOpen(7, 20s)) << ReadAll(w.path() / "daemon.log");
  // Metadata keys are lower-case, and each value is the hex of the text's bytes: "s" is 0x73 and
  // "1" is 0x31, giving 7331.
  auto md = mgr.Metadata(manager::StreamKind::Run);
  EXPECT_EQ(md["serviceid"], "7331");    // "s1"
  EXPECT_EQ(md["drivername"], "6d6f64627573");  // "modbus"
  // The start configuration sent on connect is answered with success.
  ASSERT_TRUE(WaitFor([&] {
    // The daemon answers the start configuration on its own after connecting, without a Send from
    // the test, so the answer is polled for here.
    for (const auto& a : mgr.Answers())
      if (a.kind == manager::StreamKind::Start) return true;
    return false;
  }, 10s));
  // Every Start answer seen so far must be the success text, not only the first.
  for (const auto& a : mgr.Answers())
    if (a.kind == manager::StreamKind::Start) {
      EXPECT_EQ(a.message, R"({"code":200,"error":"","result":null})");
    }

  // Points reach the broker under data/<project>/<table>/<device> with the registers' values.
  ASSERT_TRUE(WaitFor([&] { return ReadAll(w.path() / "sub.txt").find("data/p1/t1/dev1 ") != std::string::npos; }, 15s))
      << ReadAll(w.path() / "daemon.log");
  std::string published = ReadAll(w.path() / "sub.txt");
  // The match is on exact text, so it also fixes key order (flow before speed) and the float
  // 0x41480000 printed as 12.5.
  EXPECT_NE(published.find(R"("fields":{"flow":12.5,"speed":1500})"), std::string::npos) << published;

  // A command and a tag write change the registers.
  auto run = mgr.Send(manager::StreamKind::Run,
                      {"t1", "dev1", {}, "1", R"({"name":"set","ops":[{"offset":0,"area":"register","dataType":"Int16BE","value":42}]})", "", ""});
  // Send fails only when the message cannot be sent. The answer itself comes from WaitAnswer.
  ASSERT_TRUE(run);
  auto ran = mgr.WaitAnswer(*run, 10s);
  ASSERT_TRUE(ran);
  EXPECT_EQ(ran->message, R"({"code":200,"error":"","result":null})");
  // The set op's Int16BE value 42 at offset 0 in the register area lands in holding register 0 of
  // unit 1.
  EXPECT_EQ(gateways.Get(*gw, 1, sim::Table::Holding, 0, 1)[0], 42);
  // Here area is the number 3, not "register". The check below shows it also reaches holding
  // registers, at offset 5.
  auto wt = mgr.Send(manager::StreamKind::WriteTag,
                     {"t1", "dev1", {}, "2", R"({"id":"x","offset":5,"area":3,"dataType":"UInt16BE","params":7})", "", ""});
  ASSERT_TRUE(wt);
  ASSERT_TRUE(mgr.WaitAnswer(*wt, 10s));
  EXPECT_EQ(gateways.Get(*gw, 1, sim::Table::Holding, 5, 1)[0], 7);
  // Errors are answered with 400 and their texts.
  auto missing = mgr.Send(manager::StreamKind::Run, {"t1", "nope", {}, "3", R"({"ops":[]})", "", ""});
  // "nope" is not a device in the start configuration, so the daemon answers 400 with its
  // not-found text.
  ASSERT_TRUE(missing);
  auto m = mgr.WaitAnswer(*missing, 10s);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->message, R"({"code":400,"error":"未找到相关设备","result":null})");
  // A batch run names devices in the list field instead of the single device field. It is answered
  // 400 with the not-implemented text.
  auto batch = mgr.Send(manager::StreamKind::BatchRun, {"t1", "", {"dev1"}, "4", "{}", "", ""});
  ASSERT_TRUE(batch);
  auto b = mgr.WaitAnswer(*batch, 10s);
  ASSERT_TRUE(b);
  EXPECT_EQ(b->message, R"({"code":400,"error":"未实现","result":null})");
  // A start request that is not JSON is refused and polling goes on.
  auto bad = mgr.Send(manager::StreamKind::Start, {"", "", {}, "", "{not json", "", ""});
  ASSERT_TRUE(bad);
  auto bs = mgr.WaitAnswer(*bad, 10s);
  ASSERT_TRUE(bs);
  EXPECT_NE(bs->message.find(R"("code":400)"), std::string::npos);
  // After the refused start, sub.txt must keep growing within 5 s. That shows the earlier
  // configuration still polls.
  size_t before = ReadAll(w.path() / "sub.txt").size();
  EXPECT_TRUE(WaitFor([&] { return ReadAll(w.path() / "sub.txt").size() > before; }, 5s));

  // The diagnostics endpoint (loopback) shows each gateway and device.
  auto [vstatus, vars] = HttpGet(pprof, "/debug/pprof/vars");
  EXPECT_EQ(vstatus, 200);
  // Gateways are keyed by host:port, and the port is the one the simulator handed out.
  const std::string host = "127.0.0.1:" + std::to_string(*gw);
  EXPECT_NE(vars.find("  " + host + " connected=1 requests="), std::string::npos) << vars;
  EXPECT_NE(vars.find("  t1/dev1 host=" + host + " polls="), std::string::npos) << vars;
  // No device may still report last_good=never, so by now every device has had a good poll.
  EXPECT_EQ(vars.find("last_good=never"), std::string::npos) << vars;
  // The stand-in's `status` shows them as tables.
  auto status = manager::FetchStatus("127.0.0.1:" + std::to_string(pprof));
  // FetchStatus reads the same pprof endpoint as the raw GET above, and prints it as tables.
  ASSERT_TRUE(status) << status.error().Text();
  EXPECT_NE(status->find("GATEWAY"), std::string::npos) << *status;
  EXPECT_NE(status->find(host + "  up"), std::string::npos) << *status;
  EXPECT_NE(status->find("t1/dev1"), std::string::npos) << *status;
  EXPECT_EQ(status->find("NEVER"), std::string::npos) << *status;
  // Without tcmalloc the heap profile explains how to get one.
  auto [hstatus, heap] = HttpGet(pprof, "/debug/pprof/heap");
  // Status 501 rather than 404 shows the endpoint exists but has no profiler behind it.
  EXPECT_EQ(hstatus, 501);
  EXPECT_NE(heap.find("LD_PRELOAD"), std::string::npos) << heap;

  // SIGTERM: the driver stops and the process ends with status 0.
  kill(daemon.pid, SIGTERM);
  // Waiting up to 15 s bounds the shutdown; a hang fails here instead of blocking the suite.
  ASSERT_TRUE(daemon.Wait(15s));
  ASSERT_TRUE(WIFEXITED(daemon.status));
  EXPECT_EQ(WEXITSTATUS(daemon.status), 0);
  std::string log = ReadAll(w.path() / "daemon.log");
  EXPECT_NE(log.find("启动服务: 版本=v4.0.1"), std::string::npos);
  // The shutdown log line names the signal in words, e.g. terminated for SIGTERM.
  EXPECT_NE(log.find("关闭服务: 信号=terminated"), std::string::npos);
}

// Polling must not depend on the manager link. Streams ending at random and a health answer of
// SERVICE_UNKNOWN must each leave publishing running.
TEST(Daemon, KeepsPollingWhileTheManagerEndsStreamsOrForgetsTheService) {
  Workdir w;
  Broker broker(w.path());
  ASSERT_TRUE(broker.ready()) << ReadAll(w.path() / "mosquitto.log");
  sim::Simulator gateways;
  auto gw = gateways.AddGateway();
  ASSERT_TRUE(gw);
  gateways.Set(*gw, 1, sim::Table::Holding, 0, {7, 0, 0, 0});
  manager::Options mo;
  mo.startConfig = testsupport::OneDeviceConfig(*gw);
  manager::Manager mgr(mo);
  auto mport = mgr.Start();
  ASSERT_TRUE(mport);
  std::ofstream(w.path() / "etc" / "config.yaml") << Settings(*mport, broker.port());
  testsupport::ScopedProcess sub = SubscribeToData(broker.port(), w.path() / "sub.txt");
  Child daemon({MRT_DAEMON_PATH, "--config", (w.path() / "etc").string() + "/"}, w.path() / "daemon.log");
  ASSERT_GT(daemon.pid, 0);
  ASSERT_TRUE(mgr.WaitOpen(7, 20s)) << ReadAll(w.path() / "daemon.log");
  ASSERT_TRUE(WaitFor([&] { return !ReadAll(w.path() / "sub.txt").empty(); }, 15s)) << ReadAll(w.path() / "daemon.log");

  // For about eight seconds the manager ends one kind of stream every
  // 100-600 ms; every two-second window still sees points published.
  unsigned seed = 12345;
  // A small linear congruential generator with a fixed seed, so every run ends streams in the same
  // order. The comma operator first updates seed, then yields bits 16 to 30, a value in 0..32767.
  // With it, % 7 picks one of the seven stream kinds, and 100 + % 500 gives a 100 to 599 ms pause.
  auto next = [&seed] { return seed = seed * 1103515245u + 12345u, (seed >> 16) & 0x7fff; };
  // Four two-second windows make up the roughly eight seconds of churn. Each window is judged on
  // its own.
  for (int window = 0; window < 4; ++window) {
    size_t before = ReadAll(w.path() / "sub.txt").size();
    auto until = std::chrono::steady_clock::now() + 2s;
    while (std::chrono::steady_clock::now() < until) {
      mgr.EndStreams(manager::kAllStreams[next() % 7]);
      std::this_thread::sleep_for(std::chrono::milliseconds(100 + next() % 500));
    }
    EXPECT_GT(ReadAll(w.path() / "sub.txt").size(), before) << "window " << window;
    // Fatal, because a crashed daemon would make every later check meaningless.
    ASSERT_TRUE(daemon.Running()) << ReadAll(w.path() / "daemon.log");
  }
  // A manager answering SERVICE_UNKNOWN makes the daemon rebuild its link and
  // reopen its streams while polling goes on.
  const uint64_t runs = mgr.Openings(manager::StreamKind::Run);
  size_t before = ReadAll(w.path() / "sub.txt").size();
  // SERVICE_UNKNOWN is kept only until the rebuild is seen, then health goes back to SERVING.
  mgr.SetHealth(manager::Health::ServiceUnknown);
  ASSERT_TRUE(mgr.WaitOpenings(manager::StreamKind::Run, runs + 1, 20s)) << ReadAll(w.path() / "daemon.log");
  mgr.SetHealth(manager::Health::Serving);
  // A check answered before the switch may still rebuild once more: wait for
  // two checks answered SERVING.
  const uint64_t checks = mgr.HealthChecks();
  // Two more checks at the 2 s request time may take about 4 s; 20 s leaves margin.
  ASSERT_TRUE(WaitFor([&] { return mgr.HealthChecks() >= checks + 2; }, 20s));
  // The byte count was taken before the switch, so growth here spans the whole rebuild.
  EXPECT_GT(ReadAll(w.path() / "sub.txt").size(), before);
  // Every stream comes back and answers as before.
  ASSERT_TRUE(mgr.WaitOpen(7, 20s)) << ReadAll(w.path() / "daemon.log");
  // A fresh request id, 9, keeps this answer apart from any earlier ones.
  auto run = mgr.Send(manager::StreamKind::Run,
                      {"t1", "dev1", {}, "9", R"({"name":"set","ops":[{"offset":0,"area":"register","dataType":"Int16BE","value":9}]})", "", ""});
  ASSERT_TRUE(run);
  auto ran = mgr.WaitAnswer(*run, 10s);
  ASSERT_TRUE(ran);
  EXPECT_EQ(ran->message, R"({"code":200,"error":"","result":null})");
  EXPECT_EQ(gateways.Get(*gw, 1, sim::Table::Holding, 0, 1)[0], 9);

  kill(daemon.pid, SIGTERM);
  ASSERT_TRUE(daemon.Wait(15s));
  ASSERT_TRUE(WIFEXITED(daemon.status));
  EXPECT_EQ(WEXITSTATUS(daemon.status), 0);
}

// pymodbus as an independent slave: its registers hold 1000 * unit + address.
TEST(Daemon, PollsAndCommandsAPymodbusSlave) {
  Workdir w;
  Broker broker(w.path());
  ASSERT_TRUE(broker.ready()) << ReadAll(w.path() / "mosquitto.log");
  // The port is chosen here and handed to the Python server as --port. The daemon's start
  // configuration names it too.
  const uint16_t slave_port = testsupport::FreeLoopbackPort();
  testsupport::ScopedProcess slave({"/usr/bin/python3", std::string(MRT_TEST_SUPPORT_DIR) + "/pymodbus_rtu_server.py",
                                    "--port", std::to_string(slave_port), "--slaves", "1"},
                                   (w.path() / "pymodbus.log").string());
  // Only once the slave accepts TCP connections is the manager configured, so the daemon's first
  // polls have a peer.
  ASSERT_TRUE(testsupport::WaitForTcpAccept("127.0.0.1", slave_port, 20s, slave.pid()));
  manager::Options mo;
  // Tag h3 reads holding register 3 of unit 1, expected to hold 1000 * 1 + 3 = 1003. Polls run
  // every 0.2 s with a 1 s time-out.
  mo.startConfig = R"({"id":"i1","tables":[{"id":"t1","device":{"tags":[
      {"id":"h3","offset":3,"area":3,"dataType":"UInt16BE"},
      {"id":"i2","offset":2,"area":4,"dataType":"UInt16BE"}],
      "settings":{"ip":"127.0.0.1","port":)" +
                   std::to_string(slave_port) + R"(,"interval":0.2,"timeout":1,"unit":1}},
      "devices":[{"id":"py1"}]}]})";
  manager::Manager mgr(mo);
  auto mport = mgr.Start();
  ASSERT_TRUE(mport);
  std::ofstream(w.path() / "etc" / "config.yaml") << Settings(*mport, broker.port());
  testsupport::ScopedProcess sub = SubscribeToData(broker.port(), w.path() / "sub.txt");
  Child daemon({MRT_DAEMON_PATH, "--config", (w.path() / "etc").string() + "/"}, w.path() / "daemon.log");
  ASSERT_GT(daemon.pid, 0);
  // The published point is the first sign that configuration and polling worked. Both output files
  // are printed on failure.
  ASSERT_TRUE(WaitFor([&] { return ReadAll(w.path() / "sub.txt").find(R"("fields":{"h3":1003,"i2":1502})") !=
                                   std::string::npos; },
                      20s))
      << ReadAll(w.path() / "sub.txt") << ReadAll(w.path() / "daemon.log");
  // The streams are waited for only here, since data may arrive before all seven are open.
  ASSERT_TRUE(mgr.WaitOpen(7, 20s));
  // Offset 3 is h3's register, so the next polls should publish 77 in place of 1003.
  auto run = mgr.Send(manager::StreamKind::Run,
                      {"t1", "py1", {}, "1", R"({"name":"set","ops":[{"offset":3,"area":"register","dataType":"Int16BE","value":77}]})", "", ""});
  ASSERT_TRUE(run);
  auto ran = mgr.WaitAnswer(*run, 10s);
  ASSERT_TRUE(ran);
  EXPECT_EQ(ran->message, R"({"code":200,"error":"","result":null})");
  EXPECT_TRUE(WaitFor([&] { return ReadAll(w.path() / "sub.txt").find(R"("h3":77)") != std::string::npos; }, 10s))
      << ReadAll(w.path() / "sub.txt");
  kill(daemon.pid, SIGTERM);
  ASSERT_TRUE(daemon.Wait(15s));
  // Both exit conditions are folded into one check, so a signal death fails without reading an
  // undefined exit code.
  EXPECT_TRUE(WIFEXITED(daemon.status) && WEXITSTATUS(daemon.status) == 0);
}

// Each case breaks one setting, and the daemon must refuse it at start-up: exit status 2 and the
// matching log text.
TEST(Daemon, StartUpRefusalsEndWithStatusTwo) {
  Workdir w;
  Broker broker(w.path());
  ASSERT_TRUE(broker.ready());
  // A free loopback port with no listener, used as the MQTT port so the broker dial fails.
  uint16_t nobody = testsupport::FreeLoopbackPort();
  struct Case {
    std::string settings;
    std::string text;
  } cases[] = {
      {Settings(1, broker.port(), ""), "服务id不能为空"},
      {Settings(1, broker.port(), "s1", ""), "驱动id或name不能为空"},
      {Settings(1, nobody), "初始化消息队列错误,"},
      // MQTT 3.1.1 has no password without a user name: refused before any dial.
      {[&] {
         // Only the username line is emptied, and the password line stays as written. That makes
         // the username-without-password check fire.
         std::string s = Settings(1, broker.port());
         const std::string user = "    username: e2e\n";
         s.replace(s.find(user), user.size(), "    username: \"\"\n");
         return s;
       }(),
       "初始化消息队列错误,mq.mqtt.password 已设置而 mq.mqtt.username 为空"},
  };
  // Every case rewrites config.yaml from scratch and deletes the log first, so each text search
  // sees only that run's output.
  for (const auto& c : cases) {
    std::ofstream(w.path() / "etc" / "config.yaml", std::ios::trunc) << c.settings;
    fs::path log = w.path() / "refusal.log";
    fs::remove(log);
    Child daemon({MRT_DAEMON_PATH, "--config", (w.path() / "etc").string() + "/"}, log);
    // The broker-dial case may spend its whole connect time-out before giving up; 60 s covers it.
    ASSERT_TRUE(daemon.Wait(60s)) << c.text;
    ASSERT_TRUE(WIFEXITED(daemon.status));
    EXPECT_EQ(WEXITSTATUS(daemon.status), 2) << c.text;
    EXPECT_NE(ReadAll(log).find(c.text), std::string::npos) << ReadAll(log);
  }
}

// A signal while the daemon still waits for its first broker connection (a
// listener that never answers: the MQTT connect time-out is 20 s) ends it at
// once, with status 0.
TEST(Daemon, ASignalDuringStartUpEndsIt) {
  Workdir w;
  // The socket binds port 0 on loopback and listens, and getsockname then gives the port the
  // kernel chose. Nothing ever calls accept, so a connection can queue but no MQTT reply ever
  // comes.
  int silent = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  ASSERT_EQ(::bind(silent, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(silent, 4), 0);
  ASSERT_EQ(::getsockname(silent, reinterpret_cast<sockaddr*>(&a), &len), 0);
  std::ofstream(w.path() / "etc" / "config.yaml") << Settings(1, ntohs(a.sin_port));
  // SIGTERM and SIGINT run through the same start-up wait one after the other, reusing one silent
  // listener.
  for (int sig : {SIGTERM, SIGINT}) {
    fs::path log = w.path() / "startup.log";
    fs::remove(log);
    Child daemon({MRT_DAEMON_PATH, "--config", (w.path() / "etc").string() + "/"}, log);
    std::this_thread::sleep_for(1500ms);  // settings read, the broker's answer awaited
    ASSERT_TRUE(daemon.Running()) << ReadAll(log);
    const auto start = std::chrono::steady_clock::now();
    kill(daemon.pid, sig);
    ASSERT_TRUE(daemon.Wait(5s)) << "start-up went on after the signal: " << ReadAll(log);
    // Under 2 s against the 20 s connect time-out shows the signal broke the wait rather than
    // outlasting it.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
    ASSERT_TRUE(WIFEXITED(daemon.status)) << sig;
    EXPECT_EQ(WEXITSTATUS(daemon.status), 0) << sig;
    // The log must carry the start-up-interrupted text, which sets this exit apart from a normal
    // shutdown.
    EXPECT_NE(ReadAll(log).find("启动时收到信号,停止启动"), std::string::npos) << ReadAll(log);
  }
  ::close(silent);
}

}  // namespace
