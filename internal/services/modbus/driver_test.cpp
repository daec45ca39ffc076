// The driver against real RTU-over-TCP peers: our gateway simulator and pymodbus.
#include "internal/services/modbus/driver.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include <asio/co_spawn.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/use_future.hpp>

#include "base/json.h"
#include "internal/services/client/handler.h"
#include "modbus/fake_gateway_test.h"
#include "modbus/test_frames.h"
#include "internal/services/modbus/driver_test_support.h"
#include "logger/logger.h"
#include "tests/support/process.h"
#include "tools/gateway_sim/simulator.h"

namespace services {
namespace {

using namespace std::chrono_literals;
using sim::Table;

using namespace drivertest;

class DriverTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto p = sim_.AddGateway();
    ASSERT_TRUE(p);
    port_ = *p;
    sim_.Set(port_, 1, Table::Holding, 0, {0});  // slave 1 answers
  }
  void TearDown() override { (void)drv_->Stop(ctx_, app_); }

  sim::Simulator sim_;
  uint16_t port_ = 0;
  RecordingApp app_;
  base::Context ctx_;
  std::unique_ptr<ModbusRTUTCPDriver> drv_ = NewModbusRTUTCPDriver();
};

const char* kMixedTags = R"([
  {"id":"h0","offset":0,"area":3,"dataType":"Int16BE"},
  {"id":"h1","offset":1,"area":3,"dataType":"Int16BE"},
  {"id":"f10","offset":10,"area":3,"dataType":"FloatBE"},
  {"id":"i4","offset":4,"area":4,"dataType":"UInt16BE"},
  {"id":"c0","offset":0,"area":1,"dataType":"Boolean"},
  {"id":"c2","offset":2,"area":1,"dataType":"Boolean"},
  {"id":"d1","offset":1,"area":2,"dataType":"Boolean"},
  {"id":"bit","offset":1,"area":3,"dataType":"Int16BE","index":1}
])";

void FillMixed(sim::Simulator& s, uint16_t port, uint8_t unit) {
  s.Set(port, unit, Table::Holding, 0, {0xFF85, 0x0002});
  s.Set(port, unit, Table::Holding, 10, {0x4148, 0x0000});  // 12.5
  s.Set(port, unit, Table::Input, 4, {65000});
  s.Set(port, unit, Table::Coils, 0, {1, 0, 1});
  s.Set(port, unit, Table::Discrete, 0, {0, 1});
}

void ExpectMixed(const entity::Point& p) {
  EXPECT_EQ(p.Table, "t1");
  EXPECT_EQ(Num(Field(p, "h0")), -123);
  EXPECT_EQ(Num(Field(p, "h1")), 2);
  EXPECT_EQ(Num(Field(p, "f10")), 12.5);
  EXPECT_EQ(Num(Field(p, "i4")), 65000);
  EXPECT_EQ(Num(Field(p, "c0")), 1);
  EXPECT_EQ(Num(Field(p, "c2")), 1);
  EXPECT_EQ(Num(Field(p, "d1")), 1);
  EXPECT_EQ(Num(Field(p, "bit")), 1);
}

TEST_F(DriverTest, PollsAllFourAreasInBlocksAndRegisterByRegister) {
  FillMixed(sim_, port_, 1);
  FillMixed(sim_, port_, 2);
  std::string devices = Device("blocks", port_, 1, kMixedTags) + "," +
                        Device("single", port_, 2, kMixedTags, R"("singleRegisterRead":true)");
  ASSERT_TRUE(drv_->Start(ctx_, app_, Config(devices)));
  auto blocks = app_.WaitPoint("blocks");
  auto single = app_.WaitPoint("single");
  ASSERT_TRUE(blocks && single);
  ExpectMixed(*blocks);
  ExpectMixed(*single);
  // Both devices share the gateway's one connection, each request with its own slave id.
  EXPECT_EQ(sim_.Stats(port_).accepted, 1u);
  bool quantity_one_only = true, saw_block = false;
  for (const auto& r : sim_.Requests(port_)) {
    if (r[0] == 2 && (r[4] << 8 | r[5]) != 1) quantity_one_only = false;
    if (r[0] == 1 && r[1] == 3 && (r[2] << 8 | r[3]) == 0 && (r[4] << 8 | r[5]) == 2) saw_block = true;  // h0, h1, bit
  }
  EXPECT_TRUE(quantity_one_only);
  EXPECT_TRUE(saw_block);
  // Polls of one gateway take turns: each poll's requests (5 blocks, or 9
  // single registers) go out back to back, never interleaved with the other
  // device's. The last run may be a poll still in progress.
  std::vector<std::pair<uint8_t, size_t>> runs;
  for (const auto& r : sim_.Requests(port_)) {
    if (r.size() < 2 || (r[0] != 1 && r[0] != 2)) continue;
    if (runs.empty() || runs.back().first != r[0])
      runs.push_back({r[0], 1});
    else
      ++runs.back().second;
  }
  ASSERT_GE(runs.size(), 2u);
  for (size_t i = 0; i + 1 < runs.size(); ++i)
    EXPECT_EQ(runs[i].second % (runs[i].first == 1 ? 5 : 9), 0u) << "run " << i << " of slave " << int(runs[i].first);
  // The raw answers reach the platform's driver log.
  EXPECT_FALSE(app_.Logs("debug", "读取设备返回值: area=3,offset=0,quantity=2: [255 133 0 2]").empty());
  EXPECT_FALSE(app_.Logs("debug", "单寄存器读取设备返回值: area=3,offset=10,quantity=2: [65 72 0 0]").empty());
  EXPECT_FALSE(app_.Logs("debug", "读取数据,返回值: [{Tag:{ID:").empty());
}

TEST_F(DriverTest, AFailingBlockCostsOnlyItsOwnFields) {
  sim_.Set(port_, 1, Table::Holding, 0, {7});
  sim::Faults f;
  f.exception_addresses = {50};
  sim_.SetFaults(port_, f);
  std::string tags = R"([{"id":"a","offset":0,"area":3,"dataType":"Int16BE"},
                         {"id":"b","offset":50,"area":3,"dataType":"Int16BE"}])";
  ASSERT_TRUE(drv_->Start(ctx_, app_, Config(Device("d", port_, 1, tags))));
  auto p = app_.WaitPoint("d");
  ASSERT_TRUE(p);
  ASSERT_EQ(p->Fields.size(), 1u);
  EXPECT_EQ(Num(Field(*p, "a")), 7);
  ASSERT_TRUE(app_.WaitPoint("d", 2));
  auto errors = app_.Logs("error", "读取设备数据错误:");
  ASSERT_GE(errors.size(), 1u);
  EXPECT_EQ(errors[0],
            "读取设备数据错误:区域=3,偏移地址=50,寄存器个数=1:modbus: exception '2' (illegal data address), "
            "function '131'");
  EXPECT_LE(errors.size(), app_.Points("d") + 1);  // one line per poll
  // An exception answer leaves the connection open.
  EXPECT_EQ(sim_.Stats(port_).accepted, 1u);
}

// Register by register, a tag whose every read failed has nothing to decode;
// one whose reads partly failed is short.
TEST_F(DriverTest, SingleRegisterModeTellsAnEmptyTagFromAShortOne) {
  sim_.Set(port_, 1, Table::Holding, 0, {7});
  sim::Faults f;
  f.exception_addresses = {20, 21, 31};
  sim_.SetFaults(port_, f);
  std::string tags = R"([{"id":"a","offset":0,"area":3,"dataType":"Int16BE"},
                         {"id":"c","offset":20,"area":1,"dataType":"Boolean","length":2},
                         {"id":"s","offset":30,"area":1,"dataType":"Boolean","length":2}])";
  ASSERT_TRUE(drv_->Start(ctx_, app_, Config(Device("d", port_, 1, tags, R"("singleRegisterRead":true)"))));
  auto p = app_.WaitPoint("d");
  ASSERT_TRUE(p);
  EXPECT_EQ(p->Fields.size(), 1u);
  auto errors = app_.Logs("error", "解析读取的设备数据错误:");
  ASSERT_GE(errors.size(), 2u);
  EXPECT_EQ(errors[0], "解析读取的设备数据错误:解析数据为空");
  EXPECT_EQ(errors[1], "解析读取的设备数据错误:解析数据超过读到的数据长度");
}

// Points that are not published (refused at once, or failed later by the
// broker) leave the last success where it was and are reported at most once
// a second per device, however often the device is polled.
TEST_F(DriverTest, UnpublishedPointsAreReportedOnceASecond) {
  const char* tag = R"([{"id":"a","offset":0,"area":3,"dataType":"Int16BE"}])";
  ASSERT_TRUE(drv_->Start(ctx_, app_, Config(Device("d", port_, 1, tag))));
  ASSERT_TRUE(app_.WaitPoint("d"));
  int64_t lastGood = 0;
  for (const auto& f : drv_->Devices()) lastGood = f.lastGoodMs;
  ASSERT_GT(lastGood, 0);

  app_.Refuse("发布队列已满,数据点未发布");
  const size_t before = app_.Points("d");
  std::this_thread::sleep_for(1500ms);  // some 15 polls at 0.1 s
  EXPECT_GE(app_.Points("d"), before + 10);
  auto refused = app_.Logs("error", "存数据点:");
  EXPECT_GE(refused.size(), 1u);
  EXPECT_LE(refused.size(), 2u);
  if (!refused.empty()) {
    EXPECT_EQ(refused[0], "存数据点:发布队列已满,数据点未发布");
  }
  for (const auto& f : drv_->Devices()) EXPECT_EQ(f.lastGoodMs, lastGood);

  // A later failure of a point the application object took goes the same way.
  app_.Refuse(std::nullopt);
  std::this_thread::sleep_for(1100ms);  // accepted polls only, the second has passed
  auto p = app_.WaitPoint("d", app_.Points("d"));
  ASSERT_TRUE(p && p->Outcome);
  p->Outcome->Failed(base::Error("发送消息错误:Local: Message timed out"));
  p->Outcome->Failed(base::Error("发送消息错误:Local: Message timed out"));
  auto all = app_.Logs("error", "存数据点:");
  EXPECT_EQ(std::count(all.begin(), all.end(), "存数据点:发送消息错误:Local: Message timed out"), 1);
}

TEST_F(DriverTest, ARefusedGatewayPublishesNothing) {
  auto dir = std::filesystem::temp_directory_path() / ("drvlog-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  logger::Config lc;
  lc.Format = "json";
  lc.Output = "file";
  lc.OutputFile = (dir / "log.json").string();
  logger::InitLogger(lc);
  uint16_t dead = testsupport::FreeLoopbackPort();
  const char* tag = R"([{"id":"a","offset":0,"area":3,"dataType":"Int16BE"}])";
  const auto started = std::chrono::steady_clock::now();
  ASSERT_TRUE(drv_->Start(ctx_, app_, Config(Device("d", dead, 1, tag) + "," + Device("ok", port_, 1, tag))));
  std::this_thread::sleep_for(550ms);
  // The figures tell the dead gateway from the live one.
  for (const auto& g : drv_->Gateways()) {
    SCOPED_TRACE(g.host);
    if (g.host == "127.0.0.1:" + std::to_string(dead)) {
      EXPECT_FALSE(g.connected);
      EXPECT_GE(g.stats.dialFailures, 3u);
      EXPECT_EQ(g.stats.dials, g.stats.dialFailures);
      EXPECT_EQ(g.stats.requests, 0u);
    } else {
      EXPECT_TRUE(g.connected);
      EXPECT_EQ(g.stats.dials, 1u);
      EXPECT_GE(g.stats.requests, 3u);
      EXPECT_EQ(g.stats.failures, 0u);
    }
  }
  EXPECT_EQ(drv_->Gateways().size(), 2u);
  for (const auto& f : drv_->Devices()) {
    SCOPED_TRACE(f.device);
    EXPECT_GE(f.polls, 3u);
    EXPECT_GT(f.lastPollMs, 0);
    if (f.device == "d") {
      EXPECT_EQ(f.reads, 0u);
      EXPECT_EQ(f.lastGoodMs, 0);
    } else {
      EXPECT_LE(f.reads, f.polls);  // one block a poll; the last may still be waiting
      EXPECT_GE(f.reads + 1, f.polls);
      EXPECT_EQ(f.readFailures, 0u);
      EXPECT_GE(f.fields, 3u);
      EXPECT_GT(f.lastGoodMs, 0);
    }
  }
  (void)drv_->Stop(ctx_, app_);
  // A loaded machine may take a while over the checks above: the polls until
  // the stop all count.
  const auto ran = std::chrono::steady_clock::now() - started;
  EXPECT_EQ(app_.Points("d"), 0u);
  EXPECT_TRUE(app_.Logs("error", "").empty());  // nothing reaches the platform's driver log
  std::ifstream in(lc.OutputFile);
  std::string line;
  int refused = 0;
  while (std::getline(in, line))
    if (line.find("读取设备数据: 设备表=t1,设备=d. 设备连接失败") != std::string::npos &&
        line.find("connection refused") != std::string::npos)
      ++refused;
  EXPECT_GE(refused, 3);  // once per 100 ms period
  EXPECT_LE(refused, ran / 100ms + 1);
  logger::InitLogger(logger::Config{});
  std::filesystem::remove_all(dir);
}

TEST_F(DriverTest, ANewConfigurationReplacesJobsAndConnections) {
  auto other = sim_.AddGateway();
  ASSERT_TRUE(other);
  sim_.Set(port_, 1, Table::Holding, 0, {1});
  sim_.Set(*other, 1, Table::Holding, 0, {2});
  const char* tag = R"([{"id":"a","offset":0,"area":3,"dataType":"Int16BE"}])";
  ASSERT_TRUE(drv_->Start(ctx_, app_, Config(Device("first", port_, 1, tag))));
  ASSERT_TRUE(app_.WaitPoint("first"));
  ASSERT_TRUE(drv_->Start(ctx_, app_, Config(Device("second", *other, 1, tag))));
  size_t first_points = app_.Points("first");
  auto p = app_.WaitPoint("second");
  ASSERT_TRUE(p);
  EXPECT_EQ(Num(Field(*p, "a")), 2);
  EXPECT_EQ(drv_->Jobs(), 1u);
  EXPECT_EQ(sim_.Stats(port_).open, 0u);  // the old gateway's connection was closed
  // A document that is not JSON changes nothing.
  auto bad = drv_->Start(ctx_, app_, "{not json");
  ASSERT_FALSE(bad);
  EXPECT_EQ(drv_->Jobs(), 1u);
  size_t before = app_.Points("second");
  ASSERT_TRUE(app_.WaitPoint("second", before + 2));
  EXPECT_LE(app_.Points("first"), first_points + 1);
  // A device without tags is registered (commands reach it) but not polled.
  ASSERT_TRUE(drv_->Start(ctx_, app_, Config(Device("quiet", port_, 1))));
  EXPECT_EQ(drv_->Jobs(), 0u);
  entity::Command cmd{"t1", "quiet", "1", R"({"name":"c","ops":[{"offset":3,"area":"register","dataType":"Int16BE","value":9}]})"};
  EXPECT_TRUE(drv_->Run(ctx_, app_, cmd));
  EXPECT_EQ(sim_.Get(port_, 1, Table::Holding, 3, 1)[0], 9);
}

TEST_F(DriverTest, CommandsMergeNeighboursAndWriteBits) {
  sim_.Set(port_, 1, Table::Holding, 0, {0x0001});
  ASSERT_TRUE(drv_->Start(ctx_, app_, Config(Device("d", port_, 1))));
  auto run = [&](const std::string& body, const std::string& dev = "d") {
    return drv_->Run(ctx_, app_, entity::Command{"t1", dev, "s", body});
  };
  // Two neighbouring registers: one function 16 write; params override the configured value.
  auto r = run(R"({"name":"two","params":{"speed":7},"ops":[
      {"offset":10,"area":"register","dataType":"Int16BE","value":1,"param":"speed"},
      {"offset":11,"area":"register","dataType":"Int16BE","Value":-2}]})");
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_TRUE(r->IsAbsent());
  auto w = RequestWith(sim_, port_, 16, 10);
  ASSERT_FALSE(w.empty());
  EXPECT_EQ(w[5], 2);  // quantity 2
  EXPECT_EQ(sim_.Get(port_, 1, Table::Holding, 10, 2), (std::vector<uint16_t>{7, 0xFFFE}));
  // Bit 3 of a register holding 1: set gives 9, cleared gives 1 again.
  ASSERT_TRUE(run(R"({"name":"bit","ops":[{"offset":0,"area":"register","dataType":"Int16BE","index":3,"value":true}]})"));
  EXPECT_EQ(sim_.Get(port_, 1, Table::Holding, 0, 1)[0], 9);
  ASSERT_TRUE(run(R"({"name":"bit","ops":[{"offset":0,"area":"register","dataType":"Int16BE","index":3,"value":0}]})"));
  EXPECT_EQ(sim_.Get(port_, 1, Table::Holding, 0, 1)[0], 1);
  // A bit write without a value is refused and writes nothing; the command still succeeds.
  ASSERT_TRUE(run(R"({"name":"bit","ops":[{"offset":0,"area":"register","dataType":"Int16BE","index":0}]})"));
  EXPECT_FALSE(app_.Logs("error", "根据下标下发指令失败,写入值为空").empty());
  // Overlapping ops are refused before anything is written.
  sim_.ClearRequests(port_);
  auto overlap = run(R"({"name":"o","ops":[{"offset":20,"area":"register","dataType":"String","value":"abcd"},
      {"offset":21,"area":"register","dataType":"String","value":"ef"}]})");
  ASSERT_FALSE(overlap);
  EXPECT_EQ(overlap.error().Text(), "点表地址重合");
  EXPECT_TRUE(RequestWith(sim_, port_, 16, 20).empty());
  EXPECT_FALSE(app_.Logs("error", "指令执行失败: 点表地址重合").empty());
  // Coils in one run are packed as bits in one function 15 write.
  ASSERT_TRUE(run(R"({"name":"coils","ops":[{"offset":5,"area":"coil","dataType":"Boolean","value":true},
      {"offset":6,"area":"coil","dataType":"Boolean","value":false},
      {"offset":7,"area":"coil","dataType":"Boolean","value":true}]})"));
  auto fc = RequestWith(sim_, port_, 15, 5);
  ASSERT_EQ(fc.size(), 10u);
  EXPECT_EQ(fc[6], 1);     // one byte of coils
  EXPECT_EQ(fc[7], 0x05);  // coils 5 and 7 on
  EXPECT_EQ(sim_.Get(port_, 1, Table::Coils, 5, 3), (std::vector<uint16_t>{1, 0, 1}));
  // Unknown device and unimplemented operations.
  auto missing = run(R"({"ops":[]})", "nope");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Text(), "未找到相关设备");
  EXPECT_EQ(drv_->BatchRun(ctx_, app_, {}).error().Text(), "未实现");
  EXPECT_EQ(drv_->Debug(ctx_, app_, "").error().Text(), "未实现");
  EXPECT_EQ(*drv_->Schema(ctx_, app_), "");
}

TEST_F(DriverTest, AutomaticAddressesAndTagWrites) {
  ASSERT_TRUE(drv_->Start(ctx_, app_, Config(Device("d", port_, 1, "[]", R"("autoAddr":true)"))));
  auto run = [&](const std::string& body) { return drv_->Run(ctx_, app_, entity::Command{"t1", "d", "s", body}); };
  auto tag = [&](const std::string& body) { return drv_->WriteTag(ctx_, app_, entity::Command{"t1", "d", "s", body}); };
  // 1-based addresses are lowered by one.
  ASSERT_TRUE(run(R"({"name":"a","ops":[{"offset":1,"area":"register","dataType":"UInt16BE","value":300}]})"));
  EXPECT_EQ(sim_.Get(port_, 1, Table::Holding, 0, 1)[0], 300);
  ASSERT_TRUE(tag(R"({"id":"t","offset":5,"area":3,"dataType":"FloatBE","params":12.5})"));
  EXPECT_EQ(sim_.Get(port_, 1, Table::Holding, 4, 2), (std::vector<uint16_t>{0x4148, 0}));
  ASSERT_TRUE(tag(R"({"id":"t","offset":3,"area":1,"dataType":"Boolean","params":true,"single":true})"));
  EXPECT_EQ(sim_.Get(port_, 1, Table::Coils, 2, 1)[0], 1);
  ASSERT_FALSE(RequestWith(sim_, port_, 5, 2).empty());
  ASSERT_TRUE(tag(R"({"id":"t","offset":9,"area":3,"dataType":"Int16BE","index":2,"params":1})"));
  EXPECT_EQ(sim_.Get(port_, 1, Table::Holding, 8, 1)[0], 4);
  for (const char* body : {R"({"id":"t","offset":1,"area":2,"dataType":"Boolean","params":true})",
                           R"({"id":"t","offset":1,"area":4,"dataType":"Int16BE","params":1})"}) {
    auto r = tag(body);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Text(), "写入区域不正确");
  }
  auto bit_on_coil = tag(R"({"id":"t","offset":1,"area":1,"dataType":"Int16BE","index":1,"params":1})");
  ASSERT_FALSE(bit_on_coil);
  EXPECT_EQ(bit_on_coil.error().Text(), "根据下标写设备数据点,非保持寄存器区域");
  auto no_value = tag(R"({"id":"t","offset":1,"area":3,"dataType":"Int16BE","index":1})");
  ASSERT_FALSE(no_value);
  EXPECT_FALSE(app_.Logs("error", "数据点写入执行失败: ").empty());
  auto bad_json = tag("[1,2");
  ASSERT_FALSE(bad_json);
}

// The handler's recovery by error class, seen from the gateway's side.
TEST(HandlerTest, DeadlineClosesAndRedialsBeforeReadReturns) {
  sim::Simulator s;
  auto port = s.AddGateway();
  ASSERT_TRUE(port);
  s.Set(*port, 1, Table::Holding, 0, {5});
  ReactorThread reactor;
  asio::io_context& io = reactor.io;
  auto h = asio::co_spawn(io, NewModbusRTUTCPHandler(io, GatewaySettings(*port, 1, 1, 200)), asio::use_future).get();
  ASSERT_TRUE(h);
  auto read = [&] {
    return asio::co_spawn(io, (*h)->Read(base::Context(), 1, 3, 0, 1), asio::use_future).get();
  };
  ASSERT_TRUE(read());
  sim::Faults late;
  late.delay = 1500ms;
  s.SetFaults(*port, late);
  auto began = std::chrono::steady_clock::now();
  auto r = read();
  auto took = std::chrono::steady_clock::now() - began;
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().Text().find("timeout"), std::string::npos);
  EXPECT_GE(took, 1200ms);  // deadline plus the pause before re-dialling
  // Re-dialled before Read returned; the simulator's own accept loop may count
  // the connection a moment after the handshake completed.
  for (int i = 0; i < 100 && s.Stats(*port).accepted < 2; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(s.Stats(*port).accepted, 2u);
  s.SetFaults(*port, {});
  auto again = read();
  ASSERT_TRUE(again) << again.error().Text();  // the late answer was not taken for this one
  EXPECT_EQ((*again)[1], 5);
  // An exception answer leaves the connection alone.
  sim::Faults exc;
  exc.exception_addresses = {0};
  s.SetFaults(*port, exc);
  auto e = read();
  ASSERT_FALSE(e);
  EXPECT_NE(e.error().Text().find("illegal data address"), std::string::npos);
  EXPECT_EQ(s.Stats(*port).accepted, 2u);
  h->reset();
}

// The line is quiet for at least `sleep` before every request, read or write,
// the first one of a connection included.
TEST(HandlerTest, SleepsBeforeEachRequest) {
  using namespace modbus::testing;
  std::mutex mu;
  std::vector<std::chrono::steady_clock::time_point> arrived;
  FakeGateway gw([&](const std::vector<uint8_t>& req, int) {
    {
      std::scoped_lock l(mu);
      arrived.push_back(std::chrono::steady_clock::now());
    }
    if (req.size() > 1 && req[1] == 6) return Reply{{Chunk{0ms, req}}};  // a single register write echoes
    return Reply{{Chunk{0ms, WithCrc({req[0], req[1], 2, 0, 7})}}};
  });
  ReactorThread reactor;
  asio::io_context& io = reactor.io;
  auto h = asio::co_spawn(io, NewModbusRTUTCPHandler(io, GatewaySettings(gw.port(), 2, 25, 1)), asio::use_future).get();
  ASSERT_TRUE(h);
  const auto began = std::chrono::steady_clock::now();
  for (int i = 0; i < 3; ++i)
    ASSERT_TRUE(asio::co_spawn(io, (*h)->Read(base::Context(), 1, 3, static_cast<uint16_t>(i), 1), asio::use_future)
                    .get());
  ASSERT_TRUE(asio::co_spawn(io, (*h)->Write(base::Context(), 1, "register", 4, 1, true, base::Bytes{0, 9}),
                             asio::use_future)
                  .get());
  ASSERT_TRUE(asio::co_spawn(io, (*h)->Read(base::Context(), 1, 4, 0, 1), asio::use_future).get());
  std::scoped_lock l(mu);
  ASSERT_EQ(arrived.size(), 5u);
  EXPECT_GE(arrived[0] - began, 25ms);
  for (size_t i = 1; i < arrived.size(); ++i) EXPECT_GE(arrived[i] - arrived[i - 1], 25ms) << "request " << i;
  h->reset();
}

// pymodbus as an independent slave: one poll and one command.
TEST(PymodbusPeer, PollsAndWrites) {
  uint16_t port = testsupport::FreeLoopbackPort();
  testsupport::ScopedProcess slave({"/usr/bin/python3", std::string(MRT_TEST_SUPPORT_DIR) + "/pymodbus_rtu_server.py",
                                    "--port", std::to_string(port), "--slaves", "1,2"});
  ASSERT_TRUE(testsupport::WaitForTcpAccept("127.0.0.1", port, 20s, slave.pid()));
  RecordingApp app;
  auto drv = NewModbusRTUTCPDriver();
  const char* tags = R"([{"id":"h","offset":3,"area":3,"dataType":"UInt16BE"},
                         {"id":"i","offset":2,"area":4,"dataType":"UInt16BE"},
                         {"id":"c","offset":3,"area":1,"dataType":"Boolean"}])";
  ASSERT_TRUE(drv->Start(base::Context(), app, Config(Device("d2", port, 2, tags))));
  auto p = app.WaitPoint("d2", 1, 10s);
  ASSERT_TRUE(p);
  EXPECT_EQ(Num(Field(*p, "h")), 2003);
  EXPECT_EQ(Num(Field(*p, "i")), 2502);
  EXPECT_EQ(Num(Field(*p, "c")), 1);
  auto r = drv->Run(base::Context(), app,
                    entity::Command{"t1", "d2", "s", R"({"name":"w","ops":[{"offset":3,"area":"register","dataType":"Int16BE","value":77}]})"});
  ASSERT_TRUE(r) << r.error().Text();
  size_t n = app.Points("d2");
  auto later = app.WaitPoint("d2", n + 2, 10s);
  ASSERT_TRUE(later);
  EXPECT_EQ(Num(Field(*later, "h")), 77);
  (void)drv->Stop(base::Context(), app);
}

}  // namespace
}  // namespace services
