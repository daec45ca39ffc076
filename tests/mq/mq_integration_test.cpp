// The MQTT connector and the application object against a real mosquitto,
// checked with mosquitto's own command-line clients.
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "conn/mq/mq.h"
#include "conn/mq/mqtt_client.h"
#include "driver/app.h"
#include "driver/config.h"
#include "logger/sink.h"
#include "tests/support/process.h"
#include "logger/memory_destination.h"

namespace {

using namespace std::chrono_literals;
using nlohmann::json;
namespace fs = std::filesystem;

// The same credentials go into the broker's password file, the connector's configuration and every
// command-line client.
const char* kUser = "driver";
const char* kPass = "s3cret pass";

// Runs a short command to its end (at most `limit`).
bool RunToEnd(const std::vector<std::string>& argv, const std::string& log, std::chrono::milliseconds limit = 10s) {
  // Polls every 10 ms. A command still running at `limit` is stopped and reported false. True
  // means only that the command ended, not that it succeeded.
  pid_t pid = testsupport::StartProcess(argv, log);
  if (pid < 0) return false;
  auto until = std::chrono::steady_clock::now() + limit;
  while (testsupport::ProcessRunning(pid)) {
    if (std::chrono::steady_clock::now() > until) {
      testsupport::StopProcess(pid);
      return false;
    }
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

// A file that cannot be opened yields an empty string, since the stream inserts no characters.
// This is what Subscriber sees before mosquitto_sub has written anything.
std::string ReadFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// Polls `pred` until it holds, at most `limit`.
template <typename Pred>
bool WaitUntil(Pred pred, std::chrono::milliseconds limit = 10s) {
  // The predicate is checked before the first sleep, so a condition already true returns at once.
  // After that it polls every 20 ms.
  auto until = std::chrono::steady_clock::now() + limit;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

// A private mosquitto on a free loopback port, with a password file.
class Broker {
 public:
  Broker() {
    // The pid and the running sequence number give each Broker its own directory, so brokers of
    // different tests or processes never share files.
    dir_ = fs::path(::testing::TempDir()) / ("mosq_" + std::to_string(::getpid()) + "_" + std::to_string(seq_++));
    fs::create_directories(dir_);
    port_ = testsupport::FreeLoopbackPort();
    std::string pw = (dir_ / "passwd").string();
    // The password file must exist before the configuration that names it is used. ok_ keeps the
    // outcome, and Start reports it.
    ok_ = RunToEnd({"/usr/bin/mosquitto_passwd", "-c", "-b", pw, kUser, kPass}, (dir_ / "passwd.log").string());
    std::ofstream((dir_ / "mosquitto.conf").string()) << "listener " << port_ << " 127.0.0.1\n"
                                                       << "allow_anonymous false\n"
                                                       << "password_file " << pw << "\n"
                                                       << "persistence false\n";
  }
  ~Broker() { Stop(); }

  // Can be called again after Stop. It reuses the same port and configuration, so existing clients
  // reconnect to the same address. It succeeds only once the broker accepts TCP connections within
  // 10 s.
  bool Start() {
    proc_ = testsupport::ScopedProcess({"/usr/sbin/mosquitto", "-c", (dir_ / "mosquitto.conf").string()},
                                       (dir_ / "mosquitto.log").string());
    return ok_ && proc_.pid() > 0 && testsupport::WaitForTcpAccept("127.0.0.1", port_, 10s, proc_.pid());
  }
  void Stop() { proc_.Stop(); }

  uint16_t port() const { return port_; }
  fs::path dir() const { return dir_; }
  mq::Config Config(const char* type = "Mqtt") const {
    mq::Config c;
    c.Type = type;
    c.Timeout = 5s;
    c.MQTT.Host = "127.0.0.1";
    c.MQTT.Port = port_;
    c.MQTT.Username = kUser;
    c.MQTT.Password = kPass;
    c.MQTT.KeepAlive = 30;  // not applied
    return c;
  }
  std::vector<std::string> ClientArgs(const char* program) const {
    return {std::string("/usr/bin/") + program, "-h", "127.0.0.1", "-p", std::to_string(port_), "-u", kUser,
            "-P", kPass};
  }

 private:
  static inline int seq_ = 0;
  fs::path dir_;
  uint16_t port_ = 0;
  bool ok_ = false;
  testsupport::ScopedProcess proc_;
};

// An independent subscriber (mosquitto_sub at QoS 2, so the QoS shown is the
// publisher's) writing "topic TAB qos TAB retain TAB payload" lines.
class Subscriber {
 public:
  struct Msg {
    std::string topic;
    std::string qos;
    std::string retain;
    std::string payload;
  };
  // Also subscribes to ready/#, which Ready uses to learn when the subscription is in place. All
  // output, probes included, goes to one file.
  Subscriber(const Broker& b, const std::string& filter, const std::string& name) {
    out_ = (b.dir() / (name + ".out")).string();
    auto args = b.ClientArgs("mosquitto_sub");
    args.insert(args.end(), {"-q", "2", "-t", filter, "-t", "ready/#", "-F", "%t\t%q\t%r\t%p"});
    proc_ = testsupport::ScopedProcess(args, out_);
  }
  // Rereads the whole file on every call. The first three fields end at tabs, and the payload
  // takes the rest of the line, so a newline inside a payload would split a message. rfind with
  // position 0 is a prefix test that drops the probes.
  std::vector<Msg> Msgs() const {
    std::vector<Msg> out;
    std::istringstream in(ReadFile(out_));
    std::string line;
    while (std::getline(in, line)) {
      Msg m;
      std::istringstream l(line);
      std::getline(l, m.topic, '\t');
      std::getline(l, m.qos, '\t');
      std::getline(l, m.retain, '\t');
      std::getline(l, m.payload);
      if (m.topic.rfind("ready/", 0) != 0) out.push_back(m);
    }
    return out;
  }
  std::vector<Msg> On(const std::string& topic) const {
    std::vector<Msg> out;
    for (auto& m : Msgs())
      if (m.topic == topic) out.push_back(m);
    return out;
  }
  // Publishes probes through `q` until the subscriber shows one: from then on
  // it sees everything.
  bool Ready(mq::MQ& q) const {
    const std::vector<std::string> probe = {"ready", "probe"};
    return WaitUntil([&] {
      (void)q.Publish(base::Context(), probe, "1");
      return ReadFile(out_).find("ready/probe") != std::string::npos;
    });
  }

 private:
  std::string out_;
  testsupport::ScopedProcess proc_;
};


class MQTTBroker : public ::testing::Test {
 protected:
  // The project name p1 becomes the second topic level of everything the app publishes. Logging
  // goes to the in-memory destination so tests can search it. Each test gets a new broker on a new
  // port.
  void SetUp() override {
    driver::Cfg().Project = "p1";
    driver::Cfg().MQ.Timeout = 5s;
    logger::Config lc;
    lc.Level = 4;
    lc.Format = "json";
    logger::InitLoggerWith(lc, log_);
    ASSERT_TRUE(broker_.Start()) << "mosquitto did not start; see " << broker_.dir();
  }
  // Resets logging so later tests do not write into this fixture's destination, which is destroyed
  // with it.
  void TearDown() override { logger::ResetToProvisional(); }

  // On failure it records a non-fatal error and returns an empty Connection, whose null mq the
  // tests assert on.
  mq::Connection Connect() {
    auto c = mq::NewMQ(broker_.Config());
    EXPECT_TRUE(c) << c.error().Text();
    return c ? *c : mq::Connection{};
  }

  Broker broker_;
  std::shared_ptr<logger::MemoryDestination> log_ = std::make_shared<logger::MemoryDestination>();
};

TEST_F(MQTTBroker, WrongPasswordFailsTheFirstConnection) {
  auto cfg = broker_.Config();
  cfg.MQTT.Password = "wrong";
  auto c = mq::NewMQ(cfg);
  ASSERT_FALSE(c);
  EXPECT_NE(c.error().Text().find("MQTT error"), std::string::npos) << c.error().Text();
}

TEST_F(MQTTBroker, PointWarningsAndLogsOnTheirTopics) {
  Subscriber sub(broker_, "#", "all");
  mq::Connection conn = Connect();
  ASSERT_TRUE(conn.mq);
  // The subscriber must be confirmed ready before the app publishes. Otherwise the first point or
  // log line could be missed.
  ASSERT_TRUE(sub.Ready(*conn.mq));
  EXPECT_TRUE(log_->Has("MQTT 已连接"));

  driver::app app(conn.mq, conn.clean);
  entity::Point p;
  p.Table = "t1";
  p.ID = "d1";
  p.CID = "c9";
  p.UnixTime = 1709618829000;
  entity::Tag ta, tb, tc;
  ta.ID = "temp";
  // Mod scales the raw value, so 215 is published as 21.5.
  ta.Mod = 0.1;
  tb.ID = "raw";
  tc.ID = "state";
  // Bytes are published as "hex__0aff", and the boolean as 1.
  entity::Field a{&ta, int16_t(215)}, b{&tb, base::Bytes{0x0a, 0xff}}, c{&tc, true};
  p.Fields = {a, b, c};
  ASSERT_TRUE(app.WritePoints(base::Context(), p));
  app.LogDebug("t1", "d1", "读取成功");

  entity::Warn w;
  w.ID = "w1";
  w.TableId = "t1";
  w.TableDataId = "d1";
  w.Time = entity::ZonedTime::UTC(std::chrono::sys_days{std::chrono::year(2024) / 3 / 5} + 6h + 7min + 9s);
  ASSERT_TRUE(app.WriteWarning(base::Context(), w));
  entity::WarnRecovery r;
  r.ID = {"w1"};
  // The same instant with an offset of 8 hours, so 06:07:09 UTC is published as 14:07:09+08:00.
  r.Data.Time = entity::ZonedTime{w.Time->At, 8 * 3600};
  ASSERT_TRUE(app.WriteWarningRecovery(base::Context(), "t1", "d1", r));

  ASSERT_TRUE(WaitUntil([&] { return sub.On("logs/p1/debug/t1/d1").size() == 1; }));
  ASSERT_TRUE(WaitUntil([&] { return sub.On("data/p1/t1/d1").size() == 1; }));
  auto data = sub.On("data/p1/t1/d1")[0];
  EXPECT_EQ(data.payload,
            R"({"id":"d1","cid":"c9","source":"device","fields":{"raw":"hex__0aff","state":1,"temp":21.5},)"
            R"("time":1709618829000,"fieldTypes":null})");
  // The subscriber asked for QoS 2, so the 0 shown is the publisher's own QoS.
  EXPECT_EQ(data.qos, "0");
  EXPECT_EQ(data.retain, "0");

  auto logLine = sub.On("logs/p1/debug/t1/d1")[0];
  EXPECT_TRUE(std::regex_match(logLine.payload,
                               std::regex(R"(\{"message":"读取成功","time":"\d{4}-\d\d-\d\d \d\d:\d\d:\d\d"\})")))
      << logLine.payload;

  // The update is published after the storage message over the same connection. Once it has
  // arrived, the storage message is expected to be there too.
  ASSERT_TRUE(WaitUntil([&] { return !sub.On("warningUpdate/p1/t1/d1").empty(); }));
  auto warn = sub.On("warningStorage/p1/t1/d1");
  ASSERT_EQ(warn.size(), 1u);
  EXPECT_EQ(warn[0].payload,
            R"({"id":"w1","table":{"id":"t1"},"tableData":{"table":"","id":"d1","data":null},"level":"",)"
            R"("ruleid":"","fields":null,"type":null,"processed":"","time":"2024-03-05T06:07:09Z","alert":false,)"
            R"("status":"","handle":false,"desc":""})");
  EXPECT_EQ(sub.On("warningUpdate/p1/t1/d1")[0].payload,
            R"({"id":["w1"],"data":{"recoveryTime":"2024-03-05T14:07:09+08:00","recoveryFields":null}})");

  // Nothing was kept as a retained message: a late subscriber gets nothing.
  std::string late = (broker_.dir() / "late.out").string();
  auto args = broker_.ClientArgs("mosquitto_sub");
  // --retained-only prints only retained messages, and -W 1 ends the client after one second.
  args.insert(args.end(), {"-t", "#", "--retained-only", "-W", "1"});
  ASSERT_TRUE(RunToEnd(args, late));
  EXPECT_EQ(ReadFile(late).find("data/"), std::string::npos) << ReadFile(late);

  app.Clean();
  // Stats are read after Clean, so failed counts every publish this test made.
  EXPECT_EQ(app.Stats().failed, 0u);
}

// The second argument of Consume limits how many parts the topic is split into. 2 keeps the rest
// of the topic in the last part, and -1 splits it at every level.
TEST_F(MQTTBroker, ConsumeSplitsTopicsAndUnsubscribes) {
  mq::Connection conn = Connect();
  ASSERT_TRUE(conn.mq);

  // Consumer callbacks can run on another thread, so every access goes through the mutex.
  struct Got {
    std::mutex mu;
    std::vector<std::pair<std::string, std::vector<std::string>>> msgs;
    std::vector<std::string> payloads;
    size_t size() {
      std::scoped_lock lk(mu);
      return msgs.size();
    }
  };
  Got two, all;
  auto into = [](Got& g) {
    return [&g](const std::string& topic, const std::vector<std::string>& parts, std::string_view payload) {
      std::scoped_lock lk(g.mu);
      g.msgs.emplace_back(topic, parts);
      g.payloads.emplace_back(payload);
    };
  };
  const std::vector<std::string> wide = {"sensors", "#"};
  const std::vector<std::string> narrow = {"sensors", "+", "b"};
  ASSERT_TRUE(conn.mq->Consume(base::Context(), wide, 2, into(two)));
  ASSERT_TRUE(conn.mq->Consume(base::Context(), narrow, -1, into(all)));

  auto pub = broker_.ClientArgs("mosquitto_pub");
  pub.insert(pub.end(), {"-t", "sensors/a/b", "-m", "payload \x01\xff"});
  ASSERT_TRUE(RunToEnd(pub, (broker_.dir() / "pub.log").string()));
  ASSERT_TRUE(WaitUntil([&] { return two.size() == 1 && all.size() == 1; }));
  using Parts = std::vector<std::string>;
  EXPECT_EQ(two.msgs[0].first, "sensors/a/b");
  EXPECT_EQ(two.msgs[0].second, (Parts{"sensors", "a/b"}));
  EXPECT_EQ(all.msgs[0].second, (Parts{"sensors", "a", "b"}));
  // The payload bytes 0x01 and 0xFF must pass through unchanged.
  EXPECT_EQ(two.payloads[0], "payload \x01\xff");

  ASSERT_TRUE(conn.mq->UnSubscription(base::Context(), wide));
  ASSERT_TRUE(RunToEnd(pub, (broker_.dir() / "pub.log").string()));
  ASSERT_TRUE(WaitUntil([&] { return all.size() == 2; }));
  // A delivery to the unsubscribed consumer would come with the second one, so the wait gives it
  // time to show up before the count is checked.
  std::this_thread::sleep_for(300ms);  // a stray delivery would arrive with the other one
  EXPECT_EQ(two.size(), 1u);
  conn.clean();
}

std::string Describe(const driver::PublishStats& s) {
  return "published=" + std::to_string(s.published) + " failed=" + std::to_string(s.failed) +
         " dropped=" + std::to_string(s.dropped) + " queued=" + std::to_string(s.queued);
}

// Counts connect and loss events.
class counting final : public mq::Callback {
 public:
  // Atomic because the client calls these from its own thread while the test reads them.
  std::atomic<int> connects{0}, losses{0};
  base::Result<void> Connect(mq::MQ&) override {
    ++connects;
    return base::Ok();
  }
  base::Result<void> Lost(mq::MQ&) override {
    ++losses;
    return base::Ok();
  }
};

// Refuses to go on without the broker.
class refusing final : public mq::Callback {
 public:
  base::Result<void> Connect(mq::MQ&) override { return base::Ok(); }
  base::Result<void> Lost(mq::MQ&) override { return base::Fail("boom"); }
};

TEST_F(MQTTBroker, CallbackErrorEndsTheProcess) {
  // The threadsafe style runs the test anew in a child process, so the child starts its own
  // broker. Exit codes 3 and 4 mark a failed connection and a process that did not end. Only exit
  // code 1 with the message on stderr passes, which is why the child logs as text to stderr.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        logger::Config lc;
        lc.Format = "text";
        logger::InitLoggerWith(lc, logger::StderrDestination());
        mq::Connection conn = Connect();
        if (!conn.mq) std::_Exit(3);
        conn.mq->Callback(std::make_shared<refusing>());
        broker_.Stop();
        std::this_thread::sleep_for(10s);
        std::_Exit(4);
      },
      ::testing::ExitedWithCode(1), "lost callback err, boom");
}

TEST_F(MQTTBroker, BrokerRestartIsSurvivedWithoutBlockingPolls) {
  mq::Connection conn = Connect();
  ASSERT_TRUE(conn.mq);
  auto events = std::make_shared<counting>();
  conn.mq->Callback(events);
  std::atomic<int> consumed{0};
  const std::vector<std::string> echo = {"echo", "#"};
  ASSERT_TRUE(conn.mq->Consume(base::Context(), echo, -1,
                               [&](const std::string&, const std::vector<std::string>&, std::string_view) {
                                 ++consumed;
                               }));

  driver::app app(conn.mq, conn.clean);
  std::atomic<bool> stop{false};
  // The longest WritePoints-plus-LogDebug time seen, in microseconds.
  std::atomic<int64_t> slowest{0};
  std::atomic<int> calls{0};
  // A poll loop: a point and a driver log line every 10 ms, timing each call.
  std::thread poller([&] {
    int i = 0;
    while (!stop) {
      entity::Point p;
      p.Table = "t1";
      p.ID = "d1";
      entity::Tag t;
      t.ID = "n";
      entity::Field f{&t, int32_t(i++)};
      p.Fields = {f};
      auto t0 = std::chrono::steady_clock::now();
      EXPECT_TRUE(app.WritePoints(base::Context(), p));
      app.LogDebug("t1", "d1", "poll");
      int64_t us = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - t0).count();
      int64_t prev = slowest.load();
      // On failure compare_exchange_weak reloads prev. The loop ends once the stored value is at
      // least us, so the maximum is kept even against concurrent writers.
      while (us > prev && !slowest.compare_exchange_weak(prev, us)) {
      }
      ++calls;
      std::this_thread::sleep_for(10ms);
    }
  });
  // Stops and joins the poller on every way out of the test, including a failed ASSERT. Otherwise
  // the thread would outlive the locals it captures by reference.
  struct joiner {
    std::atomic<bool>& stop;
    std::thread& t;
    ~joiner() {
      stop = true;
      if (t.joinable()) t.join();
    }
  } joinPoller{stop, poller};

  ASSERT_TRUE(WaitUntil([&] { return app.Stats().published > 10; }));
  broker_.Stop();
  ASSERT_TRUE(WaitUntil([&] { return events->losses.load() == 1; }));
  int before = calls.load();
  // Calls made while the broker is away count as failed. A rising call count shows that polls are
  // not stuck waiting for it.
  ASSERT_TRUE(WaitUntil([&] { return app.Stats().failed > 10; })) << Describe(app.Stats());
  EXPECT_GT(calls.load(), before) << "polls go on while the broker is away";
  std::this_thread::sleep_for(1s);

  ASSERT_TRUE(broker_.Start());
  // The restarted broker has no subscriptions, because persistence is off. The subscriber and the
  // connector's own subscription must both be made anew.
  Subscriber sub(broker_, "data/#", "after");
  // Automatic reconnection: points reach the new broker without any call of ours.
  ASSERT_TRUE(WaitUntil([&] { return events->connects.load() >= 1; }, 30s));
  ASSERT_TRUE(sub.Ready(*conn.mq));
  ASSERT_TRUE(WaitUntil([&] { return !sub.On("data/p1/t1/d1").empty(); }));
  // The subscription made before the loss was made again.
  auto pub = broker_.ClientArgs("mosquitto_pub");
  pub.insert(pub.end(), {"-t", "echo/1", "-m", "x"});
  ASSERT_TRUE(RunToEnd(pub, (broker_.dir() / "pub.log").string()));
  // One delivery to the echo consumer shows that its subscription was renewed after the
  // reconnection.
  EXPECT_TRUE(WaitUntil([&] { return consumed.load() == 1; }));

  stop = true;
  poller.join();
  RecordProperty("slowest_call_us", std::to_string(slowest.load()));
  // 200000 µs is 200 ms. Any call blocked on the absent broker would exceed it.
  EXPECT_LT(slowest.load(), 200000) << "a call waited for the broker";
  EXPECT_TRUE(log_->Has("MQTT Lost错误"));
  EXPECT_TRUE(log_->Has("发布消息失败: 主题=data/p1/t1/d1"));
  // Failed driver log lines must not produce their own failure log lines, or every failed log line
  // would log another.
  EXPECT_FALSE(log_->Has("主题=logs/")) << "driver log lines fail silently";
  app.Clean();
}

}  // namespace

namespace {

// The client under the MQTT connector, with a short keep-alive: an idle
// connection is kept by pings (mosquitto drops a client silent for 1.5 times
// its keep-alive), a batch arrives whole and in order, and a broker that goes
// away is reported lost and rejoined by itself.
TEST_F(MQTTBroker, ClientPingsWhenIdleAndRejoinsAfterALoss) {
  // With a 1 s keep-alive, the 3.5 s idle wait below is longer than the 1.5 s after which
  // mosquitto drops a silent client. The connection survives only if pings are sent.
  std::atomic<int> connected{0}, lost{0};
  std::mutex mu;
  std::vector<std::string> got;
  mq::MQTTClientOptions o;
  o.host = "127.0.0.1";
  o.port = broker_.port();
  o.username = broker_.Config().MQTT.Username;
  o.password = broker_.Config().MQTT.Password;
  o.keepAlive = 1s;
  o.pingTimeout = 2s;
  mq::MQTTClient::Events ev;
  ev.connected = [&] { ++connected; };
  ev.lost = [&](const std::string&) { ++lost; };
  ev.message = [&](std::string topic, std::string payload) {
    std::scoped_lock l(mu);
    got.push_back(topic + "=" + payload);
  };
  mq::MQTTClient c(o, ev);
  ASSERT_TRUE(c.Connect());
  ASSERT_TRUE(c.Subscribe("batch/#", 10s));
  std::this_thread::sleep_for(3500ms);
  EXPECT_TRUE(c.Connected());
  EXPECT_EQ(lost.load(), 0);

  // Remaining lengths carry 7 bits per byte, so one byte covers up to 127 and two bytes up to
  // 16383. A 70000-byte payload needs three.
  const std::string big(70000, 'x');  // a remaining length of three bytes
  const mq::MQTTClient::Message msgs[] = {{"batch/a", "1"}, {"batch/b", big}, {"batch/c", ""}};
  // results[i] holds the outcome of msgs[i].
  base::Result<void> results[3];
  c.PublishBatch(msgs, results);
  for (const auto& r : results) EXPECT_TRUE(r) << r.error().Text();
  auto arrived = [&] {
    std::scoped_lock l(mu);
    return got.size() >= 3;
  };
  // Waits at most 100 × 50 ms = 5 s.
  for (int i = 0; i < 100 && !arrived(); ++i) std::this_thread::sleep_for(50ms);
  {
    std::scoped_lock l(mu);
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(got[0], "batch/a=1");
    EXPECT_EQ(got[1], "batch/b=" + big);
    EXPECT_EQ(got[2], "batch/c=");
  }

  broker_.Stop();
  for (int i = 0; i < 100 && lost.load() == 0; ++i) std::this_thread::sleep_for(50ms);
  EXPECT_EQ(lost.load(), 1);
  // With the broker down, a publish reports failure.
  EXPECT_FALSE(c.Publish("batch/d", "2"));
  ASSERT_TRUE(broker_.Start());
  // The second connected event is the automatic reconnection, awaited for up to 10 s.
  for (int i = 0; i < 200 && connected.load() < 2; ++i) std::this_thread::sleep_for(50ms);
  EXPECT_EQ(connected.load(), 2);
  EXPECT_TRUE(c.Publish("batch/e", "3"));
  c.Disconnect();
  EXPECT_FALSE(c.Connected());
}

}  // namespace
