// The broker goes away under a daemon polling fast, with the outbox on: the
// points polled meanwhile wait on disk and reach the subscriber once the
// broker is back, each device's in the order they were polled. The daemon
// killed outright during the outage loses at most what it had not synced.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "tests/faults/plant.h"

namespace faults {
namespace {

using testsupport::NowMs;
using testsupport::WaitFor;

struct OutboxCase {
  const char* name;
  Broker broker;
  std::chrono::seconds down;
  bool kill = false;  // SIGKILL the daemon halfway through the outage and start it again
};

void PrintTo(const OutboxCase& c, std::ostream* os) { *os << c.name; }

class OutboxOutage : public testing::TestWithParam<OutboxCase> {};

TEST_P(OutboxOutage, EveryPointPolledMeanwhileArrivesInDeviceOrder) {
  const OutboxCase& c = GetParam();
  Plant plant(c.broker);
  Layout layout;
  layout.interval = 0.05;
  for (int g = 0; g < 3; ++g) {
    uint16_t port = plant.AddGateway();
    ASSERT_NE(port, 0);
    for (uint8_t u = 1; u <= 4; ++u) layout.devices.push_back({"d" + std::to_string(g) + std::to_string(u), port, u});
  }
  // Some 1,200 messages a second (points and their log lines) against an
  // in-memory queue of 1,000.
  plant.SetMqSettings("  queueCapacity: 1000\n  outbox:\n    dir: " + (plant.dir() / "outbox").string() +
                      "\n    replayRate: 2000\n    syncInterval: 1s\n");
  std::string why;
  ASSERT_TRUE(plant.Start(layout.Json(), layout.Keys(), &why)) << why;
  std::this_thread::sleep_for(1s);

  auto stopBroker = [&] { return c.broker == Broker::Mqtt ? plant.mosquitto()->Stop() : plant.rabbit()->Stop(); };
  auto startBroker = [&] { return c.broker == Broker::Mqtt ? plant.mosquitto()->Start() : plant.rabbit()->Start(); };
  auto polls = [&] {
    std::map<std::string, double> p;
    auto m = plant.Metrics();
    for (const auto& d : layout.devices)
      p[d.id] = m.Value("modbus_rtutcp_device_polls_total" + testsupport::Labels({{"table", "t1"}, {"device", d.id}}));
    return p;
  };
  // Spans of sampling times that must arrive in full, with the polls the
  // daemon counted in each.
  struct Span {
    int64_t from, to;
    std::map<std::string, double> before, after;
  };
  std::vector<Span> spans;

  ASSERT_TRUE(stopBroker());
  // Points written into the broker's socket as it went are QoS 0 and gone
  // (the client reported them sent): the span begins once the loss is seen.
  std::this_thread::sleep_for(1s);
  spans.push_back({NowMs(), 0, polls(), {}});
  int64_t killedAt = 0;
  double stored = 0;
  int64_t up = 0;
  if (c.kill) {
    std::this_thread::sleep_for(c.down / 2);
    spans.back().after = polls();
    spans.back().to = NowMs();
    stored = plant.Metrics().Sum("modbus_rtutcp_outbox_stored_total");
    ASSERT_TRUE(plant.KillDaemon());
    killedAt = NowMs();
    std::this_thread::sleep_for(c.down / 2);
    // The daemon does not start without its broker: started again once the
    // broker is back, it replays what the killed one stored.
    ASSERT_TRUE(startBroker());
    up = NowMs();
    ASSERT_TRUE(plant.RestartDaemon()) << plant.Log();
  } else {
    std::this_thread::sleep_for(c.down);
    spans.back().after = polls();
    spans.back().to = NowMs();
    stored = plant.Metrics().Sum("modbus_rtutcp_outbox_stored_total");
    ASSERT_TRUE(startBroker());
    up = NowMs();
  }

  // Replayed in full (the records left fall to nought), then polling stops.
  bool drained = WaitFor(
      [&] {
        auto m = plant.Metrics();
        return m.ok && m.Sum("modbus_rtutcp_outbox_replayed_total") > 0 && m.Sum("modbus_rtutcp_outbox_records") == 0;
      },
      180s);
  const int64_t drainedAt = NowMs();
  auto figures = plant.Metrics();
  Delivery d = plant.Quiesce();
  EXPECT_TRUE(drained) << plant.Log();

  int64_t missing = 0, outOfOrder = 0, expected = 0;
  for (const auto& dev : layout.devices) {
    const std::vector<int64_t> times = plant.points().Times("t1/" + dev.id);
    for (size_t i = 1; i < times.size(); ++i) outOfOrder += times[i] <= times[i - 1];
    for (const Span& s : spans) {
      const auto in = std::count_if(times.begin(), times.end(), [&](int64_t t) { return t >= s.from && t < s.to; });
      // The polls counted between the two scrapes, a poll at either edge aside.
      const int64_t due = static_cast<int64_t>(s.after.at(dev.id) - s.before.at(dev.id)) - 1;
      expected += due;
      missing += std::max<int64_t>(0, due - in);
    }
  }
  EXPECT_GT(stored, 0);
  EXPECT_EQ(outOfOrder, 0) << "points of a device that arrived before an earlier one";
  // Killed, the daemon may lose what it had not synced: at most one sync
  // interval of polls (and a poll in flight) per device.
  const int64_t allowed = c.kill ? static_cast<int64_t>(layout.devices.size()) * (1000 / layout.PeriodMs() + 2) : 0;
  EXPECT_LE(missing, allowed) << "of " << expected << " polled during the outage\n" << plant.Log();
  const double replayed = figures.Sum("modbus_rtutcp_outbox_replayed_total");
  PrintFigures(std::string("outbox_") + c.name,
               {{"polled_during", std::to_string(expected)},
                {"missing", std::to_string(missing)},
                {"out_of_order", std::to_string(outOfOrder)},
                {"stored", std::to_string(static_cast<int64_t>(stored))},
                {"replayed", std::to_string(static_cast<int64_t>(replayed))},
                {"replay_s", std::to_string((drainedAt - up) / 1000.0)},
                {"killed_at_ms", std::to_string(killedAt)},
                {"published", std::to_string(d.published)},
                {"received", std::to_string(d.received)}});
  Exit e = plant.Terminate(10s);
  EXPECT_TRUE(e.exited);
}

INSTANTIATE_TEST_SUITE_P(Brokers, OutboxOutage,
                         testing::Values(OutboxCase{"mosquitto", Broker::Mqtt, 8s},
                                         OutboxCase{"rabbitmq", Broker::Rabbit, 8s},
                                         OutboxCase{"mosquitto_daemon_killed", Broker::Mqtt, 8s, true}),
                         [](const testing::TestParamInfo<OutboxCase>& i) { return std::string(i.param.name); });

}  // namespace
}  // namespace faults
