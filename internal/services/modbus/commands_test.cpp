// Commands and tag writes as a plant engineer sends them: awkward values in
// both the single and the multiple form, against our gateway simulator and
// against pymodbus as an independent slave.
#include <gtest/gtest.h>

#include <barrier>
#include <thread>

#include <asio/co_spawn.hpp>
#include <asio/use_future.hpp>

#include "internal/services/client/handler.h"
#include "internal/services/modbus/driver.h"
#include "internal/services/modbus/driver_test_support.h"
#include "tests/support/process.h"

namespace services {
namespace {

using namespace drivertest;
using sim::Table;

enum class Peer { Simulator, Pymodbus };

std::string PeerName(Peer p) { return p == Peer::Simulator ? "Simulator" : "Pymodbus"; }

// One slave (unit 1) behind a gateway port, of either kind, and a connection
// of our own to read and preset its tables, so that the same checks hold
// against both peers.
class Slave {
 public:
  explicit Slave(Peer peer) {
    if (peer == Peer::Simulator) {
      sim_ = std::make_unique<sim::Simulator>();
      port_ = *sim_->AddGateway();
      sim_->Set(port_, 1, Table::Holding, 0, {0});
    } else {
      port_ = testsupport::FreeLoopbackPort();
      py_.emplace(std::vector<std::string>{"/usr/bin/python3",
                                           std::string(MRT_TEST_SUPPORT_DIR) + "/pymodbus_rtu_server.py", "--port",
                                           std::to_string(port_), "--slaves", "1"});
      ready_ = testsupport::WaitForTcpAccept("127.0.0.1", port_, 20s, py_->pid());
    }
    if (!ready_) return;
    auto h = asio::co_spawn(reactor_.io, NewModbusRTUTCPHandler(reactor_.io, GatewaySettings(port_, 2, 1, 1)),
                            asio::use_future)
                 .get();
    ready_ = h.has_value();
    if (h) h_ = *h;
  }
  ~Slave() { h_.reset(); }

  bool ready() const { return ready_; }
  uint16_t port() const { return port_; }
  sim::Simulator* sim() { return sim_.get(); }

  std::vector<uint16_t> Registers(uint16_t addr, uint16_t n) {
    auto r = asio::co_spawn(reactor_.io, h_->Read(base::Context(), 1, 3, addr, n), asio::use_future).get();
    std::vector<uint16_t> out;
    if (r)
      for (size_t i = 0; i + 1 < r->size(); i += 2) out.push_back(static_cast<uint16_t>((*r)[i] << 8 | (*r)[i + 1]));
    return out;
  }
  std::vector<int> Coils(uint16_t addr, uint16_t n) {
    auto r = asio::co_spawn(reactor_.io, h_->Read(base::Context(), 1, 1, addr, n), asio::use_future).get();
    std::vector<int> out;
    if (r)
      for (uint16_t i = 0; i < n; ++i) out.push_back((*r)[i / 8] >> (i % 8) & 1);
    return out;
  }
  void SetRegisters(uint16_t addr, const std::vector<uint16_t>& v) {
    base::Bytes bytes;
    for (uint16_t w : v) bytes.insert(bytes.end(), {static_cast<uint8_t>(w >> 8), static_cast<uint8_t>(w)});
    auto r = asio::co_spawn(reactor_.io,
                            h_->Write(base::Context(), 1, "register", addr, static_cast<uint16_t>(v.size()), false,
                                      bytes),
                            asio::use_future)
                 .get();
    ASSERT_TRUE(r) << r.error().Text();
  }
  void SetCoils(uint16_t addr, const std::vector<uint8_t>& v) {
    auto r = asio::co_spawn(reactor_.io,
                            h_->Write(base::Context(), 1, "coil", addr, static_cast<uint16_t>(v.size()), false,
                                      base::Bytes(v.begin(), v.end())),
                            asio::use_future)
                 .get();
    ASSERT_TRUE(r) << r.error().Text();
  }

 private:
  std::unique_ptr<sim::Simulator> sim_;
  std::optional<testsupport::ScopedProcess> py_;
  uint16_t port_ = 0;
  bool ready_ = true;
  ReactorThread reactor_;
  std::shared_ptr<ModbusRTUTCPHandler> h_;
};

// The device "d" of table "t1" on unit 1 of `port`, without tags.
std::string OneDevice(uint16_t port) { return Config(Device("d", port, 1)); }

// Register ops of every type whose value encodes to an odd number of bytes,
// next to each other, with what each register must hold afterwards.
struct OpCase {
  const char* op;  // the op's JSON members without "single"
  std::vector<std::pair<uint16_t, uint16_t>> holds;
};
const std::vector<OpCase> kOddOps = {
    {R"("offset":10,"area":"register","dataType":"String","value":"abc")", {{10, 0x6162}, {11, 0x6300}}},
    {R"("offset":12,"area":"register","dataType":"String","value":"de")", {{12, 0x6465}}},
    {R"("offset":14,"area":"register","dataType":"HEX","value":"0aff01")", {{14, 0x0AFF}, {15, 0x0100}}},
    {R"("offset":16,"area":"register","dataType":"HEX","value":"02")", {{16, 0x0200}}},
    {R"("offset":18,"area":"register","dataType":"BCD","value":7)", {{18, 0x0700}}},
    {R"("offset":19,"area":"register","dataType":"BCD","value":"123")", {{19, 0x0123}}},
    {R"("offset":20,"area":"register","dataType":"Int8","value":5)", {{20, 0x0500}}},
    {R"("offset":21,"area":"register","dataType":"Int8","value":-1)", {{21, 0xFF00}}},
    {R"("offset":22,"area":"register","dataType":"UInt8","value":200)", {{22, 0xC800}}},
    {R"("offset":23,"area":"register","dataType":"UInt8","value":"1")", {{23, 0x0100}}},
    {R"("offset":24,"area":"register","dataType":"Boolean","value":true)", {{24, 0x0100}}},
    {R"("offset":25,"area":"register","dataType":"Boolean","value":false)", {{25, 0x0000}}},
    // The value comes from the command's params, whatever the op says.
    {R"("offset":26,"area":"register","dataType":"Int16BE","value":1,"param":"speed")", {{26, 0x0007}}},
};

class CommandsOnPeer : public ::testing::TestWithParam<std::tuple<Peer, bool>> {
 protected:
  void SetUp() override {
    slave_ = std::make_unique<Slave>(std::get<0>(GetParam()));
    ASSERT_TRUE(slave_->ready());
    ASSERT_TRUE(drv_->Start(ctx_, app_, OneDevice(slave_->port())));
  }
  void TearDown() override { (void)drv_->Stop(ctx_, app_); }
  bool single() const { return std::get<1>(GetParam()); }
  // A command of `ops` (JSON objects without "single"); the form is the first op's.
  base::Result<base::Value> Run(const std::vector<std::string>& ops) {
    std::string body = R"({"name":"c","params":{"speed":7},"ops":[)";
    for (size_t i = 0; i < ops.size(); ++i)
      body += std::string(i ? "," : "") + "{" + ops[i] + (i == 0 && single() ? R"(,"single":true)" : "") + "}";
    return drv_->Run(ctx_, app_, entity::Command{"t1", "d", "s", body + "]}"});
  }
  base::Result<base::Value> WriteTag(const std::string& tag) {
    return drv_->WriteTag(ctx_, app_,
                          entity::Command{"t1", "d", "s", "{" + tag + (single() ? R"(,"single":true)" : "") + "}"});
  }

  std::unique_ptr<Slave> slave_;
  RecordingApp app_;
  base::Context ctx_;
  std::unique_ptr<ModbusRTUTCPDriver> drv_ = NewModbusRTUTCPDriver();
};

TEST_P(CommandsOnPeer, EveryOpLandsInItsOwnRegisters) {
  slave_->SetRegisters(10, std::vector<uint16_t>(17, 0xEEEE));
  std::vector<std::string> ops;
  for (const OpCase& c : kOddOps) ops.push_back(c.op);
  auto r = Run(ops);
  ASSERT_TRUE(r) << r.error().Text();
  const std::vector<uint16_t> got = slave_->Registers(10, 17);
  ASSERT_EQ(got.size(), 17u);
  for (const OpCase& c : kOddOps)
    for (auto [addr, want] : c.holds) EXPECT_EQ(got[addr - 10], want) << c.op << " at " << addr;
}

TEST_P(CommandsOnPeer, EveryCoilOfARunIsWritten) {
  slave_->SetCoils(40, {0, 1, 0, 1});
  if (auto* s = slave_->sim()) s->ClearRequests(slave_->port());
  auto r = Run({R"("offset":40,"area":"coil","dataType":"Boolean","value":true)",
                R"("offset":41,"area":"coil","dataType":"Boolean","value":false)",
                R"("offset":42,"area":"coil","dataType":"Boolean","value":1)",
                R"("offset":43,"area":"coil","dataType":"Boolean","value":"false")"});
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(slave_->Coils(40, 4), (std::vector<int>{1, 0, 1, 0}));
  if (auto* s = slave_->sim()) {
    // One function 5 per coil in the single form, one function 15 otherwise.
    size_t fives = 0, fifteens = 0;
    for (const auto& q : s->Requests(slave_->port())) {
      fives += q[1] == 5;
      fifteens += q[1] == 15;
    }
    EXPECT_EQ(fives, single() ? 4u : 0u);
    EXPECT_EQ(fifteens, single() ? 0u : 1u);
  }
  // A coil tag of several coils takes one coil per byte of its value.
  ASSERT_TRUE(WriteTag(R"("id":"t","offset":44,"area":1,"dataType":"HEX","params":"000100")"));
  EXPECT_EQ(slave_->Coils(44, 3), (std::vector<int>{0, 1, 0}));
}

TEST_P(CommandsOnPeer, BitWritesAndOddTagWrites) {
  slave_->SetRegisters(50, {0x0001, 0x0003, 0xEEEE, 0xEEEE});
  auto r = Run({R"("offset":50,"area":"register","dataType":"Int16BE","index":3,"value":true)",
                R"("offset":51,"area":"register","dataType":"Int16BE","index":0,"value":0)"});
  ASSERT_TRUE(r) << r.error().Text();
  ASSERT_TRUE(WriteTag(R"("id":"t","offset":52,"area":3,"dataType":"String","params":"xyz")"));
  EXPECT_EQ(slave_->Registers(50, 4), (std::vector<uint16_t>{0x0009, 0x0002, 0x7879, 0x7A00}));
  ASSERT_TRUE(WriteTag(R"("id":"t","offset":50,"area":3,"dataType":"Int16BE","index":15,"params":1)"));
  EXPECT_EQ(slave_->Registers(50, 1), (std::vector<uint16_t>{0x8009}));
}

INSTANTIATE_TEST_SUITE_P(Forms, CommandsOnPeer,
                         ::testing::Combine(::testing::Values(Peer::Simulator, Peer::Pymodbus), ::testing::Bool()),
                         [](const auto& info) {
                           return PeerName(std::get<0>(info.param)) +
                                  (std::get<1>(info.param) ? "Single" : "Multiple");
                         });

// Two commands changing different bits of one register at the same time, a
// thousand times over: neither ever undoes the other.
class BitsOnPeer : public ::testing::TestWithParam<Peer> {};

TEST_P(BitsOnPeer, ConcurrentBitChangesLoseNothing) {
  Slave slave(GetParam());
  ASSERT_TRUE(slave.ready());
  RecordingApp app;
  auto drv = NewModbusRTUTCPDriver();
  ASSERT_TRUE(drv->Start(base::Context(), app, OneDevice(slave.port())));
  slave.SetRegisters(60, {0});
  constexpr int kRounds = 1000;
  std::barrier sync(3);
  std::atomic<int> failed{0};
  auto worker = [&](int bit) {
    auto bitOp = [&](int on) {
      const std::string body = R"({"name":"b","ops":[{"offset":60,"area":"register","dataType":"Int16BE","index":)" +
                               std::to_string(bit) + R"(,"value":)" + std::to_string(on) + "}]}";
      if (!drv->Run(base::Context(), app, entity::Command{"t1", "d", "s", body})) ++failed;
    };
    for (int i = 0; i < kRounds; ++i) {
      bitOp(1);
      sync.arrive_and_wait();  // both set
      sync.arrive_and_wait();  // checked
      bitOp(0);
      sync.arrive_and_wait();  // both cleared
      sync.arrive_and_wait();  // checked
    }
  };
  std::thread a(worker, 0), b(worker, 9);
  int lostSet = 0, lostClear = 0;
  for (int i = 0; i < kRounds; ++i) {
    sync.arrive_and_wait();
    lostSet += slave.Registers(60, 1) != std::vector<uint16_t>{0x0201};
    sync.arrive_and_wait();
    sync.arrive_and_wait();
    lostClear += slave.Registers(60, 1) != std::vector<uint16_t>{0};
    sync.arrive_and_wait();
  }
  a.join();
  b.join();
  EXPECT_EQ(failed, 0);
  EXPECT_EQ(lostSet, 0);
  EXPECT_EQ(lostClear, 0);
  EXPECT_TRUE(app.Logs("error", "").empty());
  (void)drv->Stop(base::Context(), app);
}

INSTANTIATE_TEST_SUITE_P(Peers, BitsOnPeer, ::testing::Values(Peer::Simulator, Peer::Pymodbus),
                         [](const auto& info) { return PeerName(info.param); });

// The whole driver against the simulator.
class CommandDriverTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto p = sim_.AddGateway();
    ASSERT_TRUE(p);
    port_ = *p;
    sim_.Set(port_, 1, Table::Holding, 0, {0});
    sim_.Set(port_, 2, Table::Holding, 0, {0});
  }
  void TearDown() override { (void)drv_->Stop(ctx_, app_); }

  base::Result<base::Value> Write(const base::Context& ctx, const std::string& table, const std::string& device,
                                  uint16_t offset, int value) {
    const std::string body = R"({"name":"w","ops":[{"offset":)" + std::to_string(offset) +
                             R"(,"area":"register","dataType":"Int16BE","value":)" + std::to_string(value) + "}]}";
    return drv_->Run(ctx, app_, entity::Command{table, device, "s", body});
  }

  sim::Simulator sim_;
  uint16_t port_ = 0;
  RecordingApp app_;
  base::Context ctx_;
  std::unique_ptr<ModbusRTUTCPDriver> drv_ = NewModbusRTUTCPDriver();
};

// A write still waiting for its gateway when the request's deadline passes is
// answered as failed and never sent; one already on the wire is awaited and
// answered with its real result.
TEST_F(CommandDriverTest, ADeadlineNeverLetsAFailedWriteHappenLater) {
  ASSERT_TRUE(drv_->Start(ctx_, app_,
                          Config(Device("d", port_, 1, "[]", R"("timeout":2)"))));
  // A first command holds the connection: the gateway answers nothing for 2 s.
  sim::Faults silent;
  silent.silent = true;
  sim_.SetFaults(port_, silent);
  std::thread holder([&] { (void)Write(ctx_, "t1", "d", 100, 1); });
  std::this_thread::sleep_for(300ms);
  auto [late, cancel] = ctx_.WithTimeout(300ms);
  const auto began = std::chrono::steady_clock::now();
  auto r = Write(late, "t1", "d", 200, 2);
  const auto took = std::chrono::steady_clock::now() - began;
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "context deadline exceeded");
  EXPECT_LT(took, 1500ms);  // answered at its deadline, not when the gateway freed up
  holder.join();
  sim_.SetFaults(port_, {});
  // The connection is free again: the write that was answered as failed must
  // not go out now.
  ASSERT_TRUE(Write(ctx_, "t1", "d", 300, 3));
  EXPECT_TRUE(RequestWith(sim_, port_, 16, 200).empty());
  EXPECT_EQ(sim_.Get(port_, 1, Table::Holding, 200, 1)[0], 0);

  // On the wire when the deadline passes: the answer comes 600 ms later and is the real one.
  sim::Faults slow;
  slow.delay = 600ms;
  sim_.SetFaults(port_, slow);
  auto [short_, cancel2] = ctx_.WithTimeout(300ms);
  auto onWire = Write(short_, "t1", "d", 400, 4);
  ASSERT_TRUE(onWire) << onWire.error().Text();
  EXPECT_EQ(sim_.Get(port_, 1, Table::Holding, 400, 1)[0], 4);
  sim_.SetFaults(port_, {});
  // A request cancelled while it waits is not sent either.
  sim_.SetFaults(port_, silent);
  std::thread holder2([&] { (void)Write(ctx_, "t1", "d", 100, 1); });
  std::this_thread::sleep_for(300ms);
  auto [cancellable, cancel3] = ctx_.WithCancel();
  std::thread canceller([&, c = cancel3] {
    std::this_thread::sleep_for(200ms);
    c();
  });
  auto cancelled = Write(cancellable, "t1", "d", 500, 5);
  canceller.join();
  ASSERT_FALSE(cancelled);
  EXPECT_EQ(cancelled.error().Text(), "context canceled");
  holder2.join();
  sim_.SetFaults(port_, {});
  ASSERT_TRUE(Write(ctx_, "t1", "d", 300, 3));
  EXPECT_TRUE(RequestWith(sim_, port_, 16, 500).empty());
}

// Table "plant" with device "a_1" and table "plant_a" with device "1" are two
// devices, each polled and each written on its own unit.
TEST_F(CommandDriverTest, IdsThatCollideWhenJoinedStayApart) {
  sim_.Set(port_, 1, Table::Holding, 0, {11});
  sim_.Set(port_, 2, Table::Holding, 0, {22});
  const char* tag = R"([{"id":"v","offset":0,"area":3,"dataType":"Int16BE"}])";
  const std::string config = R"({"id":"i1","tables":[{"id":"plant","devices":[)" + Device("a_1", port_, 1, tag) +
                             R"(]},{"id":"plant_a","devices":[)" + Device("1", port_, 2, tag) + "]}]}";
  ASSERT_TRUE(drv_->Start(ctx_, app_, config));
  EXPECT_EQ(drv_->Jobs(), 2u);
  auto p1 = app_.WaitPoint("a_1");
  auto p2 = app_.WaitPoint("1");
  ASSERT_TRUE(p1);
  ASSERT_TRUE(p2);
  EXPECT_EQ(p1->Table, "plant");
  EXPECT_EQ(Num(Field(*p1, "v")), 11);
  EXPECT_EQ(p2->Table, "plant_a");
  EXPECT_EQ(Num(Field(*p2, "v")), 22);
  ASSERT_TRUE(Write(ctx_, "plant", "a_1", 5, 15));
  ASSERT_TRUE(Write(ctx_, "plant_a", "1", 6, 26));
  EXPECT_EQ(sim_.Get(port_, 1, Table::Holding, 5, 2), (std::vector<uint16_t>{15, 0}));
  EXPECT_EQ(sim_.Get(port_, 2, Table::Holding, 5, 2), (std::vector<uint16_t>{0, 26}));
}

// Commands keep coming while configurations with other connection settings
// replace each other: once a configuration is in force, the pool holds only
// connections made with its settings.
TEST_F(CommandDriverTest, ANewConfigurationNeverKeepsAConnectionOfTheOldSettings) {
  // Many devices make the replacement take a while, the window a command
  // could slip through.
  auto config = [&](int timeout) {
    std::string devices = Device("d", port_, 1, "[]", R"("timeout":)" + std::to_string(timeout));
    for (int i = 0; i < 1500; ++i) devices += "," + Device("x" + std::to_string(i), port_, 1);
    return Config(devices);
  };
  std::atomic<bool> stop{false};
  std::atomic<int> done{0};
  std::thread commands([&] {
    while (!stop) {
      auto r = Write(ctx_, "t1", "d", 7, 7);
      if (r) ++done;
    }
  });
  for (int round = 0; round < 20; ++round) {
    const int timeout = 1 + round % 2;
    ASSERT_TRUE(drv_->Start(ctx_, app_, config(timeout)));
    std::this_thread::sleep_for(20ms);
    for (const GatewayFigures& g : drv_->Gateways()) {
      if (g.settings) {
        EXPECT_EQ(g.settings->Timeout, timeout) << "round " << round;
      }
    }
  }
  stop = true;
  commands.join();
  EXPECT_GT(done, 0);
}

// With writes verified, a device that does not hold what was written fails
// the command, naming the first address that differs.
TEST_F(CommandDriverTest, VerifiedWritesCatchDevicesThatClampOrIgnore) {
  drv_ = NewModbusRTUTCPDriver({.verifyWrites = true});
  ASSERT_TRUE(drv_->Start(ctx_, app_, Config(Device("d", port_, 1))));
  ASSERT_TRUE(Write(ctx_, "t1", "d", 10, 500));
  sim::Faults clamp;
  clamp.clamp_registers = 100;
  sim_.SetFaults(port_, clamp);
  auto clamped = drv_->Run(ctx_, app_, entity::Command{"t1", "d", "s", R"({"name":"w","ops":[
      {"offset":10,"area":"register","dataType":"Int16BE","value":50},
      {"offset":11,"area":"register","dataType":"Int16BE","value":500}]})"});
  ASSERT_FALSE(clamped);
  EXPECT_EQ(clamped.error().Text(), "写入校验失败: 寄存器=11,写入值=0x01F4,读回值=0x0064");
  sim::Faults ignore;
  ignore.ignore_writes = true;
  sim_.SetFaults(port_, ignore);
  auto coil = drv_->WriteTag(ctx_, app_,
                             entity::Command{"t1", "d", "s",
                                             R"({"id":"t","offset":3,"area":1,"dataType":"Boolean","params":true,"single":true})"});
  ASSERT_FALSE(coil);
  EXPECT_EQ(coil.error().Text(), "写入校验失败: 线圈=3,写入值=1,读回值=0");
  EXPECT_FALSE(app_.Logs("error", "数据点写入执行失败: 写入校验失败").empty());
  sim_.SetFaults(port_, {});
  ASSERT_TRUE(Write(ctx_, "t1", "d", 11, 500));
}

// pymodbus holds what it is told: verified writes of both areas pass.
TEST(VerifiedWritesOnPymodbus, WritesThatLandPass) {
  Slave slave(Peer::Pymodbus);
  ASSERT_TRUE(slave.ready());
  RecordingApp app;
  auto drv = NewModbusRTUTCPDriver({.verifyWrites = true});
  ASSERT_TRUE(drv->Start(base::Context(), app, OneDevice(slave.port())));
  auto r = drv->Run(base::Context(), app, entity::Command{"t1", "d", "s", R"({"name":"w","ops":[
      {"offset":10,"area":"register","dataType":"String","value":"abc"},
      {"offset":20,"area":"coil","dataType":"Boolean","value":true},
      {"offset":21,"area":"coil","dataType":"Boolean","value":false},
      {"offset":30,"area":"register","dataType":"Int16BE","index":4,"value":true}]})"});
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_TRUE(app.Logs("error", "").empty());
  EXPECT_EQ(slave.Registers(10, 2), (std::vector<uint16_t>{0x6162, 0x6300}));
  EXPECT_EQ(slave.Coils(20, 2), (std::vector<int>{1, 0}));
  (void)drv->Stop(base::Context(), app);
}

}  // namespace
}  // namespace services
