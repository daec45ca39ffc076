// Units that share one gateway line: a dead, slow or returning unit never
// starves the others, and a gateway of one device keeps close and re-dial.
#include <gtest/gtest.h>

#include <thread>

#include "internal/services/modbus/driver.h"
#include "internal/services/modbus/driver_test_support.h"

namespace services {
namespace {

using namespace drivertest;
using sim::Table;

class SharedLineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto p = sim_.AddGateway();
    ASSERT_TRUE(p);
    port_ = *p;
    for (uint8_t unit = 1; unit <= 5; ++unit) sim_.Set(port_, unit, Table::Holding, 0, {unit});
  }
  void TearDown() override { (void)drv_->Stop(ctx_, app_); }

  // Units 1..5 and the sixth device on unit 6, every `interval` seconds.
  std::string Plant(double interval, int timeout) {
    const char* tag = R"([{"id":"v","offset":0,"area":3,"dataType":"Int16BE"},
                          {"id":"w","offset":20,"area":3,"dataType":"Int16BE"},
                          {"id":"c","offset":0,"area":1,"dataType":"Boolean"}])";
    std::string devices;
    for (int unit = 1; unit <= 6; ++unit) {
      devices += (unit > 1 ? "," : "") + Device("u" + std::to_string(unit), port_, unit, tag,
                                                R"("timeout":)" + std::to_string(timeout) + R"(,"interval":)" +
                                                    std::to_string(interval));
    }
    return Config(devices);
  }
  const DeviceFigures* Figures(const std::vector<DeviceFigures>& all, const std::string& id) {
    for (const auto& d : all)
      if (d.device == id) return &d;
    return nullptr;
  }

  sim::Simulator sim_;
  uint16_t port_ = 0;
  RecordingApp app_;
  base::Context ctx_;
  std::unique_ptr<ModbusRTUTCPDriver> drv_ =
      NewModbusRTUTCPDriver({.suspendAfter = 3, .probeMax = std::chrono::milliseconds(1600)});
};

// An absent unit times out once per poll (its other reads are skipped), never
// closes the line the others use, is suspended after three such polls, costs
// only short probes from then on, and is back at its first answer.
TEST_F(SharedLineTest, AnAbsentUnitIsSuspendedProbedAndComesBack) {
  ASSERT_TRUE(drv_->Start(ctx_, app_, Plant(0.2, 1)));
  std::this_thread::sleep_for(5s);
  auto figures = drv_->Devices();
  const DeviceFigures* absent = Figures(figures, "u6");
  ASSERT_TRUE(absent);
  EXPECT_TRUE(absent->suspended);
  EXPECT_EQ(absent->timeouts, 3u + absent->probes) << "one time-out per poll until suspended, then the probes'";
  EXPECT_EQ(absent->skippedReads, 6u);  // two more blocks in each of three polls
  EXPECT_GT(absent->skippedPolls, 5u);
  EXPECT_GE(absent->probes, 1u);
  EXPECT_EQ(sim_.Stats(port_).accepted, 1u) << "the line was re-dialled";
  // Healthy units: about 25 polls each in 5 s; the absent unit's three time-outs cost some.
  for (int unit = 1; unit <= 5; ++unit) EXPECT_GE(app_.Points("u" + std::to_string(unit)), 12u) << unit;
  EXPECT_EQ(app_.Logs("error", "设备无响应,暂停轮询:连续3次读取超时").size(), 1u);
  // Comes back: at the latest after the longest probe interval and a period.
  sim_.Set(port_, 6, Table::Holding, 0, {6});
  auto back = app_.WaitPoint("u6", 1, 3s);
  ASSERT_TRUE(back);
  EXPECT_EQ(Num(Field(*back, "v")), 6);
  EXPECT_EQ(app_.Logs("info", "设备恢复响应,恢复轮询").size(), 1u);
  figures = drv_->Devices();
  EXPECT_FALSE(Figures(figures, "u6")->suspended);
}

// A unit that answers after its time-out: the late answer is dropped when it
// turns up in another unit's exchange, which then gets its own answer.
TEST_F(SharedLineTest, ALateAnswerNeverFailsAnotherUnit) {
  sim_.Set(port_, 6, Table::Holding, 0, {6});
  sim::Faults slow;
  slow.unit_delay[6] = 1300ms;
  sim_.SetFaults(port_, slow);
  ASSERT_TRUE(drv_->Start(ctx_, app_, Plant(0.3, 1)));
  std::this_thread::sleep_for(4s);
  auto gateways = drv_->Gateways();
  ASSERT_EQ(gateways.size(), 1u);
  EXPECT_GE(gateways[0].stats.lateAnswers, 1u);
  EXPECT_EQ(gateways[0].stats.failuresByClass[static_cast<size_t>(FailureClass::SlaveId)], 0u);
  EXPECT_EQ(gateways[0].stats.failuresByClass[static_cast<size_t>(FailureClass::Crc)], 0u);
  auto figures = drv_->Devices();
  for (int unit = 1; unit <= 5; ++unit) {
    const DeviceFigures* f = Figures(figures, "u" + std::to_string(unit));
    ASSERT_TRUE(f);
    EXPECT_EQ(f->readFailures, 0u) << unit;
  }
  EXPECT_EQ(sim_.Stats(port_).accepted, 1u);
}

// A gateway that ends its sending side: the next exchange fails at once as
// end of stream and the line is dialled again, instead of waiting out the time-out.
TEST_F(SharedLineTest, AHalfClosedGatewayIsNoticedAtOnce) {
  ASSERT_TRUE(drv_->Start(ctx_, app_, Config(Device("u1", port_, 1,
                                                    R"([{"id":"v","offset":0,"area":3,"dataType":"Int16BE"}])",
                                                    R"("timeout":5,"interval":0.2)"))));
  ASSERT_TRUE(app_.WaitPoint("u1", 2));
  sim_.HalfCloseConnections(port_);
  const size_t before = app_.Points("u1");
  ASSERT_TRUE(app_.WaitPoint("u1", before + 3, 2s)) << "polling stalled on the half-closed connection";
  auto gateways = drv_->Gateways();
  ASSERT_EQ(gateways.size(), 1u);
  EXPECT_EQ(gateways[0].stats.failuresByClass[static_cast<size_t>(FailureClass::Timeout)], 0u);
  EXPECT_GE(sim_.Stats(port_).accepted, 2u);
}

// One device alone on its gateway keeps close and re-dial after every
// time-out, and is never suspended.
TEST_F(SharedLineTest, ALoneSilentDeviceKeepsCloseAndRedial) {
  ASSERT_TRUE(drv_->Start(ctx_, app_, Config(Device("u9", port_, 9,
                                                    R"([{"id":"v","offset":0,"area":3,"dataType":"Int16BE"},
                                                        {"id":"w","offset":20,"area":3,"dataType":"Int16BE"}])",
                                                    R"("timeout":1,"interval":0.2)"))));
  std::this_thread::sleep_for(4500ms);
  auto figures = drv_->Devices();
  ASSERT_EQ(figures.size(), 1u);
  EXPECT_FALSE(figures[0].suspended);
  EXPECT_EQ(figures[0].skippedReads, 0u);
  EXPECT_GE(figures[0].timeouts, 3u);
  EXPECT_GE(sim_.Stats(port_).accepted, 3u);
}

}  // namespace
}  // namespace services
