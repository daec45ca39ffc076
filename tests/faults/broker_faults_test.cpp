// The message broker goes away under the running daemon and comes back:
// polling never waits for it, publishing resumes by itself, and what the
// daemon counted as published reached the subscriber.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "tests/faults/plant.h"

namespace faults {
namespace {

using testsupport::NowMs;
using testsupport::WaitFor;

struct OutageCase {
  const char* name;
  Broker broker;
  std::chrono::seconds down;  // how long the broker stays stopped
  bool quick = true;
};

void PrintTo(const OutageCase& c, std::ostream* os) { *os << c.name; }

class BrokerOutage : public testing::TestWithParam<OutageCase> {};

TEST_P(BrokerOutage, PollingGoesOnAndPublishingResumes) {
  const OutageCase& c = GetParam();
  if (!c.quick && !FullRun()) GTEST_SKIP() << "set MRT_FAULTS_FULL=1";
  Plant plant(c.broker);
  Layout layout;
  for (int g = 0; g < 3; ++g) {
    uint16_t port = plant.AddGateway();
    ASSERT_NE(port, 0);
    layout.devices.push_back({"d" + std::to_string(g) + "a", port, 1});
    layout.devices.push_back({"d" + std::to_string(g) + "b", port, 2});
  }
  std::string why;
  ASSERT_TRUE(plant.Start(layout.Json(), layout.Keys(), &why)) << why;
  std::this_thread::sleep_for(1s);

  const auto before = plant.Metrics();
  const int64_t down = NowMs();
  auto stopBroker = [&] { return c.broker == Broker::Mqtt ? plant.mosquitto()->Stop() : plant.rabbit()->Stop(); };
  auto startBroker = [&] { return c.broker == Broker::Mqtt ? plant.mosquitto()->Start() : plant.rabbit()->Start(); };
  // Polls counted every half second from the stop until the broker is back
  // (its start-up included): a second without a poll is a stall.
  std::vector<std::pair<int64_t, double>> samples;
  std::atomic<bool> sampling{true};
  std::thread sampler([&] {
    while (sampling) {
      samples.emplace_back(NowMs(), plant.PollsTotal());
      std::this_thread::sleep_for(500ms);
    }
  });
  const bool stopped = stopBroker();
  std::this_thread::sleep_for(c.down);
  const bool daemonLived = plant.DaemonRunning();
  const bool started = startBroker();
  const int64_t up = NowMs();
  sampling = false;
  sampler.join();
  ASSERT_TRUE(stopped && started);
  ASSERT_TRUE(daemonLived) << plant.Log();
  int stalls = 0;
  for (size_t i = 0, j = 0; i < samples.size(); ++i) {
    while (j < samples.size() && samples[j].first < samples[i].first + 1000) ++j;
    if (j < samples.size() && samples[j].second <= samples[i].second) ++stalls;
  }
  // Due over the span the samples cover (it ends up to half a second before
  // the broker is back): measured against the whole outage, a count that
  // kept pace read as 89%.
  const double spanMs = static_cast<double>(samples.back().first - samples.front().first);
  const double expected = static_cast<double>(layout.devices.size()) * spanMs / static_cast<double>(layout.PeriodMs());
  const double kept = (samples.back().second - samples.front().second) / expected;

  // Publishing resumes by itself (the client's reconnect back-off decides when).
  std::optional<int64_t> back;
  EXPECT_TRUE(WaitFor([&] { return (back = plant.points().FirstArrivalAfter(layout.Keys(), up)).has_value(); }, 120s))
      << plant.Log();
  std::this_thread::sleep_for(2s);
  auto after = plant.Metrics();
  Delivery d = plant.Quiesce();
  Exit e = plant.Terminate(10s);
  EXPECT_EQ(stalls, 0) << "one-second spans of the outage without a poll";
  EXPECT_GE(kept, 0.9) << "polls during the outage, of those due";
  // MQTT publishes with QoS 0: what was written into the broker's socket as
  // it stopped is gone, though the client reported it sent (a fraction of a
  // second of traffic). Anything beyond that was lost elsewhere.
  EXPECT_LE(d.lost(), c.broker == Broker::Mqtt ? 60 : 0) << "published " << d.published << ", received " << d.received;
  EXPECT_TRUE(e.exited);
  EXPECT_EQ(e.status, 0) << plant.Log();
  auto delta = [&](const char* family) {
    return std::to_string(static_cast<int64_t>(after.Sum(family) - before.Sum(family)));
  };
  PrintFigures(std::string("broker_") + c.name,
               {{"down_ms", std::to_string(up - down)},
                {"polls_kept", Percent(kept)},
                {"failed_during", delta("modbus_rtutcp_publish_failures_total")},
                {"dropped_during", delta("modbus_rtutcp_publish_dropped_total")},
                {"published", std::to_string(d.published)},
                {"received", std::to_string(d.received)},
                {"lost", std::to_string(d.lost())},
                {"queued_at_end", std::to_string(d.queued)},
                {"recovery_ms", back ? std::to_string(*back - up) : "never"}});
}

INSTANTIATE_TEST_SUITE_P(Brokers, BrokerOutage,
                         testing::Values(OutageCase{"mosquitto_5s", Broker::Mqtt, 5s},
                                         OutageCase{"mosquitto_30s", Broker::Mqtt, 30s, false},
                                         OutageCase{"rabbitmq_restart", Broker::Rabbit, 1s}),
                         [](const testing::TestParamInfo<OutageCase>& i) { return std::string(i.param.name); });

}  // namespace
}  // namespace faults
