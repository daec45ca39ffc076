// Units sharing one serial gateway, the whole daemon: an absent unit, a unit
// that answers after its time-out, a unit that comes back after half a
// minute, and a gateway that half-closes its connection.
#include <gtest/gtest.h>

#include <thread>

#include "tests/faults/plant.h"

namespace faults {
namespace {

using testsupport::MeasureTimeliness;
using testsupport::NowMs;
using testsupport::Timeliness;
using testsupport::WaitFor;

size_t PointsBetween(const testsupport::PointLog& log, const std::string& device, int64_t fromMs, int64_t toMs) {
  size_t n = 0;
  for (int64_t t : log.Times(device)) n += t >= fromMs && t < toMs;
  return n;
}

// Five healthy units (1..5) and a sixth device on unit 6 of one gateway,
// interval 1 s, time-out 2 s. Unit 6 has no tables: the gateway stays silent for it.
struct Line {
  Plant plant;
  uint16_t port = 0;
  Layout layout;
  std::vector<std::string> healthy;

  bool Build() {
    port = plant.AddGateway();
    if (port == 0) return false;
    sim::Simulator& gw = plant.gateways();
    gw.SetAnySlave(port, false);
    for (uint8_t unit = 1; unit <= 5; ++unit) gw.Set(port, unit, sim::Table::Holding, 0, {1500, 0, 0x4148, 0x0000});
    layout.interval = 1;
    layout.timeout = 2;
    for (uint8_t unit = 1; unit <= 6; ++unit) layout.devices.push_back({"u" + std::to_string(unit), port, unit});
    for (int unit = 1; unit <= 5; ++unit) healthy.push_back("t1/u" + std::to_string(unit));
    return true;
  }
};

TEST(SharedLine, AnAbsentUnitDoesNotStarveFiveHealthyOnes) {
  Line line;
  ASSERT_TRUE(line.Build());
  std::string why;
  const int64_t configured = NowMs();
  ASSERT_TRUE(line.plant.Start(line.layout.Json(), line.healthy, &why)) << why;
  // The configuration arrived before the first points; a window that starts
  // 4 s after this moment starts at least 4 s after it.
  const int64_t from = std::max(configured, NowMs() - 1000) + 4000;
  const int64_t to = from + 20000;
  std::this_thread::sleep_for(std::chrono::milliseconds(to - NowMs() + 1500));
  for (const std::string& d : line.healthy)
    EXPECT_GE(PointsBetween(line.plant.points(), d, from, to), 18u) << d;
  // From the absent unit's third poll on (its three time-outs take 6 s).
  const Timeliness t = MeasureTimeliness(line.plant.points(), line.healthy, 1000, from + 3000, to);
  EXPECT_GE(t.Share(), 0.95);
  EXPECT_EQ(line.plant.gateways().Stats(line.port).accepted, 1u) << "the shared line was re-dialled";
  auto m = line.plant.Metrics();
  EXPECT_EQ(m.Sum("modbus_rtutcp_device_suspended", {"device=\"u6\""}), 1);
  EXPECT_GT(m.Sum("modbus_rtutcp_device_skipped_polls_total", {"device=\"u6\""}), 10);
  EXPECT_EQ(m.Sum("modbus_rtutcp_device_timeouts_total", {"device=\"u6\""}),
            3 + m.Sum("modbus_rtutcp_device_probes_total", {"device=\"u6\""}));
  EXPECT_EQ(line.plant.points().Others("logs/p1/error/t1/u6") >= 1, true);
  PrintFigures("shared_line_absent_unit", {{"healthy_on_time", Percent(t.Share())},
                                           {"healthy_p99_late_ms", std::to_string(t.p99LateMs)}});
  Exit e = line.plant.Terminate(10s);
  EXPECT_EQ(e.status, 0) << line.plant.Log();
}

// Unit 6 answers 2.5 s after each request, half a second after its time-out:
// its answers turn up during other units' exchanges and are dropped there.
TEST(SharedLine, ALateUnitNeverFailsAnotherUnitsExchange) {
  Line line;
  ASSERT_TRUE(line.Build());
  sim::Simulator& gw = line.plant.gateways();
  gw.Set(line.port, 6, sim::Table::Holding, 0, {1500, 0, 0x4148, 0x0000});
  sim::Faults slow;
  slow.unit_delay[6] = 2500ms;
  gw.SetFaults(line.port, slow);
  std::string why;
  ASSERT_TRUE(line.plant.Start(line.layout.Json(), line.healthy, &why)) << why;
  const int64_t from = NowMs();
  std::this_thread::sleep_for(12s);
  const std::string host = "host=\"127.0.0.1:" + std::to_string(line.port) + "\"";
  auto m = line.plant.Metrics();
  EXPECT_GE(m.Sum("modbus_rtutcp_gateway_late_answers_total", {host}), 1);
  EXPECT_EQ(line.plant.Failures(line.port, {"crc", "slave_id"}), 0);
  EXPECT_EQ(gw.Stats(line.port).accepted, 1u);
  const Timeliness t = MeasureTimeliness(line.plant.points(), line.healthy, 1000, from, NowMs());
  PrintFigures("shared_line_late_unit",
               {{"late_answers", std::to_string(m.Sum("modbus_rtutcp_gateway_late_answers_total", {host}))},
                {"healthy_on_time", Percent(t.Share())}});
  Exit e = line.plant.Terminate(10s);
  EXPECT_EQ(e.status, 0) << line.plant.Log();
}

// Unit 6 is away for 30 s and comes back: polled again within the longest
// probe interval plus a period.
TEST(SharedLine, AUnitBackAfterThirtySecondsIsPolledAgain) {
  Line line;
  ASSERT_TRUE(line.Build());
  line.plant.SetDriverSettings("  probeMax: 8\n");
  std::string why;
  ASSERT_TRUE(line.plant.Start(line.layout.Json(), line.healthy, &why)) << why;
  std::this_thread::sleep_for(30s);
  EXPECT_EQ(line.plant.Metrics().Sum("modbus_rtutcp_device_suspended", {"device=\"u6\""}), 1);
  const int64_t back = NowMs();
  line.plant.gateways().Set(line.port, 6, sim::Table::Holding, 0, {1500, 0, 0x4148, 0x0000});
  ASSERT_TRUE(WaitFor([&] { return line.plant.points().FirstAfter("t1/u6", back).has_value(); }, 10s))
      << line.plant.Log();
  const int64_t recovered = *line.plant.points().FirstAfter("t1/u6", back) - back;
  EXPECT_LE(recovered, 8000 + 1000);
  EXPECT_EQ(line.plant.Metrics().Sum("modbus_rtutcp_device_suspended", {"device=\"u6\""}), 0);
  PrintFigures("shared_line_unit_back", {{"recovered_ms", std::to_string(recovered)}});
  Exit e = line.plant.Terminate(10s);
  EXPECT_EQ(e.status, 0) << line.plant.Log();
}

// A gateway that ends its sending side: the next exchange fails at once as
// end of stream, the line is dialled again, and polling goes on without
// waiting out a time-out.
TEST(SharedLine, AHalfClosedGatewayIsDialledAgainAtOnce) {
  Plant plant;
  const uint16_t port = plant.AddGateway();
  ASSERT_NE(port, 0);
  Layout layout;
  layout.interval = 0.5;
  layout.timeout = 5;
  layout.devices.push_back({"a", port, 1});
  layout.devices.push_back({"b", port, 2});
  std::string why;
  ASSERT_TRUE(plant.Start(layout.Json(), layout.Keys(), &why)) << why;
  std::this_thread::sleep_for(1s);
  const int64_t closed = NowMs();
  plant.gateways().HalfCloseConnections(port);
  std::this_thread::sleep_for(4s);
  EXPECT_GE(plant.gateways().Stats(port).accepted, 2u);
  EXPECT_EQ(plant.Failures(port, {"timeout"}), 0);
  EXPECT_GE(plant.Failures(port, {"eof"}), 1);
  EXPECT_EQ(SilentSeconds(plant.points(), layout.Keys(), closed, closed + 4000), 0);
  Exit e = plant.Terminate(10s);
  EXPECT_EQ(e.status, 0) << plant.Log();
}

}  // namespace
}  // namespace faults
