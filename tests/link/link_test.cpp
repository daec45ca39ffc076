// The platform link against the manager stand-in on loopback, driving the real
// Modbus driver, which polls and writes the gateway simulator.
#include <algorithm>
#include <atomic>
#include <cmath>
#include <map>
#include <memory>
#include <condition_variable>
#include <mutex>
#include <stdexcept>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/format.h"
#include "driver/client.h"
#include "driver/config.h"
#include "internal/services/modbus/driver.h"
#include "logger/logger.h"
#include "tests/support/process.h"
#include "tools/gateway_sim/simulator.h"
#include "tools/manager/manager.h"

namespace {

using namespace std::chrono_literals;
using manager::StreamKind;
using sim::Table;

// The application object as the driver sees it: records the points it is handed.
class RecordingApp : public driver::App {
 public:
  base::Result<void> WritePoints(const base::Context&, const entity::Point& p) override {
    std::scoped_lock l(mu_);
    points_.push_back(p);
    cv_.notify_all();
    return base::Ok();
  }
  void LogDebug(const std::string&, const std::string&, const std::string&) override {}
  void LogDebugEscaped(const std::string&, const std::string&, std::string_view) override {}
  void LogInfo(const std::string&, const std::string&, const std::string&) override {}
  void LogWarn(const std::string&, const std::string&, const std::string&) override {}
  void LogError(const std::string&, const std::string&, const std::string&) override {}
  std::string GetProjectId() const override { return "p1"; }

  size_t Points(const std::string& id) {
    std::scoped_lock l(mu_);
    return static_cast<size_t>(std::count_if(points_.begin(), points_.end(), [&](auto& p) { return p.ID == id; }));
  }
  // Waits until device `id` has more than `n` points.
  bool WaitPointsAbove(const std::string& id, size_t n, std::chrono::milliseconds limit = 10s) {
    std::unique_lock l(mu_);
    return cv_.wait_for(l, limit, [&] {
      return static_cast<size_t>(std::count_if(points_.begin(), points_.end(), [&](auto& p) { return p.ID == id; })) >
             n;
    });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<entity::Point> points_;
};

// The real driver, except that Debug throws: how an abnormal end of a driver
// operation reaches the link.
class ThrowingDebug : public driver::Driver {
 public:
  explicit ThrowingDebug(driver::Driver& real) : real_(real) {}
  base::Result<std::string> Schema(const base::Context& c, driver::App& a) override { return real_.Schema(c, a); }
  base::Result<void> Start(const base::Context& c, driver::App& a, std::string_view config) override {
    return real_.Start(c, a, config);
  }
  base::Result<base::Value> Run(const base::Context& c, driver::App& a, const entity::Command& cmd) override {
    return real_.Run(c, a, cmd);
  }
  base::Result<base::Value> WriteTag(const base::Context& c, driver::App& a, const entity::Command& cmd) override {
    return real_.WriteTag(c, a, cmd);
  }
  base::Result<base::Value> BatchRun(const base::Context& c, driver::App& a, const entity::BatchCommand& cmd) override {
    return real_.BatchRun(c, a, cmd);
  }
  base::Result<base::Value> Debug(const base::Context&, driver::App&, std::string_view data) override {
    if (data == "big") return base::Value(std::string(1100000, 'x'));
    if (data == "nan") return base::Value(std::nan(""));
    if (data == "int") throw 42;
    throw std::runtime_error("调试崩溃");
  }
  base::Result<base::Value> HttpProxy(const base::Context& c, driver::App& a, const std::string& type,
                                      const driver::HttpHeaders& h, std::string_view body) override {
    return real_.HttpProxy(c, a, type, h, body);
  }
  base::Result<void> Stop(const base::Context& c, driver::App& a) override { return real_.Stop(c, a); }

 private:
  driver::Driver& real_;
};

std::string Config(uint16_t port, const std::string& extra = "") {
  return R"({"id":"i1",)" + extra + R"("tables":[{"id":"t1","device":{"tags":[
      {"id":"h0","offset":0,"area":3,"dataType":"UInt16BE"}],"commands":[]},
      "devices":[{"id":"d1","device":{"tags":[],"settings":{"ip":"127.0.0.1","port":)" +
         std::to_string(port) + R"(,"interval":0.1,"timeout":1,"sleep":1,"unit":1}}}]}]})";
}

nlohmann::json Parse(const std::string& s) { return nlohmann::json::parse(s, nullptr, false); }

class LinkTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto p = sim_.AddGateway();
    ASSERT_TRUE(p);
    gw_ = *p;
    sim_.Set(gw_, 1, Table::Holding, 0, {7, 0, 0, 0, 0, 0, 0, 0, 0, 0});
    manager::Options o;
    o.limitMiB = 8;  // larger than the daemon's, to send it too much
    mgr_ = std::make_unique<manager::Manager>(o);
    auto port = mgr_->Start();
    ASSERT_TRUE(port) << port.error().Text();
    Configure(*port);
  }
  void TearDown() override {
    if (client_) client_->Stop();
    client_.reset();
    mgr_->Stop();
    (void)drv_->Stop(base::Context(), app_);
  }

  static void SetUpTestSuite() {
    logger::Config lc;
    lc.Level = 4;
    lc.Format = "text";
    lc.Output = "stdout";
    logger::InitLogger(lc);
  }

  static void Configure(uint16_t managerPort) {
    auto& c = driver::Cfg();
    c.ServiceID = "svc-1";
    c.Project = "p1";
    c.Driver.ID = "drv-1";
    c.Driver.Name = "模拟驱动";
    driver::SetGroupID("");
    c.DriverGrpc.Host = "127.0.0.1";
    c.DriverGrpc.Port = managerPort;
    c.DriverGrpc.Health.RequestTime = 1s;
    c.DriverGrpc.Health.Retry = 2;
    c.DriverGrpc.WaitTime = 250ms;
    c.DriverGrpc.Timeout = 10s;
    c.DriverGrpc.Limit = 1;
  }

  void StartClient() {
    client_ = driver::Client::Start(app_, *drv_);
    ASSERT_TRUE(mgr_->WaitOpen(7, 15s));
  }

  // Sends a request and returns its parsed answer (null when none came).
  nlohmann::json Ask(StreamKind k, const manager::Request& r, std::chrono::milliseconds limit = 10s) {
    auto id = mgr_->Send(k, r);
    EXPECT_TRUE(id) << id.error().Text();
    if (!id) return nullptr;
    auto a = mgr_->WaitAnswer(*id, limit);
    if (!a) return nullptr;
    return Parse(a->message);
  }
  nlohmann::json Start(const std::string& config) {
    manager::Request r;
    r.body = config;
    return Ask(StreamKind::Start, r);
  }
  nlohmann::json Command(StreamKind k, const std::string& device, const std::string& body) {
    manager::Request r;
    r.table = "t1";
    r.id = device;
    r.serialNo = "s1";
    r.body = body;
    return Ask(k, r);
  }

  static nlohmann::json Fail(const std::string& text) {
    return nlohmann::json{{"code", 400}, {"error", text}, {"result", nullptr}};
  }

  sim::Simulator sim_;
  uint16_t gw_ = 0;
  RecordingApp app_;
  std::unique_ptr<services::ModbusRTUTCPDriver> real_ = services::NewModbusRTUTCPDriver();
  std::unique_ptr<ThrowingDebug> drv_ = std::make_unique<ThrowingDebug>(*real_);
  std::unique_ptr<manager::Manager> mgr_;
  std::unique_ptr<driver::Client> client_;
};

TEST_F(LinkTest, StreamsOpenWithHexMetadataAndHealthIdentifiesTheDriver) {
  StartClient();
  for (auto k : manager::kAllStreams) {
    auto md = mgr_->Metadata(k);
    EXPECT_EQ(md["serviceid"], "7376632d31") << manager::Name(k);
    EXPECT_EQ(md["projectid"], "7031");
    EXPECT_EQ(md["driverid"], "6472762d31");
    EXPECT_EQ(md["drivername"], base::HexLower("模拟驱动"));
  }
  auto deadline = std::chrono::steady_clock::now() + 5s;
  while (mgr_->HealthChecks() == 0 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(20ms);
  auto h = mgr_->LastHealthRequest();
  ASSERT_TRUE(h);
  EXPECT_EQ(h->service, "svc-1");
  EXPECT_EQ(h->projectId, "p1");
  EXPECT_EQ(h->driverId, "drv-1");
  EXPECT_EQ(client_->StreamCount(), 7);
}

TEST_F(LinkTest, StartPollsAndCommandsReachTheGateway) {
  StartClient();
  ASSERT_FALSE(logger::IsLevelEnabled(5));
  EXPECT_EQ(Start(Config(gw_, R"("debug":true,"groupId":"g9",)")), Parse(R"({"code":200,"error":"","result":null})"));
  ASSERT_TRUE(app_.WaitPointsAbove("d1", 0));
  EXPECT_EQ(client_->TableOf("d1"), "t1");
  EXPECT_TRUE(logger::IsLevelEnabled(5));  // "debug" switched the process to debug records
  EXPECT_EQ(driver::GetGroupID(), "g9");
  EXPECT_EQ(Start(Config(gw_))["code"], 200);
  EXPECT_TRUE(logger::IsLevelEnabled(5));  // absent leaves the level alone
  logger::SetLevel(4);
  EXPECT_EQ(driver::GetGroupID(), "g9");

  // A start that is not JSON is refused before the driver; polling and lookups stay.
  auto bad = Start("{not json");
  EXPECT_EQ(bad["code"], 400);
  EXPECT_FALSE(bad["error"].get<std::string>().empty());
  EXPECT_TRUE(bad["result"].is_null());
  size_t seen = app_.Points("d1");
  EXPECT_TRUE(app_.WaitPointsAbove("d1", seen + 2));
  EXPECT_EQ(client_->TableOf("d1"), "t1");

  EXPECT_EQ(Command(StreamKind::Run, "d1",
                    R"({"name":"c","ops":[{"offset":3,"area":"register","dataType":"Int16BE","value":321}]})"),
            Parse(R"({"code":200,"error":"","result":null})"));
  EXPECT_EQ(sim_.Get(gw_, 1, Table::Holding, 3, 1)[0], 321);
  EXPECT_EQ(Command(StreamKind::WriteTag, "d1", R"({"id":"t","offset":5,"area":3,"dataType":"UInt16BE","params":99})"),
            Parse(R"({"code":200,"error":"","result":null})"));
  EXPECT_EQ(sim_.Get(gw_, 1, Table::Holding, 5, 1)[0], 99);

  // Requests of one stream are handled concurrently; every answer carries its request's id.
  std::vector<std::string> ids;
  for (int i = 0; i < 12; ++i) {
    manager::Request r;
    r.table = "t1";
    r.id = "d1";
    r.body = R"({"id":"t","offset":)" + std::to_string(20 + i) + R"(,"area":3,"dataType":"UInt16BE","params":)" +
             std::to_string(100 + i) + "}";
    auto id = mgr_->Send(StreamKind::WriteTag, r);
    ASSERT_TRUE(id);
    ids.push_back(*id);
  }
  for (const auto& id : ids) {
    auto a = mgr_->WaitAnswer(id, 10s);
    ASSERT_TRUE(a) << id;
    EXPECT_EQ(Parse(a->message)["code"], 200) << a->message;
  }
  auto written = sim_.Get(gw_, 1, Table::Holding, 20, 12);
  for (int i = 0; i < 12; ++i) EXPECT_EQ(written[i], 100 + i);

  // Failures of the driver are answered 400 with its text.
  EXPECT_EQ(Command(StreamKind::Run, "nope", R"({"ops":[]})"), Fail("未找到相关设备"));
  EXPECT_EQ(Command(StreamKind::WriteTag, "d1", "[1,")["code"], 400);  // broken command JSON
  manager::Request batch;
  batch.table = "t1";
  batch.ids = {"d1", "d2"};
  batch.body = "{}";
  EXPECT_EQ(Ask(StreamKind::BatchRun, batch), Fail("未实现"));
  EXPECT_EQ(Ask(StreamKind::Schema, {}), Parse(R"({"code":200,"error":"","result":""})"));

  manager::Request proxy;
  proxy.type = "GET";
  EXPECT_EQ(Ask(StreamKind::HttpProxy, proxy), Fail("未实现"));  // no headers: the driver is called
  proxy.headers = R"({"Accept":"text"})";
  auto broken = Ask(StreamKind::HttpProxy, proxy);
  EXPECT_EQ(broken["code"], 400);
  EXPECT_EQ(broken["error"].get<std::string>().rfind("httpProxy流错误:", 0), 0u) << broken.dump();
  EXPECT_TRUE(app_.WaitPointsAbove("d1", app_.Points("d1")));
}

TEST_F(LinkTest, DriverOutcomesThatAreNotPlainResults) {
  StartClient();
  manager::Request r;
  r.body = "boom";
  EXPECT_EQ(Ask(StreamKind::Debug, r), Fail("调试崩溃"));
  r.body = "int";
  auto other = Ask(StreamKind::Debug, r);
  EXPECT_EQ(other["code"], 400);
  EXPECT_NE(other["error"].get<std::string>().find("int"), std::string::npos) << other.dump();
  // A result JSON cannot carry is answered with an empty message.
  r.body = "nan";
  auto id = mgr_->Send(StreamKind::Debug, r);
  ASSERT_TRUE(id);
  auto empty = mgr_->WaitAnswer(*id, 10s);
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->message, "");
  // An answer beyond the 1 MiB limit is lost, and only that answer.
  r.body = "big";
  auto big = mgr_->Send(StreamKind::Debug, r);
  ASSERT_TRUE(big);
  EXPECT_FALSE(mgr_->WaitAnswer(*big, 1s));
  // The stream goes on serving.
  r.body = "again";
  EXPECT_EQ(Ask(StreamKind::Debug, r), Fail("调试崩溃"));
  EXPECT_EQ(mgr_->Openings(StreamKind::Debug), 1u);
}

TEST_F(LinkTest, ServiceUnknownRebuildsTheLinkWhilePollingGoesOn) {
  StartClient();
  ASSERT_EQ(Start(Config(gw_))["code"], 200);
  ASSERT_TRUE(app_.WaitPointsAbove("d1", 0));
  mgr_->SetHealth(manager::Health::ServiceUnknown);
  ASSERT_TRUE(mgr_->WaitOpenings(StreamKind::Run, 2, 10s));  // a new connection opened its streams
  mgr_->SetHealth(manager::Health::Serving);
  // A check answered before the switch may still tear the current link down:
  // wait for two checks answered SERVING, which only a link built after it gets.
  uint64_t checks = mgr_->HealthChecks();
  auto until = std::chrono::steady_clock::now() + 10s;
  while (mgr_->HealthChecks() < checks + 2 && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(20ms);
  ASSERT_GE(mgr_->HealthChecks(), checks + 2);
  ASSERT_TRUE(mgr_->WaitOpen(7, 10s));
  size_t seen = app_.Points("d1");
  EXPECT_TRUE(app_.WaitPointsAbove("d1", seen + 2));  // the driver was not touched
  EXPECT_EQ(Command(StreamKind::Run, "d1",
                    R"({"name":"c","ops":[{"offset":4,"area":"register","dataType":"Int16BE","value":5}]})")["code"],
            200);
  EXPECT_EQ(sim_.Get(gw_, 1, Table::Holding, 4, 1)[0], 5);
}

TEST_F(LinkTest, MissingStreamsRebuildTheLink) {
  mgr_->Refuse(StreamKind::Schema, true);
  client_ = driver::Client::Start(app_, *drv_);
  // Six streams stay open, a stream check finds six and the link is rebuilt.
  ASSERT_TRUE(mgr_->WaitOpenings(StreamKind::Run, 2, 10s));
  mgr_->Refuse(StreamKind::Schema, false);
  ASSERT_TRUE(mgr_->WaitOpen(7, 10s));
  EXPECT_EQ(Ask(StreamKind::Schema, {})["code"], 200);
}

// With no retries the stream count is checked on every health round but the
// first, while the streams are still opening.
TEST_F(LinkTest, WithoutRetriesTheFirstHealthRoundChecksNoStreams) {
  driver::Cfg().DriverGrpc.Health.Retry = 0;
  // Shared: the manager may call back as the test ends.
  auto checksAtFirstEnd = std::make_shared<std::atomic<int64_t>>(-1);
  manager::Manager* mgr = mgr_.get();
  mgr_->OnStreamEvent([checksAtFirstEnd, mgr](StreamKind k, bool opened, const std::map<std::string, std::string>&) {
    int64_t none = -1;
    if (k == StreamKind::Run && !opened)
      checksAtFirstEnd->compare_exchange_strong(none, static_cast<int64_t>(mgr->HealthChecks()));
  });
  mgr_->Refuse(StreamKind::Schema, true);
  client_ = driver::Client::Start(app_, *drv_);
  // Six streams: the check of the second round finds them short and rebuilds.
  ASSERT_TRUE(mgr_->WaitOpenings(StreamKind::Run, 2, 10s));
  mgr_->OnStreamEvent(nullptr);
  EXPECT_GE(checksAtFirstEnd->load(), 2);
}

TEST_F(LinkTest, OversizedAndEndedStreamsAreReopened) {
  StartClient();
  ASSERT_EQ(Start(Config(gw_))["code"], 200);
  ASSERT_TRUE(app_.WaitPointsAbove("d1", 0));

  // Beyond the 1 MiB limit the receive fails: no answer, the stream comes back.
  manager::Request huge;
  huge.body = Config(gw_, R"("pad":")" + std::string(1100000, 'x') + R"(",)");
  auto id = mgr_->Send(StreamKind::Start, huge);
  ASSERT_TRUE(id);
  ASSERT_TRUE(mgr_->WaitOpenings(StreamKind::Start, 2, 10s));
  ASSERT_TRUE(mgr_->WaitStream(StreamKind::Start, 10s));
  EXPECT_FALSE(mgr_->WaitAnswer(*id, 0ms));
  EXPECT_EQ(Start(Config(gw_))["code"], 200);

  // The manager ends the run stream: it is reopened after the pause.
  uint64_t before = mgr_->Openings(StreamKind::Run);
  mgr_->EndStreams(StreamKind::Run);
  ASSERT_TRUE(mgr_->WaitOpenings(StreamKind::Run, before + 1, 10s));
  ASSERT_TRUE(mgr_->WaitOpen(7, 10s));
  size_t seen = app_.Points("d1");
  EXPECT_TRUE(app_.WaitPointsAbove("d1", seen + 2));
}

TEST_F(LinkTest, UnreachableManagerIsRetriedUntilItListens) {
  // Nothing listens on the configured port at first.
  uint16_t port = testsupport::FreeLoopbackPort();
  Configure(port);
  client_ = driver::Client::Start(app_, *drv_);
  std::this_thread::sleep_for(1s);  // several failed health attempts and stream openings
  EXPECT_EQ(client_->StreamCount(), 0);
  manager::Options o;
  o.port = port;
  manager::Manager late(o);
  ASSERT_TRUE(late.Start());
  EXPECT_TRUE(late.WaitOpen(7, 30s));
  client_->Stop();  // before `late` goes away
}

TEST_F(LinkTest, UnaryCalls) {
  entity::Event ev{"t1", "d1", "e1", 1700000000000, base::Value("on")};
  // Before the link has connected there is nothing to call.
  driver::Client idle(app_, *drv_);
  auto early = idle.WriteEvent(base::Context(), ev);
  ASSERT_FALSE(early);
  EXPECT_EQ(early.error().Text(), "驱动管理连接尚未建立");

  StartClient();
  base::Context ctx;
  ASSERT_TRUE(client_->WriteEvent(ctx, ev));
  ASSERT_TRUE(client_->RunLog(ctx, entity::Log{"s-9", "done", 1, "ok"}));

  // Refused before any call.
  struct Refused {
    base::Result<void> r;
    const char* text;
  };
  std::map<std::string, base::Value> sink;
  const Refused refused[] = {
      {client_->WriteEvent(ctx, entity::Event{"t1", "d1", "", 0, {}}), "表、设备或事件ID为空"},
      {client_->RunLog(ctx, entity::Log{}), "流水号为空"},
      {client_->UpdateTableData(ctx, entity::TableData{"", "d1", {}}, driver::IntoMap(sink)), "表或记录id为空"},
      {client_->FindDevice(ctx, "t1", "", driver::IntoMap(sink)), "设备ID为空"},
  };
  for (const auto& c : refused) {
    ASSERT_FALSE(c.r) << c.text;
    EXPECT_EQ(c.r.error().Text(), c.text);
  }
  auto calls = mgr_->UnaryCalls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].method, "Event");
  EXPECT_EQ(calls[0].fields["project"], "p1");
  EXPECT_EQ(calls[0].fields["data"], R"({"table":"t1","id":"d1","eventId":"e1","time":1700000000000,"data":"on"})");
  EXPECT_EQ(calls[1].fields["data"], R"({"serialNo":"s-9","status":"done","time":1,"desc":"ok"})");

  // The manager's refusal text comes back unchanged.
  mgr_->SetUnaryReply("Event", {false, "100% 失败 %d", ""});
  auto refusedByManager = client_->WriteEvent(ctx, ev);
  ASSERT_FALSE(refusedByManager);
  EXPECT_EQ(refusedByManager.error().Text(), "100% 失败 %d");

  // Lookups decode the result; an empty table id is sent as it is.
  mgr_->SetUnaryReply("FindTableData", {true, "", R"({"id":"d1","name":"泵"})"});
  nlohmann::json found;
  ASSERT_TRUE(client_->FindDevice(ctx, "", "d1", driver::IntoJson(found)));
  EXPECT_EQ(found["name"], "泵");
  auto find = mgr_->UnaryCalls().back();
  EXPECT_EQ(find.method, "FindTableData");
  EXPECT_EQ(find.fields["tableId"], "");
  EXPECT_EQ(find.fields["tableDataId"], "d1");
  EXPECT_EQ(find.fields["service"], "svc-1");
  mgr_->SetUnaryReply("FindTableData", {true, "", "not json"});
  auto undecodable = client_->FindDevice(ctx, "t1", "d1", driver::IntoJson(found));
  ASSERT_FALSE(undecodable);
  EXPECT_EQ(undecodable.error().Text().rfind("解析请求结果错误: json: ", 0), 0u) << undecodable.error().Text();

  // An accepted update with an empty result still reports the decoder's error.
  mgr_->SetUnaryReply("UpdateTableData", {true, "", ""});
  auto empty =
      client_->UpdateTableData(ctx, entity::TableData{"t1", "d1", {{"a", base::Value(1.5)}}}, driver::IntoMap(sink));
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().Text().rfind("json: ", 0), 0u) << empty.error().Text();
  EXPECT_EQ(mgr_->UnaryCalls().back().fields["data"], R"({"table":"t1","id":"d1","data":{"a":1.5}})");
  mgr_->SetUnaryReply("UpdateTableData", {true, "", R"({"ok":true})"});
  ASSERT_TRUE(client_->UpdateTableData(ctx, entity::TableData{"t1", "d1", {}}, driver::IntoMap(sink)));
  EXPECT_EQ(sink.size(), 1u);

  // The caller's context bounds the call.
  auto [cancelled, cancel] = ctx.WithCancel();
  cancel();
  EXPECT_FALSE(client_->RunLog(cancelled, entity::Log{"s", "", 0, ""}));
}

}  // namespace
