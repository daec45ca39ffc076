// SIGTERM while the daemon is busy with something slow: a dial that hangs,
// a command waiting for a slow gateway, a configuration being applied. The
// process ends with status 0 within the shutdown bound (15 s, as the README
// states it) and never hangs.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "tests/faults/plant.h"
#include "tests/support/faults_blackhole.h"

namespace faults {
namespace {

using testsupport::WaitFor;

constexpr auto kShutdownBound = 15s;

struct Busy {
  Layout layout;
  // Brings the running daemon into the busy state; false when it did not get there.
  std::function<bool(Plant&)> enter;
};

struct SigtermCase {
  const char* name;
  // The layout and how to get busy, given a healthy gateway, a slow one
  // (answers after 4 s) and a blackhole.
  std::function<Busy(uint16_t healthy, uint16_t slow, uint16_t hole)> busy;
};

void PrintTo(const SigtermCase& c, std::ostream* os) { *os << c.name; }

class Sigterm : public testing::TestWithParam<SigtermCase> {};

TEST_P(Sigterm, EndsWithStatusZeroWithinTheBound) {
  const SigtermCase& c = GetParam();
  Plant plant;
  const uint16_t healthy = plant.AddGateway();
  const uint16_t slow = plant.AddGateway();
  testsupport::Blackhole hole;
  ASSERT_TRUE(healthy && slow && hole.port());
  sim::Faults late;
  late.delay = 4s;
  plant.gateways().SetFaults(slow, late);
  Busy busy = c.busy(healthy, slow, hole.port());
  std::string why;
  ASSERT_TRUE(plant.Start(busy.layout.Json(), {"t1/calm"}, &why)) << why;
  ASSERT_TRUE(busy.enter(plant)) << plant.Log();

  Exit e = plant.Terminate(kShutdownBound + 20s);
  ASSERT_TRUE(e.exited) << "still running 35 s after SIGTERM: " << plant.Log();
  EXPECT_EQ(e.status, 0) << plant.Log();
  EXPECT_LE(e.ms, std::chrono::milliseconds(kShutdownBound).count()) << plant.Log();
  PrintFigures(std::string("sigterm_") + c.name,
               {{"shutdown_ms", std::to_string(e.ms)}, {"status", std::to_string(e.status)}});
}

Layout Calm(uint16_t healthy) {
  Layout l;
  l.timeout = 8;  // dials and exchanges that take their time
  l.devices.push_back({"calm", healthy, 1});
  return l;
}

Busy DuringADial(uint16_t healthy, uint16_t, uint16_t hole) {
  Layout l = Calm(healthy);
  l.devices.push_back({"unreachable", hole, 1});
  const std::string host = "host=\"127.0.0.1:" + std::to_string(hole) + "\"";
  return {l, [host](Plant& plant) {
            // A dial of the blackhole has begun; it lasts the 8 s time-out.
            return WaitFor([&] { return plant.Metrics().Sum("modbus_rtutcp_gateway_dials_total", {host}) >= 1; }, 10s);
          }};
}

Busy DuringACommand(uint16_t healthy, uint16_t slow, uint16_t) {
  Layout l = Calm(healthy);
  l.devices.push_back({"sluggish", slow, 1});
  return {l, [slow](Plant& plant) {
            plant.gateways().ClearRequests(slow);
            auto id = plant.mgr().Send(
                manager::StreamKind::Run,
                {"t1", "sluggish", {}, "1",
                 R"({"name":"set","ops":[{"offset":0,"area":"register","dataType":"Int16BE","value":7}]})", "", ""});
            if (!id) return false;
            // The write has reached the gateway, which answers 4 s later.
            return WaitFor([&] {
              for (const auto& r : plant.gateways().Requests(slow))
                if (r.size() > 1 && r[1] == 16) return true;
              return false;
            }, 20s);
          }};
}

Busy DuringAConfigurationChange(uint16_t healthy, uint16_t slow, uint16_t hole) {
  Layout l = Calm(healthy);
  for (int i = 0; i < 20; ++i) l.devices.push_back({"slow" + std::to_string(i), slow, static_cast<uint8_t>(i + 1)});
  l.devices.push_back({"unreachable", hole, 1});
  return {l, [l](Plant& plant) mutable {
            // Exchanges with the slow gateway and a dial are under way when
            // the new configuration closes every connection.
            std::this_thread::sleep_for(1500ms);
            l.devices.pop_back();
            l.devices.push_back({"other", l.devices[0].port, 2});
            auto id = plant.mgr().Send(manager::StreamKind::Start, {"", "", {}, "", l.Json(), "", ""});
            std::this_thread::sleep_for(100ms);
            return id.has_value();
          }};
}

INSTANTIATE_TEST_SUITE_P(Busy, Sigterm,
                         testing::Values(SigtermCase{"during_dial", DuringADial},
                                         SigtermCase{"during_command", DuringACommand},
                                         SigtermCase{"during_config_change", DuringAConfigurationChange}),
                         [](const testing::TestParamInfo<SigtermCase>& i) { return std::string(i.param.name); });

}  // namespace
}  // namespace faults
