/*
 * Tests the MQ helpers and connector selection. It covers how topics are split and matched against
 * filters, which MQTT options come from the settings and which are fixed, and which type names
 * NewMQ accepts. It also checks that bad settings are refused with fixed texts. Dial failures are
 * provoked against a loopback port, so the expected connect errors come from the MQTT client
 * itself.
 */
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "conn/mq/mq.h"
#include "conn/mq/mqtt.h"
#include "tests/support/process.h"

namespace {

using Parts = std::vector<std::string>;

// A positive n caps the part count, and the last part keeps the rest ("a/b"). A negative n, or one
// larger than the count, splits at every separator. Zero gives no parts. Empty levels and empty
// input still yield empty-string parts.
TEST(SplitN, PartsAtMostN) {
  struct Case {
    std::string s;
    int n;
    Parts want;
  };
  const Case cases[] = {
      {"sensors/a/b", 2, {"sensors", "a/b"}},
      {"sensors/a/b", -1, {"sensors", "a", "b"}},
      {"sensors/a/b", 0, {}},
      {"sensors/a/b", 1, {"sensors/a/b"}},
      {"sensors/a/b", 5, {"sensors", "a", "b"}},
      {"/a//", -1, {"", "a", "", ""}},
      {"", -1, {""}},
  };
  // The streamed input and n name the failing case in the test output.
  for (const auto& c : cases) EXPECT_EQ(mq::SplitN(c.s, "/", c.n), c.want) << c.s << " n=" << c.n;
}

// "+" takes exactly one level, even an empty one ("a//c", or "a/" against "+/+"). "#" also takes
// the parent level ("data/#" matches "data"). A filter that starts with a wildcard does not match
// a "$" topic. Levels compare whole, so "a/b" misses "a/bc".
TEST(TopicMatch, Wildcards) {
  struct Case {
    const char* filter;
    const char* topic;
    bool want;
  };
  const Case cases[] = {
      {"data/p/t/d", "data/p/t/d", true},  {"data/p/t/d", "data/p/t", false},
      {"data/p/t", "data/p/t/d", false},   {"data/+/t/+", "data/p/t/d", true},
      {"data/+", "data/p/t", false},       {"data/#", "data/p/t/d", true},
      {"data/#", "data", true},            {"#", "anything/at/all", true},
      {"+/+", "a/", true},                 {"+", "$SYS/x", false},
      {"#", "$SYS/broker", false},         {"$SYS/#", "$SYS/broker", true},
      {"a/b", "a/bc", false},              {"a/+/c", "a//c", true},
  };
  for (const auto& c : cases) EXPECT_EQ(mq::topicMatch(c.filter, c.topic), c.want) << c.filter << " " << c.topic;
}

// KeepAlive 30, ConnectTimeout 5 and ProtocolVersion 5 are set only to show they are ignored. The
// options keep 60 s, 20 s and version 4, while host, port and credentials pass through.
TEST(MQTTOptions, FixedValuesWinOverSettings) {
  mq::MQTTConfig cfg;
  cfg.Host = "broker";
  cfg.Port = 1884;
  cfg.Username = "u";
  cfg.Password = "p";
  cfg.KeepAlive = 30;
  cfg.ConnectTimeout = 5;
  cfg.ProtocolVersion = 5;
  mq::MQTTOptions o = mq::mqttOptions(cfg);
  EXPECT_EQ(o.serverURI, "tcp://broker:1884");
  EXPECT_EQ(o.clientId, "");
  EXPECT_TRUE(o.cleanSession);
  EXPECT_EQ(o.keepAlive, std::chrono::seconds(60));
  EXPECT_EQ(o.connectTimeout, std::chrono::seconds(20));
  EXPECT_EQ(o.mqttVersion, 4);
  EXPECT_EQ(o.maxRetryInterval, std::chrono::minutes(10));
  EXPECT_EQ(o.username, "u");
  EXPECT_EQ(o.password, "p");
}

// "mqtt" is accepted in any letter case, but near names such as "mqtt5", "amqp" and the empty
// string are unknown types.
TEST(NewMQ, ChoosesByTypeInAnyCase) {
  mq::Config cfg;
  cfg.MQTT.Host = "127.0.0.1";
  cfg.MQTT.Port = testsupport::FreeLoopbackPort();  // nobody listens: the MQTT connector's own error

  for (const char* t : {"amqp", "", "mqtt5"}) {
    cfg.Type = t;
    auto r = mq::NewMQ(cfg);
    ASSERT_FALSE(r) << t;
    EXPECT_EQ(r.error().Text(), "未知mq类型") << t;
  }
  for (const char* t : {"Mqtt", "MQTT"}) {
    cfg.Type = t;
    auto r = mq::NewMQ(cfg);
    ASSERT_FALSE(r) << t;
    EXPECT_NE(r.error().Text(), "未知mq类型") << t;
    // A dial failure is reported with the client's "MQTT error" prefix, which proves the MQTT
    // connector was chosen and tried.
    EXPECT_NE(r.error().Text().find("MQTT error"), std::string::npos) << r.error().Text();
  }
  // The other connectors are chosen too, and refuse these settings with their own errors.
  for (const char* t : {"rabbit", "Kafka"}) {
    cfg.Type = t;
    auto r = mq::NewMQ(cfg);
    ASSERT_FALSE(r) << t;
    EXPECT_NE(r.error().Text(), "未知mq类型") << t;
  }
  // The Kafka connector rejects the missing address with its own fixed text.
  cfg.Type = "kafka";
  auto k = mq::NewMQ(cfg);
  ASSERT_FALSE(k);
  EXPECT_EQ(k.error().Text(), "kafka地址为空");
}

// The exact text shows the pair is refused before any dial, since a dial would yield an "MQTT
// error" text instead.
TEST(NewMQ, MqttPasswordWithoutUserNameIsRefusedBeforeAnyDial) {
  mq::Config cfg;
  cfg.Type = "mqtt";
  cfg.MQTT.Host = "127.0.0.1";
  cfg.MQTT.Port = testsupport::FreeLoopbackPort();  // a dial would fail with the client's own error
  cfg.MQTT.Password = "secret";
  auto r = mq::NewMQ(cfg);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "mq.mqtt.password 已设置而 mq.mqtt.username 为空: MQTT 3.1.1 不允许只有密码没有用户名");
  // A user name without a password is allowed: the dial is tried.
  cfg.MQTT.Password.clear();
  cfg.MQTT.Username = "u";
  r = mq::NewMQ(cfg);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().Text().find("MQTT error"), std::string::npos) << r.error().Text();
}

TEST(NewMQ, AQueueThatHoldsNothingIsRefused) {
  // Both zero and a negative capacity fail with the value in the text. The exact match shows the
  // check comes before any dial, since no host is set.
  for (int64_t capacity : {0, -1}) {
    mq::Config cfg;
    cfg.Type = "mqtt";
    cfg.QueueCapacity = capacity;
    auto r = mq::NewMQ(cfg);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Text(), "mq.queueCapacity 应至少为 1,实际为 " + std::to_string(capacity));
  }
}

}  // namespace
