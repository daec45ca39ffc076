// The RabbitMQ connector against a private rabbitmq-server, checked with an
// independent AMQP peer (python3-pika).
#include "conn/mq/rabbit.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "logger/sink.h"
#include "tests/support/process.h"
#include "tests/support/rabbit_server.h"
#include "logger/memory_destination.h"

namespace {

using namespace std::chrono_literals;
using nlohmann::json;
namespace fs = std::filesystem;

// Every character that breaks an "amqp://user:password@host" URL.
const char* kUser = "mrt";
const char* kPass = "p@ss:w/rd";

testsupport::RabbitServer* g_node = nullptr;

class NodeEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    g_node = new testsupport::RabbitServer();
    ASSERT_TRUE(g_node->Start()) << g_node->Log();
    ASSERT_TRUE(g_node->AddUser(kUser, kPass)) << g_node->Log();
  }
  void TearDown() override {
    delete g_node;
    g_node = nullptr;
  }
};
[[maybe_unused]] const auto* g_env = ::testing::AddGlobalTestEnvironment(new NodeEnvironment);

std::string ReadFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

template <typename Pred>
bool WaitUntil(Pred pred, std::chrono::milliseconds limit = 15s) {
  auto until = std::chrono::steady_clock::now() + limit;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}


mq::RabbitMQConfig Config(const std::string& exchange = "") {
  mq::RabbitMQConfig c;
  c.Host = "127.0.0.1";
  c.Port = g_node->Port();
  c.Username = kUser;
  c.Password = kPass;
  c.Exchange = exchange;
  return c;
}

std::vector<std::string> PikaArgs(const std::string& command) {
  return {"/usr/bin/python3", std::string(MRT_TEST_SUPPORT_DIR) + "/pika_consume.py", command, "--port",
          std::to_string(g_node->Port()), "--user", kUser, "--password", kPass};
}

// Runs a short pika command to its end and gives its last JSON line.
json Pika(std::vector<std::string> extra) {
  static std::atomic<int> n{0};
  auto args = PikaArgs(extra.front());
  args.insert(args.end(), extra.begin() + 1, extra.end());
  std::string out = g_node->Dir() + "/pika-" + std::to_string(n++) + ".out";
  testsupport::ScopedProcess p(args, out);
  WaitUntil([&] { return !p.running(); }, 30s);
  std::istringstream in(ReadFile(out));
  std::string line, last;
  while (std::getline(in, line))
    if (!line.empty() && line[0] == '{') last = line;
  return last.empty() ? json::object() : json::parse(last, nullptr, false);
}

// An independent consumer on its own queue bound to `exchange` with `pattern`.
class Consumer {
 public:
  Consumer(const std::string& exchange, const std::string& pattern, int count = 0) {
    static std::atomic<int> n{0};
    out_ = g_node->Dir() + "/consumer-" + std::to_string(n++) + ".out";
    auto args = PikaArgs("consume");
    args.insert(args.end(), {"--exchange", exchange, "--key", pattern, "--timeout", "120"});
    if (count > 0) args.insert(args.end(), {"--count", std::to_string(count)});
    proc_ = testsupport::ScopedProcess(args, out_);
  }
  bool Ready() {
    return WaitUntil([&] { return ReadFile(out_).find("\"ready\": true") != std::string::npos; }, 30s);
  }
  std::vector<json> Messages() {
    std::vector<json> out;
    std::istringstream in(ReadFile(out_));
    std::string line;
    while (std::getline(in, line)) {
      if (line.empty() || line[0] != '{') continue;
      json j = json::parse(line, nullptr, false);
      if (j.contains("routing_key")) out.push_back(j);
    }
    return out;
  }
  bool WaitFor(size_t n, std::chrono::milliseconds limit = 20s) {
    return WaitUntil([&] { return Messages().size() >= n; }, limit);
  }
  std::string Output() { return ReadFile(out_); }

 private:
  std::string out_;
  testsupport::ScopedProcess proc_;
};

std::vector<std::string> Parts(std::initializer_list<const char*> p) { return {p.begin(), p.end()}; }

base::Context WithExchange(const std::string& exchange) {
  return base::Context().WithValue(mq::ExchangeKey, exchange);
}

mq::Connection Connect(const mq::RabbitMQConfig& cfg) {
  auto c = mq::NewRabbitMQ(cfg);
  EXPECT_TRUE(c) << (c ? "" : c.error().Text());
  return c ? *c : mq::Connection{};
}

TEST(RabbitMQ, PublishReachesAnIndependentConsumer) {
  Consumer sub("ex.points", "data.#");
  ASSERT_TRUE(sub.Ready()) << sub.Output();
  auto c = Connect(Config());
  ASSERT_TRUE(c.mq);
  const std::string payload = R"({"id":"d1","fields":{"speed":1500}})";
  auto r = c.mq->Publish(WithExchange("ex.points"), Parts({"data", "p1", "t1", "d1"}), payload);
  ASSERT_TRUE(r) << r.error().Text();
  // Arbitrary bytes travel unchanged.
  const std::string binary("\x00\xff\x01 \n\"", 6);
  ASSERT_TRUE(c.mq->Publish(WithExchange("ex.points"), Parts({"data", "bin"}), binary));
  ASSERT_TRUE(sub.WaitFor(2)) << sub.Output();
  auto m = sub.Messages();
  EXPECT_EQ(m[0]["routing_key"], "data.p1.t1.d1");
  EXPECT_EQ(m[0]["body"], payload);
  EXPECT_EQ(m[0]["content_type"], "text/plain");
  EXPECT_EQ(m[0]["delivery_mode"], 1);
  EXPECT_EQ(m[1]["routing_key"], "data.bin");
  EXPECT_EQ(m[1]["body_hex"], "00ff01200a22");
  c.clean();
}

TEST(RabbitMQ, ExchangeComesFromTheContextElseFromTheSetting) {
  struct Case {
    const char* name;
    const char* context;  // nullptr: none in the context
    const char* setting;
    const char* expected;  // exchange the message reaches; nullptr: the error
  } cases[] = {
      {"context only", "ex.ctx1", "", "ex.ctx1"},
      {"setting only", nullptr, "ex.set1", "ex.set1"},
      {"context wins", "ex.ctx2", "ex.set2", "ex.ctx2"},
      {"neither", nullptr, "", nullptr},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    std::unique_ptr<Consumer> sub;
    if (tc.expected) {
      sub = std::make_unique<Consumer>(tc.expected, "#");
      ASSERT_TRUE(sub->Ready()) << sub->Output();
    }
    auto c = Connect(Config(tc.setting));
    ASSERT_TRUE(c.mq);
    base::Context ctx = tc.context ? WithExchange(tc.context) : base::Context();
    auto r = c.mq->Publish(ctx, Parts({"data", "p", "t", "d"}), "x");
    if (!tc.expected) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().Text(), "context exchange not found");
    } else {
      ASSERT_TRUE(r) << r.error().Text();
      ASSERT_TRUE(sub->WaitFor(1)) << sub->Output();
      EXPECT_EQ(sub->Messages()[0]["routing_key"], "data.p.t.d");
    }
    c.clean();
  }
}

TEST(RabbitMQ, TheSettingsExchangeIsDeclaredBeforeTheFirstPublish) {
  // Nobody else declares it: without the connector's declaration the broker
  // would drop the message and close the channel.
  const std::string name = "ex.fresh." + std::to_string(::getpid());
  ASSERT_EQ(Pika({"exists", "--exchange", name})["exists"], false);
  auto c = Connect(Config(name));
  ASSERT_TRUE(c.mq);
  ASSERT_TRUE(c.mq->Publish({}, Parts({"a"}), "1"));
  EXPECT_EQ(Pika({"exists", "--exchange", name})["exists"], true);
  Consumer sub(name, "a");
  ASSERT_TRUE(sub.Ready());
  ASSERT_TRUE(c.mq->Publish({}, Parts({"a"}), "2"));
  ASSERT_TRUE(sub.WaitFor(1)) << sub.Output();
  EXPECT_EQ(sub.Messages()[0]["body"], "2");
  c.clean();
}

TEST(RabbitMQ, AnExchangeMadeElsewhereIsUsedAsItIs) {
  // The platform made the exchange with properties of its own: declaring it
  // as a durable topic exchange would fail (PRECONDITION_FAILED) and close
  // the channel, and every publish with it.
  struct Case {
    const char* kind;
    bool durable;
  } cases[] = {{"topic", false}, {"fanout", true}, {"direct", false}};
  for (const auto& k : cases) {
    const std::string name = std::string("ex.theirs.") + k.kind + "." + std::to_string(::getpid());
    std::vector<std::string> declare = {"declare", "--exchange", name, "--kind", k.kind};
    if (k.durable) declare.push_back("--durable");
    ASSERT_EQ(Pika(declare)["declared"], name) << k.kind;
    auto c = Connect(Config(name));
    ASSERT_TRUE(c.mq);
    for (const char* body : {"1", "2"}) {
      auto r = c.mq->Publish({}, Parts({"a"}), body);
      EXPECT_TRUE(r) << k.kind << ": " << r.error().Text();
    }
    c.clean();
  }
}

// Close lets a write stuck on a hung broker go after a short grace, instead of
// waiting for the connection's own time-outs.
TEST(RabbitMQ, CleanCutsAPublishStuckOnAHungBroker) {
  auto c = Connect(Config("ex.stuck"));
  ASSERT_TRUE(c.mq);
  ASSERT_TRUE(c.mq->Publish({}, Parts({"a"}), "before"));
  ASSERT_TRUE(g_node->Pause());
  std::atomic<bool> stop{false};
  std::atomic<int> sent{0};
  std::thread writer([&] {
    const std::string big(256 * 1024, 'x');
    while (!stop && c.mq->Publish({}, Parts({"a"}), big)) ++sent;
  });
  std::this_thread::sleep_for(2s);  // the socket buffers are full, the writer waits in send
  const auto t0 = std::chrono::steady_clock::now();
  c.clean();
  const auto took = std::chrono::steady_clock::now() - t0;
  stop = true;
  writer.join();
  ASSERT_TRUE(g_node->Resume());
  EXPECT_GT(sent.load(), 0);
  EXPECT_LT(took, 2s);
}

// A reconnection waiting for a broker that accepts and never answers gives up
// as soon as the connector is closed.
TEST(RabbitMQ, CleanDuringAReconnectionReturnsAtOnce) {
  auto c = Connect(Config("ex.redial"));
  ASSERT_TRUE(c.mq);
  ASSERT_TRUE(g_node->Stop());
  int silent = -1;
  {
    silent = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    ::setsockopt(silent, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(g_node->Port());
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bool bound = false;
    for (int i = 0; i < 100 && !(bound = ::bind(silent, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0); ++i)
      std::this_thread::sleep_for(50ms);
    ASSERT_TRUE(bound);
    ASSERT_EQ(::listen(silent, 16), 0);
  }
  std::this_thread::sleep_for(3s);  // the connection is found broken and a redial awaits the handshake
  const auto t0 = std::chrono::steady_clock::now();
  c.clean();
  const auto took = std::chrono::steady_clock::now() - t0;
  ::close(silent);
  ASSERT_TRUE(g_node->Start()) << g_node->Log();
  EXPECT_LT(took, 2s);
}

TEST(RabbitMQ, ConnectsWithSeparateCredentialsAndReportsFailures) {
  auto good = Config();
  // The URL text stays as it always was, password inserted unchanged.
  EXPECT_EQ(good.DNS(), "amqp://mrt:p@ss:w/rd@127.0.0.1:" + std::to_string(g_node->Port()) + "/");
  mq::Config cfg;
  cfg.Type = "Rabbit";
  cfg.Rabbit = good;
  auto ok = mq::NewMQ(cfg);
  ASSERT_TRUE(ok) << ok.error().Text();
  ok->clean();

  auto wrongPass = good;
  wrongPass.Password = "p@ss:w/rX";
  auto noVhost = good;
  noVhost.VHost = "nowhere";
  auto closedPort = good;
  closedPort.Port = testsupport::FreeLoopbackPort();
  struct Case {
    const char* name;
    mq::RabbitMQConfig cfg;
    const char* detail;
  } cases[] = {
      {"wrong password", wrongPass, "ACCESS_REFUSED"},
      {"unknown virtual host", noVhost, "nowhere"},
      {"nothing listening", closedPort, ""},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto c = mq::NewRabbitMQ(tc.cfg);
    ASSERT_FALSE(c);
    EXPECT_EQ(c.error().Text().rfind("创建AMQP客户端错误: ", 0), 0u) << c.error().Text();
    EXPECT_NE(c.error().Text().find(tc.detail), std::string::npos) << c.error().Text();
  }
}

TEST(RabbitMQ, ConsumeSplitsTheRoutingKeyAndTakesOneDeliveryAtATime) {
  auto c = Connect(Config());
  ASSERT_TRUE(c.mq);
  struct Got {
    std::string topic;
    std::vector<std::string> parts;
    std::string payload;
  };
  std::mutex mu;
  std::vector<Got> two, all;
  std::atomic<int> inHandler{0}, maxInHandler{0};
  auto ctx = [](const char* queue) {
    return WithExchange("ex.consume").WithValue(mq::QueueKey, std::string(queue));
  };
  ASSERT_TRUE(c.mq->Consume(ctx("q.two"), Parts({"data", "#"}), 2,
                            [&](const std::string& t, const std::vector<std::string>& p, std::string_view b) {
                              int now = ++inHandler;
                              maxInHandler = std::max(maxInHandler.load(), now);
                              std::this_thread::sleep_for(2ms);
                              {
                                std::scoped_lock lk(mu);
                                two.push_back({t, p, std::string(b)});
                              }
                              --inHandler;
                            }));
  ASSERT_TRUE(c.mq->Consume(ctx("q.all"), Parts({"data", "*", "t1", "*"}), -1,
                            [&](const std::string& t, const std::vector<std::string>& p, std::string_view b) {
                              std::scoped_lock lk(mu);
                              all.push_back({t, p, std::string(b)});
                            }));
  auto pub = Pika({"publish", "--exchange", "ex.consume", "--key", "data.p1.t1.d1", "--body", "hello", "--count",
                   "20"});
  ASSERT_EQ(pub["published"], 20);
  ASSERT_TRUE(WaitUntil([&] {
    std::scoped_lock lk(mu);
    return two.size() == 20 && all.size() == 20;
  }));
  std::scoped_lock lk(mu);
  EXPECT_EQ(two[0].topic, "data.p1.t1.d1");
  EXPECT_EQ(two[0].parts, (std::vector<std::string>{"data", "p1.t1.d1"}));
  EXPECT_EQ(two[0].payload, "hello");
  EXPECT_EQ(all[0].parts, (std::vector<std::string>{"data", "p1", "t1", "d1"}));
  EXPECT_EQ(maxInHandler.load(), 1);
  // Acknowledged on delivery: nothing is left waiting on the broker.
  auto q = Pika({"exists", "--queue", "q.two"});
  EXPECT_EQ(q["messages"], 0);
  EXPECT_EQ(q["consumers"], 1);
  c.clean();
}

TEST(RabbitMQ, ConsumeNeedsQueueAndExchangeInTheContext) {
  auto c = Connect(Config("ex.setting.not.used.by.consume"));
  ASSERT_TRUE(c.mq);
  auto noop = [](const std::string&, const std::vector<std::string>&, std::string_view) {};
  struct Case {
    base::Context ctx;
    const char* error;
  } cases[] = {
      {base::Context(), "context queue not found"},
      {WithExchange("ex.c"), "context queue not found"},
      {base::Context().WithValue(mq::QueueKey, std::string("q.c")), "context exchange not found"},
      // The broker's refusal comes back as its error: "amq." names are reserved.
      {WithExchange("amq.mine").WithValue(mq::QueueKey, std::string("q.c")), "ACCESS_REFUSED"},
  };
  for (const auto& tc : cases) {
    auto r = c.mq->Consume(tc.ctx, Parts({"k"}), -1, noop);
    ASSERT_FALSE(r) << tc.error;
    EXPECT_NE(r.error().Text().find(tc.error), std::string::npos) << r.error().Text();
  }
  // Failed attempts leave the connection usable.
  EXPECT_TRUE(c.mq->Consume(WithExchange("ex.c").WithValue(mq::QueueKey, std::string("q.c")), Parts({"k"}), -1,
                            noop));
  c.clean();
}

TEST(RabbitMQ, UnSubscriptionStopsDeliveriesOfThatConsumerOnly) {
  auto c = Connect(Config());
  ASSERT_TRUE(c.mq);
  std::atomic<int> a{0}, b{0};
  auto ctx = [](const char* queue) { return WithExchange("ex.unsub").WithValue(mq::QueueKey, std::string(queue)); };
  ASSERT_TRUE(c.mq->Consume(ctx("q.a"), Parts({"a"}), -1,
                            [&](const std::string&, const std::vector<std::string>&, std::string_view) { ++a; }));
  ASSERT_TRUE(c.mq->Consume(ctx("q.b"), Parts({"b"}), -1,
                            [&](const std::string&, const std::vector<std::string>&, std::string_view) { ++b; }));
  Pika({"publish", "--exchange", "ex.unsub", "--key", "a", "--body", "1"});
  Pika({"publish", "--exchange", "ex.unsub", "--key", "b", "--body", "1"});
  ASSERT_TRUE(WaitUntil([&] { return a == 1 && b == 1; }));

  ASSERT_TRUE(c.mq->UnSubscription({}, Parts({"a"})));
  // The cancel reached the consumer: its queue, deleted when unused, is gone.
  ASSERT_TRUE(WaitUntil([&] { return Pika({"exists", "--queue", "q.a"})["exists"] == false; }, 10s));
  EXPECT_EQ(Pika({"exists", "--queue", "q.b"})["consumers"], 1);
  Pika({"publish", "--exchange", "ex.unsub", "--key", "a", "--body", "2"});
  Pika({"publish", "--exchange", "ex.unsub", "--key", "b", "--body", "2"});
  ASSERT_TRUE(WaitUntil([&] { return b == 2; }));
  EXPECT_EQ(a.load(), 1);
  // Unknown subscriptions are nothing to end.
  EXPECT_TRUE(c.mq->UnSubscription({}, Parts({"never"})));
  // Cancelled channels are closed: many rounds do not use the channels up.
  for (int i = 0; i < 50; ++i) {
    ASSERT_TRUE(c.mq->Consume(ctx("q.round"), Parts({"r"}), -1,
                              [](const std::string&, const std::vector<std::string>&, std::string_view) {}));
    ASSERT_TRUE(c.mq->UnSubscription({}, Parts({"r"})));
  }
  c.clean();
}

TEST(RabbitMQ, ManyPublishesFromSeveralThreadsShareFewChannels) {
  // Far more messages than the connection has channel numbers (2047).
  constexpr int kThreads = 4, kEach = 1250;
  Consumer sub("ex.many", "#", kThreads * kEach);
  ASSERT_TRUE(sub.Ready()) << sub.Output();
  auto c = Connect(Config("ex.many"));
  ASSERT_TRUE(c.mq);
  std::atomic<int> failed{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      std::vector<std::string> topic = {"data", "p", "t", "d" + std::to_string(t)};
      for (int i = 0; i < kEach; ++i)
        if (!c.mq->Publish({}, topic, std::to_string(i))) ++failed;
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failed.load(), 0);
  ASSERT_TRUE(sub.WaitFor(kThreads * kEach, 60s)) << sub.Messages().size();
  // Each thread's messages arrive in order.
  std::vector<int> next(kThreads, 0);
  for (const auto& m : sub.Messages()) {
    int t = std::stoi(m["routing_key"].get<std::string>().substr(10));
    EXPECT_EQ(m["body"], std::to_string(next[t]++));
  }
  c.clean();
}

TEST(RabbitMQ, BadNamesGiveClearErrorsAndTheConnectionGoesOn) {
  auto c = Connect(Config());
  ASSERT_TRUE(c.mq);
  std::string longKey(300, 'k');
  auto r = c.mq->Publish(WithExchange("ex.bad"), {&longKey, 1}, "x");
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().Text().find("255"), std::string::npos) << r.error().Text();
  Consumer sub("ex.bad", "#");
  ASSERT_TRUE(sub.Ready());
  ASSERT_TRUE(c.mq->Publish(WithExchange("ex.bad"), Parts({"ok"}), "after"));
  ASSERT_TRUE(sub.WaitFor(1)) << sub.Output();

  // An exchange nobody declared: the publish itself looks fine (no confirms),
  // then the broker closes the channel. Later publishes get a new one.
  ASSERT_TRUE(c.mq->Publish(WithExchange("ex.missing"), Parts({"lost"}), "x"));
  ASSERT_TRUE(WaitUntil([&] {
    (void)c.mq->Publish(WithExchange("ex.bad"), Parts({"again"}), "y");
    for (const auto& m : sub.Messages())
      if (m["routing_key"] == "again") return true;
    return false;
  }, 10s)) << sub.Output();
  c.clean();
}

// The broker's own idle check: a client that sends no heartbeats while idle
// is disconnected after two missed intervals.
TEST(RabbitMQ, AnIdleConnectionStaysUp) {
  auto sink = std::make_shared<logger::MemoryDestination>();
  logger::Config lc;
  lc.Level = 5;
  logger::InitLoggerWith(lc, sink);
  Consumer sub("ex.idle", "#");
  ASSERT_TRUE(sub.Ready()) << sub.Output();
  auto c = Connect(Config("ex.idle"));
  ASSERT_TRUE(c.mq);
  std::this_thread::sleep_for(35s);
  EXPECT_EQ(sink->Count("RabbitMQ 连接断开"), 0u);
  EXPECT_TRUE(c.mq->Publish({}, Parts({"a"}), "still here"));
  EXPECT_TRUE(sub.WaitFor(1, 5s)) << sub.Output();
  c.clean();
  EXPECT_EQ(sink->Count("rabbitmq close error"), 0u);
  logger::ResetToProvisional();
}

TEST(RabbitMQ, BrokerRestartFailsPublishesInBoundedTimeThenResumes) {
  auto sink = std::make_shared<logger::MemoryDestination>();
  logger::Config lc;
  lc.Level = 5;
  logger::InitLoggerWith(lc, sink);
  auto c = Connect(Config("ex.restart"));
  ASSERT_TRUE(c.mq);
  std::atomic<int> consumed{0};
  ASSERT_TRUE(c.mq->Consume(WithExchange("ex.restart").WithValue(mq::QueueKey, std::string("q.restart")),
                            Parts({"data", "#"}), -1,
                            [&](const std::string&, const std::vector<std::string>&, std::string_view) { ++consumed; }));
  ASSERT_TRUE(c.mq->Publish({}, Parts({"data", "before"}), "1"));
  ASSERT_TRUE(WaitUntil([&] { return consumed == 1; }));

  ASSERT_TRUE(g_node->Stop());
  // While the broker is away every publish fails, each in bounded time.
  int failures = 0;
  for (int i = 0; i < 20; ++i) {
    auto t0 = std::chrono::steady_clock::now();
    auto r = c.mq->Publish({}, Parts({"data", "down"}), "x");
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 20s);
    failures += !r;
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_GE(failures, 19);  // the first may still go into the closing socket
  EXPECT_GE(sink->Count("RabbitMQ 连接断开"), 1u);

  ASSERT_TRUE(g_node->Start()) << g_node->Log();
  // The connector comes back by itself; the consumption is made again.
  ASSERT_TRUE(WaitUntil([&] { return c.mq->Publish({}, Parts({"data", "after"}), "2").has_value(); }, 30s));
  EXPECT_GE(sink->Count("RabbitMQ 已重新连接"), 1u);
  ASSERT_TRUE(WaitUntil([&] { return consumed >= 2; }, 10s));
  Consumer sub("ex.restart", "data.#");
  ASSERT_TRUE(sub.Ready());
  ASSERT_TRUE(c.mq->Publish({}, Parts({"data", "again"}), "3"));
  ASSERT_TRUE(sub.WaitFor(1)) << sub.Output();
  EXPECT_EQ(sub.Messages()[0]["routing_key"], "data.again");
  c.clean();
  logger::ResetToProvisional();
}

// A hung broker keeps its sockets open and stops reading: writes pile up in
// the socket buffers and nothing answers. No publish may hang for long.
TEST(RabbitMQ, AHungBrokerCostsPublishesBoundedTime) {
  auto c = Connect(Config("ex.hung"));
  ASSERT_TRUE(c.mq);
  ASSERT_TRUE(c.mq->Publish({}, Parts({"a"}), "before"));
  ASSERT_TRUE(g_node->Pause());
  const std::string big(64 * 1024, 'x');
  auto longest = std::chrono::steady_clock::duration::zero();
  int failures = 0;
  auto until = std::chrono::steady_clock::now() + 45s;
  while (std::chrono::steady_clock::now() < until && failures < 3) {
    auto t0 = std::chrono::steady_clock::now();
    failures += !c.mq->Publish({}, Parts({"a"}), big);
    longest = std::max(longest, std::chrono::steady_clock::now() - t0);
  }
  ASSERT_TRUE(g_node->Resume());
  EXPECT_GE(failures, 1);  // the connection was given up
  EXPECT_LT(longest, 25s);
  ASSERT_TRUE(WaitUntil([&] { return c.mq->Publish({}, Parts({"a"}), "after").has_value(); }, 40s));
  c.clean();
}

TEST(RabbitMQ, CleanWhileTheBrokerIsAwayLogsAndReturns) {
  auto sink = std::make_shared<logger::MemoryDestination>();
  logger::Config lc;
  lc.Level = 5;
  logger::InitLoggerWith(lc, sink);
  {
    auto c = Connect(Config("ex.gone"));
    ASSERT_TRUE(c.mq);
    ASSERT_TRUE(g_node->Stop());
    ASSERT_TRUE(WaitUntil([&] { return !c.mq->Publish({}, Parts({"x"}), "x"); }, 10s));
    c.clean();
    EXPECT_EQ(sink->Count("rabbitmq close error"), 1u);
    auto r = c.mq->Publish({}, Parts({"x"}), "x");
    ASSERT_FALSE(r);
  }
  logger::ResetToProvisional();
  ASSERT_TRUE(g_node->Start()) << g_node->Log();
}

}  // namespace
