// Gateways that misbehave, one at a time, under the running daemon: the
// faulty gateway's device fails by the right class and comes back once the
// fault is cleared; devices behind the other gateways keep their period.
#include <signal.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "tests/faults/plant.h"
#include "tests/support/faults_blackhole.h"
#include "tests/support/process.h"

namespace faults {
namespace {

using testsupport::NowMs;
using testsupport::Timeliness;
using testsupport::WaitFor;

struct GatewayCase {
  const char* name;
  sim::Faults faults;
  // Failure classes of the faulty gateway that must grow ("dial": failed dials).
  std::vector<std::string> classes;
  // The device still gets some good answers through the fault.
  bool answersSometimes = false;
  bool quick = true;
};

sim::Faults With(const std::function<void(sim::Faults&)>& set) {
  sim::Faults f;
  set(f);
  return f;
}

// "class:count,..." of the gateway's failures so far ("dial" for failed dials).
std::string FailureClasses(const testsupport::MetricsScrape& m, uint16_t port) {
  const std::string host = "host=\"127.0.0.1:" + std::to_string(port) + "\"";
  std::string out;
  for (const auto& [labels, n] : m.Family("modbus_rtutcp_gateway_failures_total")) {
    if (labels.find(host) == std::string::npos || n == 0) continue;
    auto at = labels.find("class=\"") + 7;
    out += (out.empty() ? "" : ",") + labels.substr(at, labels.find('"', at) - at) + ":" +
           std::to_string(static_cast<int64_t>(n));
  }
  if (double dials = m.Sum("modbus_rtutcp_gateway_dial_failures_total", {host}); dials > 0)
    out += (out.empty() ? "" : ",") + std::string("dial:") + std::to_string(static_cast<int64_t>(dials));
  return out.empty() ? "none" : out;
}

void PrintTo(const GatewayCase& c, std::ostream* os) { *os << c.name; }

std::string PrintCase(const testing::TestParamInfo<GatewayCase>& i) { return i.param.name; }

// Three healthy gateways with two devices each, one faulty gateway with one.
class GatewayFault : public testing::TestWithParam<GatewayCase> {};

TEST_P(GatewayFault, FailsAloneAndRecovers) {
  const GatewayCase& c = GetParam();
  if (!c.quick && !FullRun()) GTEST_SKIP() << "set MRT_FAULTS_FULL=1";
  Plant plant;
  Layout layout;
  for (int g = 0; g < 3; ++g) {
    uint16_t port = plant.AddGateway();
    ASSERT_NE(port, 0);
    layout.devices.push_back({"h" + std::to_string(g) + "a", port, 1});
    layout.devices.push_back({"h" + std::to_string(g) + "b", port, 2});
  }
  std::vector<std::string> healthy = layout.Keys();
  const uint16_t faulty = plant.AddGateway();
  ASSERT_NE(faulty, 0);
  layout.devices.push_back({"faulty", faulty, 1});
  std::string why;
  ASSERT_TRUE(plant.Start(layout.Json(), layout.Keys(), &why)) << why;
  const int64_t period = layout.PeriodMs();

  std::this_thread::sleep_for(1s);
  const int64_t baselineFrom = NowMs() - 1000;
  const double failuresBefore = plant.Failures(faulty, c.classes);
  const double pollsBefore = plant.PollsOf("faulty");
  const uint64_t pointsBefore = plant.points().Points("t1/faulty");
  const int64_t injected = NowMs();
  plant.gateways().SetFaults(faulty, c.faults);
  // A refusing gateway still serves the connections it has: they go too.
  if (c.faults.refuse) plant.gateways().DropConnections(faulty);
  std::this_thread::sleep_for(3s);

  // The faulty gateway fails by its class, its device is still polled and,
  // past the poll that was under way, publishes nothing.
  const double failures = plant.Failures(faulty, c.classes) - failuresBefore;
  const std::string byClass = FailureClasses(plant.Metrics(), faulty);
  if (!c.classes.empty()) {
    EXPECT_GT(failures, 0);
  }
  EXPECT_GT(plant.PollsOf("faulty"), pollsBefore);
  const int64_t cleared = NowMs();
  if (!c.answersSometimes) {
    auto during = plant.points().FirstAfter("t1/faulty", injected + 1500);
    EXPECT_FALSE(during && *during < cleared) << "a point at +" << (*during - injected) << " ms";
  }

  plant.gateways().SetFaults(faulty, {});
  const uint64_t during_points = plant.points().Points("t1/faulty") - pointsBefore;
  std::optional<int64_t> back;
  EXPECT_TRUE(WaitFor([&] { return (back = plant.points().FirstAfter("t1/faulty", cleared)).has_value(); }, 15s))
      << plant.Log();
  const int64_t until = NowMs();
  Timeliness base = MeasureTimeliness(plant.points(), healthy, period, baselineFrom, injected);
  Timeliness during = MeasureTimeliness(plant.points(), healthy, period, injected, until);
  EXPECT_GE(during.Share(), 0.9) << "healthy devices late while a gateway was faulty";
  EXPECT_GE(during.Share(), base.Share() - 0.05);

  Delivery d = plant.Quiesce();
  EXPECT_EQ(d.lost(), 0) << "published " << d.published << ", received " << d.received;
  Exit e = plant.Terminate(10s);
  EXPECT_TRUE(e.exited);
  EXPECT_EQ(e.status, 0) << plant.Log();
  PrintFigures(std::string("gateway_") + c.name,
               {{"healthy_on_time", Percent(during.Share())},
                {"healthy_baseline", Percent(base.Share())},
                {"healthy_p99_late_ms", std::to_string(during.p99LateMs)},
                {"faulty_failures", std::to_string(static_cast<int64_t>(failures))},
                {"faulty_classes", byClass},
                {"faulty_points_during", std::to_string(during_points)},
                {"lost", std::to_string(d.lost())},
                {"queued_at_end", std::to_string(d.queued)},
                {"recovery_ms", back ? std::to_string(*back - cleared) : "never"}});
}

INSTANTIATE_TEST_SUITE_P(
    Kinds, GatewayFault,
    testing::Values(
        GatewayCase{"silent", With([](sim::Faults& f) { f.silent = true; }), {"timeout"}},
        GatewayCase{"slow", With([](sim::Faults& f) { f.delay = 1500ms; }), {"timeout"}, false, false},
        GatewayCase{"wrong_crc", With([](sim::Faults& f) { f.bad_crc = true; }), {"crc"}},
        GatewayCase{"wrong_slave", With([](sim::Faults& f) { f.wrong_slave = true; }), {"slave_id"}},
        GatewayCase{"exception", With([](sim::Faults& f) { f.exception_addresses = {0, 2}; }), {"exception"}},
        GatewayCase{"close_on_request", With([](sim::Faults& f) { f.close_on_request = true; }), {"eof", "reset"}},
        GatewayCase{"refuse", With([](sim::Faults& f) { f.refuse = true; }), {"refused", "dial"}},
        GatewayCase{"reset_mid_answer", With([](sim::Faults& f) { f.reset_mid_answer = true; }), {"reset", "eof"}},
        GatewayCase{"answer_twice", With([](sim::Faults& f) { f.answer_twice = true; }), {}, true}),
    PrintCase);

// One dead gateway among 50 healthy ones must not hold up their polls: the
// healthy devices' punctuality with the dead one is compared with a window
// before it died. A blackhole (dials hang to their time limit) is the hard
// one: a pool that dialled under its lock would stall every device.
enum class Death { Silent, Refuse, Blackhole };

struct DeadCase {
  const char* name;
  Death death;
  bool quick = true;
};

void PrintTo(const DeadCase& c, std::ostream* os) { *os << c.name; }

class DeadGateway : public testing::TestWithParam<DeadCase> {};

TEST_P(DeadGateway, DoesNotDelayFiftyHealthyOnes) {
  const DeadCase& c = GetParam();
  if (!c.quick && !FullRun()) GTEST_SKIP() << "set MRT_FAULTS_FULL=1";
  Plant plant;
  Layout layout;
  layout.interval = 0.5;
  for (int g = 0; g < 50; ++g) {
    uint16_t port = plant.AddGateway();
    ASSERT_NE(port, 0);
    layout.devices.push_back({"g" + std::to_string(g), port, 1});
  }
  const std::vector<std::string> healthy = layout.Keys();
  const uint16_t doomed = plant.AddGateway();
  ASSERT_NE(doomed, 0);
  layout.devices.push_back({"dead", doomed, 1});
  std::string why;
  ASSERT_TRUE(plant.Start(layout.Json(), layout.Keys(), &why)) << why;
  const int64_t period = layout.PeriodMs();

  const int64_t baselineFrom = NowMs();
  std::this_thread::sleep_for(5s);
  const int64_t died = NowMs();
  testsupport::Blackhole hole;
  int64_t from = died;
  switch (c.death) {
    case Death::Silent:
      plant.gateways().SetFaults(doomed, With([](sim::Faults& f) { f.silent = true; }));
      break;
    case Death::Refuse:
      plant.gateways().SetFaults(doomed, With([](sim::Faults& f) { f.refuse = true; }));
      plant.gateways().DropConnections(doomed);
      break;
    case Death::Blackhole: {
      ASSERT_NE(hole.port(), 0);
      ASSERT_TRUE(hole.DialHangs(300));
      // The device moves to the blackhole; every job starts again, so the
      // window opens once the new jobs are on their grid.
      layout.devices.back().port = hole.port();
      auto answer = plant.Configure(layout.Json());
      ASSERT_TRUE(answer) << plant.Log();
      EXPECT_EQ(*answer, R"({"code":200,"error":"","result":null})");
      from = NowMs() + period * 3 / 2;
      break;
    }
  }
  const double deadPolls = plant.PollsOf("dead");
  std::this_thread::sleep_for(6s);
  const int64_t until = NowMs();
  EXPECT_GT(plant.PollsOf("dead"), deadPolls) << "the dead gateway's device is no longer polled";
  EXPECT_FALSE(plant.points().FirstAfter("t1/dead", from + 2500)) << "the dead gateway answered";

  Timeliness base = MeasureTimeliness(plant.points(), healthy, period, baselineFrom, died);
  Timeliness during = MeasureTimeliness(plant.points(), healthy, period, from, until);
  EXPECT_GE(during.Share(), 0.9);
  EXPECT_GE(during.Share(), base.Share() - 0.05);
  EXPECT_LE(during.p99LateMs, base.p99LateMs + period / 2);
  Delivery d = plant.Quiesce();
  EXPECT_EQ(d.lost(), 0) << "published " << d.published << ", received " << d.received;
  Exit e = plant.Terminate(10s);
  EXPECT_TRUE(e.exited);
  EXPECT_EQ(e.status, 0) << plant.Log();
  PrintFigures(std::string("dead_gateway_") + c.name,
               {{"healthy", std::to_string(healthy.size())},
                {"healthy_on_time", Percent(during.Share())},
                {"baseline_on_time", Percent(base.Share())},
                {"healthy_p99_late_ms", std::to_string(during.p99LateMs)},
                {"baseline_p99_late_ms", std::to_string(base.p99LateMs)},
                {"healthy_max_late_ms", std::to_string(during.maxLateMs)},
                {"lost", std::to_string(d.lost())},
                {"queued_at_end", std::to_string(d.queued)}});
}

INSTANTIATE_TEST_SUITE_P(Kinds, DeadGateway,
                         testing::Values(DeadCase{"blackhole", Death::Blackhole}, DeadCase{"silent", Death::Silent},
                                         DeadCase{"refuse", Death::Refuse, false}),
                         [](const testing::TestParamInfo<DeadCase>& i) { return std::string(i.param.name); });

// An independent slave (pymodbus in its own process) killed outright and
// started again on its port: its connection breaks, dials are refused, and
// the device comes back by itself once the slave listens again.
TEST(SlaveProcess, KilledAndStartedAgainComesBack) {
  Plant plant;
  Layout layout;
  const uint16_t healthy = plant.AddGateway();
  ASSERT_NE(healthy, 0);
  layout.devices.push_back({"ha", healthy, 1});
  layout.devices.push_back({"hb", healthy, 2});
  const std::vector<std::string> calm = layout.Keys();
  const uint16_t port = testsupport::FreeLoopbackPort();
  const std::string log = (plant.dir() / "pymodbus.log").string();
  auto startSlave = [&] {
    auto slave = std::make_unique<testsupport::CleanChild>(
        std::vector<std::string>{"/usr/bin/python3", std::string(MRT_TEST_SUPPORT_DIR) + "/pymodbus_rtu_server.py",
                                 "--port", std::to_string(port), "--slaves", "1"},
        log);
    EXPECT_TRUE(testsupport::WaitForTcpAccept("127.0.0.1", port, 30s, slave->pid())) << testsupport::ReadAll(log);
    return slave;
  };
  auto slave = startSlave();
  layout.devices.push_back({"py", port, 1});
  std::string why;
  ASSERT_TRUE(plant.Start(layout.Json(), layout.Keys(), &why)) << why;
  std::this_thread::sleep_for(1s);

  const double before = plant.Failures(port, {"eof", "reset", "refused", "dial"});
  const int64_t killed = NowMs();
  kill(slave->pid(), SIGKILL);
  ASSERT_TRUE(slave->Wait(5s));
  std::this_thread::sleep_for(3s);
  const double failures = plant.Failures(port, {"eof", "reset", "refused", "dial"}) - before;
  EXPECT_GT(failures, 0);
  const std::string byClass = FailureClasses(plant.Metrics(), port);
  slave = startSlave();
  const int64_t restarted = NowMs();
  std::optional<int64_t> back;
  EXPECT_TRUE(WaitFor([&] { return (back = plant.points().FirstAfter("t1/py", restarted)).has_value(); }, 15s))
      << plant.Log();
  // Punctuality is only a figure here: the slave's own start-up (a Python
  // process) takes a core for a moment, which a loaded machine feels.
  Timeliness t = MeasureTimeliness(plant.points(), calm, layout.PeriodMs(), killed, NowMs());
  EXPECT_EQ(SilentSeconds(plant.points(), calm, killed, NowMs()), 0);
  Delivery d = plant.Quiesce();
  EXPECT_EQ(d.lost(), 0) << "published " << d.published << ", received " << d.received;
  Exit e = plant.Terminate(10s);
  EXPECT_EQ(e.status, 0) << plant.Log();
  PrintFigures("slave_process_killed",
               {{"healthy_on_time", Percent(t.Share())},
                {"down_ms", std::to_string(restarted - killed)},
                {"faulty_classes", byClass},
                {"lost", std::to_string(d.lost())},
                {"recovery_ms", back ? std::to_string(*back - restarted) : "never"}});
}

// Faults of every kind on random gateways, several at once, for a minute
// (full run only): under the sanitizers this is where a race between a
// failing exchange, its re-dial and the next poll would show. Devices whose
// gateway is healthy at the time keep their period; all come back at the end.
TEST(RandomFaults, ChurnOnEightGateways) {
  if (!FullRun()) GTEST_SKIP() << "set MRT_FAULTS_FULL=1";
  Plant plant;
  Layout layout;
  std::vector<uint16_t> ports;
  for (int g = 0; g < 8; ++g) {
    ports.push_back(plant.AddGateway());
    ASSERT_NE(ports.back(), 0);
    layout.devices.push_back({"r" + std::to_string(g) + "a", ports.back(), 1});
    layout.devices.push_back({"r" + std::to_string(g) + "b", ports.back(), 2});
  }
  std::string why;
  ASSERT_TRUE(plant.Start(layout.Json(), layout.Keys(), &why)) << why;
  const int64_t period = layout.PeriodMs();
  const std::vector<sim::Faults> kinds = {
      With([](sim::Faults& f) { f.silent = true; }),          With([](sim::Faults& f) { f.delay = 1500ms; }),
      With([](sim::Faults& f) { f.bad_crc = true; }),         With([](sim::Faults& f) { f.wrong_slave = true; }),
      With([](sim::Faults& f) { f.exception_addresses = {0, 2}; }), With([](sim::Faults& f) { f.close_on_request = true; }),
      With([](sim::Faults& f) { f.refuse = true; }),          With([](sim::Faults& f) { f.reset_mid_answer = true; }),
      With([](sim::Faults& f) { f.answer_twice = true; })};
  struct Span {
    size_t gateway;
    int64_t from, to;
  };
  std::vector<Span> spans;
  std::vector<int64_t> clearAt(ports.size(), 0);  // 0: healthy
  unsigned seed = 777;
  auto next = [&seed](unsigned n) { return seed = seed * 1103515245u + 12345u, ((seed >> 16) & 0x7fff) % n; };
  const int64_t start = NowMs();
  int injected = 0;
  while (NowMs() < start + 60000) {
    const int64_t now = NowMs();
    for (size_t g = 0; g < ports.size(); ++g)
      if (clearAt[g] != 0 && clearAt[g] <= now) {
        plant.gateways().SetFaults(ports[g], {});
        for (auto& sp : spans)
          if (sp.gateway == g && sp.to == 0) sp.to = now;
        clearAt[g] = 0;
      }
    const size_t g = next(static_cast<unsigned>(ports.size()));
    if (clearAt[g] == 0) {
      const sim::Faults& f = kinds[next(static_cast<unsigned>(kinds.size()))];
      plant.gateways().SetFaults(ports[g], f);
      if (f.refuse) plant.gateways().DropConnections(ports[g]);
      clearAt[g] = now + 2000 + next(3000);
      spans.push_back({g, now, 0});
      ++injected;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(500 + next(1000)));
  }
  const int64_t cleared = NowMs();
  for (size_t g = 0; g < ports.size(); ++g) plant.gateways().SetFaults(ports[g], {});
  for (auto& sp : spans)
    if (sp.to == 0) sp.to = cleared;
  for (const auto& key : layout.Keys())
    EXPECT_TRUE(WaitFor([&] { return plant.points().FirstAfter(key, cleared).has_value(); }, 15s)) << key;

  // Healthy spans: away from the gateway's faults by a period before and
  // three after (a fault's last exchange may run to its time-out).
  testsupport::TimelinessCounter healthy;
  for (size_t g = 0; g < ports.size(); ++g) {
    int64_t cursor = start;
    std::vector<std::pair<int64_t, int64_t>> bad;
    for (const auto& sp : spans)
      if (sp.gateway == g) bad.push_back({sp.from - period, sp.to + 3 * period + 1000});
    std::sort(bad.begin(), bad.end());
    std::vector<std::pair<int64_t, int64_t>> good;
    for (const auto& [f, t] : bad) {
      if (f > cursor) good.push_back({cursor, f});
      cursor = std::max(cursor, t);
    }
    if (cursor < cleared) good.push_back({cursor, cleared});
    for (const char* unit : {"a", "b"}) {
      auto times = plant.points().Times("t1/r" + std::to_string(g) + unit);
      std::sort(times.begin(), times.end());
      for (const auto& [f, t] : good) healthy.Add(times, period, f, t);
    }
  }
  Timeliness t = healthy.Result();
  EXPECT_GE(t.Share(), 0.9);
  Delivery d = plant.Quiesce();
  EXPECT_EQ(d.lost(), 0) << "published " << d.published << ", received " << d.received;
  Exit e = plant.Terminate(10s);
  EXPECT_TRUE(e.exited);
  EXPECT_EQ(e.status, 0) << plant.Log();
  PrintFigures("random_faults_60s", {{"faults", std::to_string(injected)},
                                     {"healthy_on_time", Percent(t.Share())},
                                     {"healthy_polls", std::to_string(t.polls)},
                                     {"healthy_p99_late_ms", std::to_string(t.p99LateMs)},
                                     {"lost", std::to_string(d.lost())}});
}

// A lone device whose gateway stops answering: its failed reads are reported
// to the platform as driver-log lines at once, though no point of any device
// goes out to carry them along.
TEST(DriverLogs, ALoneFailingDeviceReportsItsReadErrors) {
  Plant plant;
  const uint16_t port = plant.AddGateway();
  ASSERT_NE(port, 0);
  Layout layout;
  layout.devices.push_back({"lone", port, 1});
  std::string why;
  ASSERT_TRUE(plant.Start(layout.Json(), layout.Keys(), &why)) << why;
  plant.gateways().SetFaults(port, With([](sim::Faults& f) { f.bad_crc = true; }));
  const double before = plant.Failures(port, {"crc"});
  ASSERT_TRUE(WaitFor([&] { return plant.Failures(port, {"crc"}) >= before + 4; }, 10s)) << plant.Log();
  const std::string topic = "logs/p1/error/t1/lone";
  const uint64_t logged = plant.points().Others(topic);
  const double failed = plant.Failures(port, {"crc"});
  // One error line per failed read; a second is plenty for them to arrive.
  EXPECT_TRUE(WaitFor([&] { return plant.points().Others(topic) >= logged + 2; }, 2s))
      << "error lines received: " << plant.points().Others(topic) << " for " << failed
      << " failed reads; queued in the daemon: " << plant.Metrics().Sum("modbus_rtutcp_publish_queue_length");
}

}  // namespace
}  // namespace faults
