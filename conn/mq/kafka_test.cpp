// The Kafka connector against librdkafka's mock cluster (the real protocol on
// loopback ports), checked with an independent plain librdkafka reader.
#include "conn/mq/kafka.h"

#include <librdkafka/rdkafka.h>
#include <librdkafka/rdkafka_mock.h>
#include <librdkafka/rdkafkacpp.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "conn/mq/kafka_internal.h"
#include "conn/mq/mq.h"
#include "logger/sink.h"
#include "tests/support/process.h"
#include "logger/memory_destination.h"

namespace {

using namespace std::chrono_literals;

// A mock cluster living in this process; its brokers listen on loopback.
class Cluster {
 public:
  // Creating a producer with test.mock.num.brokers set makes librdkafka start a mock cluster with
  // one broker inside that handle. The mock is then fetched from the C handle, and bootstraps_
  // holds the address list that clients connect to. If any step fails, mock_ stays null and ok()
  // reports false, which every user asserts before going on.
  Cluster() {
    std::string err;
    std::unique_ptr<RdKafka::Conf> conf(RdKafka::Conf::create(RdKafka::Conf::CONF_GLOBAL));
    conf->set("test.mock.num.brokers", "1", err);
    conf->set("log_level", "3", err);
    handle_.reset(RdKafka::Producer::create(conf.get(), err));
    if (handle_) mock_ = rd_kafka_handle_mock_cluster(handle_->c_ptr());
    if (mock_) bootstraps_ = rd_kafka_mock_cluster_bootstraps(mock_);
  }
  // CreateTopic and SetRtt pass mock_ straight to the mock API, so they are meant only for a
  // cluster that ok() reports as true.
  bool ok() const { return mock_ != nullptr; }
  const std::string& bootstraps() const { return bootstraps_; }
  void CreateTopic(const std::string& name, int partitions) {
    // One replica per partition, matching the single mock broker.
    rd_kafka_mock_topic_create(mock_, name.c_str(), partitions, 1);
  }
  // Every broker answers `ms` late, as a cluster a network hop away.
  void SetRtt(int ms) { rd_kafka_mock_broker_set_rtt(mock_, 1, ms); }
  // The brokers go away with the handle.
  void Stop() {
    // mock_ belongs to the handle being destroyed, so it is cleared as well; ok() then turns false
    // and clients still connected find no broker.
    handle_.reset();
    mock_ = nullptr;
  }

 private:
  std::unique_ptr<RdKafka::Producer> handle_;
  // Owned by handle_ and never freed on its own; null when no mock could be made or after Stop.
  rd_kafka_mock_cluster_t* mock_ = nullptr;
  std::string bootstraps_;
};

// One message as ReadTopic returns it: key is empty for a keyless message, and value keeps every
// payload byte, NULs included.
struct Record {
  std::string topic;
  int32_t partition = -1;
  std::string key;
  std::string value;
};

// Every message of `topic` (partitions 0..partitions-1) from the beginning, read
// by a plain librdkafka consumer without a group, until `want` have arrived or
// `limit` has passed.
std::vector<Record> ReadTopic(const std::string& bootstraps, const std::string& topic, int partitions, size_t want,
                              std::chrono::milliseconds limit = 10s) {
  // Whatever arrived is returned even when it is fewer than want; callers compare the size
  // themselves.
  std::vector<Record> out;
  std::string err;
  std::unique_ptr<RdKafka::Conf> conf(RdKafka::Conf::create(RdKafka::Conf::CONF_GLOBAL));
  conf->set("bootstrap.servers", bootstraps, err);
  conf->set("log_level", "3", err);
  // This is a simple consumer with no group.id, so it joins no consumer group and reads apart from
  // the connector's group.
  std::unique_ptr<RdKafka::Consumer> c(RdKafka::Consumer::create(conf.get(), err));
  if (!c) return out;
  std::unique_ptr<RdKafka::Topic> t(RdKafka::Topic::create(c.get(), topic, nullptr, err));
  std::unique_ptr<RdKafka::Queue> q(RdKafka::Queue::create(c.get()));
  // All partitions feed one queue, so a single loop sees them interleaved. Starting at
  // OFFSET_BEGINNING means everything published earlier in the test, warm-ups included, is read
  // too.
  for (int p = 0; p < partitions; ++p) c->start(t.get(), p, RdKafka::Topic::OFFSET_BEGINNING, q.get());
  auto until = std::chrono::steady_clock::now() + limit;
  while (out.size() < want && std::chrono::steady_clock::now() < until) {
    // Polls for 100 ms at a time. Timeouts and error messages are skipped, so the loop ends only
    // on the count or on the deadline.
    std::unique_ptr<RdKafka::Message> m(c->consume(q.get(), 100));
    if (!m || m->err() != RdKafka::ERR_NO_ERROR) continue;
    out.push_back(Record{m->topic_name(), m->partition(), m->key() ? *m->key() : "",
                         std::string(static_cast<const char*>(m->payload()), m->len())});
  }
  // Each partition started above is stopped before the topic and consumer handles are destroyed.
  for (int p = 0; p < partitions; ++p) c->stop(t.get(), p);
  return out;
}


// Records the order of connect and loss events.
class recorder final : public mq::Callback {
 public:
  // Each callback only records its name and succeeds, so the connector's procedures never fail
  // because of this recorder.
  base::Result<void> Connect(mq::MQ&) override { return add("connect"); }
  base::Result<void> Lost(mq::MQ&) override { return add("lost"); }
  std::vector<std::string> Events() {
    std::scoped_lock lk(mu_);
    return events_;
  }
  // Polls every 20 ms until at least n events are in, and returns false once the limit passes. It
  // only counts; callers check the order with Events().
  bool WaitFor(size_t n, std::chrono::milliseconds limit) {
    auto until = std::chrono::steady_clock::now() + limit;
    while (Events().size() < n) {
      if (std::chrono::steady_clock::now() > until) return false;
      std::this_thread::sleep_for(20ms);
    }
    return true;
  }

 private:
  // Called from the consumption thread while the test thread reads Events(), hence the lock.
  base::Result<void> add(const char* e) {
    std::scoped_lock lk(mu_);
    events_.emplace_back(e);
    return base::Ok();
  }
  std::mutex mu_;
  std::vector<std::string> events_;
};

struct Consumed {
  std::string topic;
  std::vector<std::string> parts;
  std::string payload;
};

// What a consumption's handler received.
class inbox {
 public:
  // The handler captures this, so the inbox must outlive every consumption that uses it. The mutex
  // lets the consumption thread append while the test reads Got().
  mq::Handler Handler() {
    return [this](const std::string& topic, const std::vector<std::string>& parts, std::string_view payload) {
      std::scoped_lock lk(mu_);
      got_.push_back(Consumed{topic, parts, std::string(payload)});
    };
  }
  std::vector<Consumed> Got() {
    std::scoped_lock lk(mu_);
    return got_;
  }
  // Scans a fresh copy on each round, so messages that arrive during the wait are found on the
  // next 20 ms pass.
  bool WaitForTopic(const std::string& topic, std::chrono::milliseconds limit) {
    auto until = std::chrono::steady_clock::now() + limit;
    for (;;) {
      for (const auto& c : Got())
        if (c.topic == topic) return true;
      if (std::chrono::steady_clock::now() > until) return false;
      std::this_thread::sleep_for(20ms);
    }
  }

 private:
  std::mutex mu_;
  std::vector<Consumed> got_;
};

// The settings each fixture test starts from. Version 2.8.0 is from 0.11 on, so
// idempotenceSupported allows an idempotent producer, and group g1 lets consumptions join a group.
mq::Config KafkaSettings(const std::string& bootstraps) {
  mq::Config c;
  c.Type = "Kafka";
  c.Kafka.Brokers = {bootstraps};
  c.Kafka.GroupID = "g1";
  c.Kafka.ClientID = "kafka-test";
  c.Kafka.Version = "2.8.0";
  return c;
}

class KafkaCluster : public ::testing::Test {
 protected:
  // Logs go to an in-memory destination, so tests can wait for exact log texts with log_->Wait. A
  // missing mock cluster fails the test before any connection is tried.
  void SetUp() override {
    logger::Config lc;
    lc.Level = 4;
    lc.Format = "json";
    logger::InitLoggerWith(lc, log_);
    ASSERT_TRUE(cluster_.ok());
  }
  // Hands logging back so the memory destination of this test is not used by the next one.
  void TearDown() override { logger::ResetToProvisional(); }

  // On failure the error text becomes a test failure and an empty Connection is returned. Callers
  // then assert on its null mq.
  mq::Connection Connect(const mq::Config& cfg) {
    auto c = mq::NewMQ(cfg);
    EXPECT_TRUE(c) << c.error().Text();
    return c ? *c : mq::Connection{};
  }

  std::shared_ptr<logger::MemoryDestination> log_ = std::make_shared<logger::MemoryDestination>();
  // Declared after log_, so the mock cluster is destroyed before the log destination.
  Cluster cluster_;
};

// Builds a vector of parts from a braced list; used both for topic parts and for expected event
// lists.
std::vector<std::string> P(std::initializer_list<std::string> parts) { return parts; }

// ---- matching and version texts ----

TEST(KafkaTopicMatch, Filters) {
  // Each row pairs a filter with a topic/key text and the expected answer. For example, a/#/b
  // against a/x/y/b: # takes x/y, then /b matches the rest.
  struct Case {
    const char* filter;
    const char* text;
    bool match;
  } cases[] = {
      {"data/+/#", "data/p1/t1/d1", true},
      {"data/+/#", "data/p1/", true},      // "#" also matches nothing
      {"data/+/#", "data/p1", false},      // the "/" after the level is still required
      {"data/+/#", "data//t1", false},     // "+" needs at least one character
      {"data/p1", "data/p1/t1", false},    // the whole text must match
      {"data/p1", "data/p1", true},
      {"data/#", "data", false},
      {"#", "", true},
      {"+", "a/b", false},
      {"data/p+", "data/p12", true},       // "+" inside a level
      {"data/p.1", "data/pX1", false},     // other characters stand for themselves
      {"data/p.1", "data/p.1", true},
      {"data/(x/#", "data/(x/1", true},    // no expression syntax
      {"data/[a]", "data/a", false},
      {"a/#/b", "a/x/y/b", true},
      {"a/#/b", "a/x/y/c", false},
  };
  // The filter and text are streamed so a failure names its row.
  for (const auto& c : cases) EXPECT_EQ(mq::kafkaTopicMatch(c.filter, c.text), c.match) << c.filter << " ~ " << c.text;
}

TEST(KafkaVersion, Texts) {
  using V = std::array<unsigned, 4>;
  EXPECT_EQ(mq::parseKafkaVersion("2.8.0"), (V{2, 8, 0, 0}));
  EXPECT_EQ(mq::parseKafkaVersion("0.10.2.0"), (V{0, 10, 2, 0}));
  EXPECT_EQ(mq::parseKafkaVersion("1.0.0"), (V{1, 0, 0, 0}));
  // The bad texts cover: too few or too many parts for the leading number, a leading zero, an
  // empty or non-digit part, a sign, a trailing space, and a number too big for unsigned. Each
  // error quotes the text as given, even the empty one.
  for (const char* bad : {"abc", "", "2.8", "0.10.2", "2.8.0.0", "02.8.0", "2..0", "2.8.x", "-1.0.0", "2.8.0 ",
                          "99999999999.0.0"}) {
    auto v = mq::parseKafkaVersion(bad);
    ASSERT_FALSE(v) << bad;
    EXPECT_EQ(v.error().Text(), std::string("invalid version `") + bad + "`");
  }
}

// ---- construction ----

TEST(KafkaConstruction, RefusesBadSettingsAndAnUnreachableCluster) {
  mq::Config base;
  // The type is written in capitals here, while other tests use Kafka and kafka; all of them reach
  // the Kafka connector.
  base.Type = "KAFKA";
  // Nothing listens on this port. So only the last case gets as far as contacting a broker; the
  // others fail earlier on their edited setting.
  base.Kafka.Brokers = {"127.0.0.1:" + std::to_string(testsupport::FreeLoopbackPort())};  // nobody listens
  struct Case {
    const char* name;
    void (*edit)(mq::Config&);
    const char* text;  // the error's beginning
  } cases[] = {
      {"no brokers", [](mq::Config& c) { c.Kafka.Brokers.clear(); }, "kafka地址为空"},
      {"bad version", [](mq::Config& c) { c.Kafka.Version = "abc"; }, "解析kafka的version错误:invalid version `abc`"},
      {"negative max open requests", [](mq::Config& c) { c.Kafka.MaxOpenRequests = -1; }, "创建kafka客户端错误:"},
      {"nobody listening", [](mq::Config&) {}, "创建kafka客户端错误:"},
  };
  // Each case edits its own copy of base, so edits do not carry over. Only the start of the error
  // is compared, because librdkafka's own wording follows the prefix.
  for (const auto& c : cases) {
    mq::Config cfg = base;
    c.edit(cfg);
    auto r = mq::NewMQ(cfg);
    ASSERT_FALSE(r) << c.name;
    EXPECT_TRUE(r.error().Text().starts_with(c.text)) << c.name << ": " << r.error().Text();
  }
}

// ---- TLS ----
// The mock cluster speaks plaintext only: the settings librdkafka is given are
// checked here, and a TLS client against the mock shows the handshake fail.

std::map<std::string, std::string> ConfValues(const mq::KafkaConfig& cfg) {
  // Reads back only the TLS-related properties. A property whose get is not CONF_OK is left out of
  // the map, so tests can check for its absence with count.
  auto conf = mq::kafkaClientConf(cfg);
  EXPECT_TRUE(conf) << (conf ? "" : conf.error().Text());
  std::map<std::string, std::string> out;
  if (!conf) return out;
  for (const char* name : {"security.protocol", "ssl.ca.location", "ssl.certificate.location", "ssl.key.location",
                           "enable.ssl.certificate.verification", "ssl.endpoint.identification.algorithm"}) {
    std::string v;
    if ((*conf)->get(name, v) == RdKafka::Conf::CONF_OK) out[name] = v;
  }
  return out;
}

TEST(KafkaTls, SettingsReachTheClient) {
  mq::KafkaConfig cfg;
  cfg.Brokers = {"127.0.0.1:9093"};
  auto off = ConfValues(cfg);
  // With TLS off the client is left on plaintext.
  EXPECT_EQ(off["security.protocol"], "plaintext");

  // With TLS on and only a CA file, the client checks the server certificate and host name and
  // sends no certificate of its own.
  cfg.TLS.Enable = true;
  cfg.TLS.CAFile = "/certs/ca.pem";
  auto server = ConfValues(cfg);
  EXPECT_EQ(server["security.protocol"], "ssl");
  EXPECT_EQ(server["ssl.ca.location"], "/certs/ca.pem");
  EXPECT_EQ(server["enable.ssl.certificate.verification"], "true");
  EXPECT_EQ(server["ssl.endpoint.identification.algorithm"], "https");
  EXPECT_EQ(server.count("ssl.certificate.location"), 0u);

  cfg.TLS.CertFile = "/certs/client.pem";
  cfg.TLS.KeyFile = "/certs/client.key";
  // InsecureSkipVerify turns off both the certificate check and the host-name check, while the
  // client pair is still passed on.
  cfg.TLS.InsecureSkipVerify = true;
  auto mutual = ConfValues(cfg);
  EXPECT_EQ(mutual["ssl.certificate.location"], "/certs/client.pem");
  EXPECT_EQ(mutual["ssl.key.location"], "/certs/client.key");
  EXPECT_EQ(mutual["enable.ssl.certificate.verification"], "false");
  EXPECT_EQ(mutual["ssl.endpoint.identification.algorithm"], "none");

  // A certificate without its key is refused by kafkaClientConf itself, before any client exists.
  cfg.TLS.KeyFile.clear();
  auto refused = mq::kafkaClientConf(cfg);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Text(), "mq.kafka.tls.certFile 已设置而 mq.kafka.tls.keyFile 为空: 客户端证书需要其私钥");
}

TEST(KafkaTls, RefusedAtStartUp) {
  // A plain TEST has no fixture, so it makes its own mock cluster.
  Cluster cluster;
  ASSERT_TRUE(cluster.ok());
  mq::Config cfg;
  cfg.Type = "kafka";
  cfg.Kafka.Brokers = {cluster.bootstraps()};
  cfg.Kafka.TLS.Enable = true;
  struct Case {
    const char* name;
    std::string caFile;
    std::vector<std::string> texts;  // librdkafka words it by when the peer gives up
  } cases[] = {
      {"missing CA file", "/nonexistent/ca.pem", {"ssl.ca.location failed"}},
      // The system's CAs, and a broker that answers the handshake in plaintext.
      {"plaintext broker", "", {"SSL handshake failed", "in state SSL_HANDSHAKE"}},
  };
  // cfg is shared by the cases and only CAFile changes between them. An empty CAFile leaves the CA
  // choice to librdkafka.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    cfg.Kafka.TLS.CAFile = c.caFile;
    auto r = mq::NewMQ(cfg);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().Text().starts_with("创建kafka客户端错误:")) << r.error().Text();
    // The error must carry the connector's prefix and at least one of the listed fragments.
    EXPECT_TRUE(std::ranges::any_of(c.texts, [&](const std::string& t) {
      return r.error().Text().find(t) != std::string::npos;
    })) << r.error().Text();
  }
}

// ---- publishing ----

TEST_F(KafkaCluster, PublishSendsTopicKeyAndPayload) {
  cluster_.CreateTopic("data", 1);
  cluster_.CreateTopic("solo", 1);
  auto conn = Connect(KafkaSettings(cluster_.bootstraps()));
  ASSERT_TRUE(conn.mq);
  // The explicit length of 14 keeps the NUL and the high bytes after the 11-character JSON. The
  // reader compares every byte.
  const std::string payload("{\"id\":\"d1\"}\0\x01\xff", 14);
  struct Case {
    std::vector<std::string> parts;
    std::string topic, key;
  } cases[] = {
      {P({"data", "p1", "t1", "d1"}), "data", "p1/t1/d1"},
      {P({"solo"}), "solo", "solo"},  // a single part is the key as well
  };
  // Each case publishes to its own topic, so reading one message from the start finds exactly the
  // one just sent.
  for (const auto& c : cases) {
    auto r = conn.mq->Publish(base::Context(), c.parts, payload);
    ASSERT_TRUE(r) << r.error().Text();
    auto got = ReadTopic(cluster_.bootstraps(), c.topic, 1, 1);
    ASSERT_EQ(got.size(), 1u) << c.topic;
    EXPECT_EQ(got[0].key, c.key);
    EXPECT_EQ(got[0].value, payload);
  }

  // No parts at all is refused before anything reaches librdkafka.
  auto r = conn.mq->Publish(base::Context(), {}, payload);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "topic为空");
  // After clean, the connector answers with its own error instead of touching the released client.
  conn.clean();
  r = conn.mq->Publish(base::Context(), P({"data", "x"}), payload);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "客户端为空");
}

TEST_F(KafkaCluster, PartitionSettingIsHonoured) {
  cluster_.CreateTopic("data", 3);
  struct Case {
    int32_t partition;
    bool ok;
  } cases[] = {{2, true}, {0, true}, {5, false}, {-1, false}};
  size_t sent = 0;
  for (const auto& c : cases) {
    auto cfg = KafkaSettings(cluster_.bootstraps());
    cfg.Kafka.Partition = c.partition;
    auto conn = Connect(cfg);
    ASSERT_TRUE(conn.mq);
    // The key's last part is the requested partition, which ties each message read back to where
    // it should have landed.
    auto r = conn.mq->Publish(base::Context(), P({"data", "p1", "t1", std::to_string(c.partition)}), "x");
    EXPECT_EQ(bool(r), c.ok) << c.partition;
    if (r) {
      ++sent;
    } else {
      EXPECT_TRUE(r.error().Text().starts_with("发送消息错误:")) << r.error().Text();
    }
    conn.clean();
  }
  // sent counts only successes (2 here), so the read waits for exactly those. Each key must end in
  // the number of the partition it was read from.
  auto got = ReadTopic(cluster_.bootstraps(), "data", 3, sent);
  ASSERT_EQ(got.size(), sent);
  for (const auto& g : got) EXPECT_EQ(g.key, "p1/t1/" + std::to_string(g.partition));
}

// The hashes librdkafka's partitioners use, to see each balancer lands where it should.
uint32_t Fnv1a(const std::string& s) {
  // Each byte, taken as unsigned, is XORed in and the result is multiplied, wrapping in 32 bits.
  uint32_t h = 0x811c9dc5;
  for (unsigned char c : s) h = (h ^ c) * 0x01000193;
  return h;
}
uint32_t Crc32(const std::string& s) {
  // Starts all ones and is inverted at the end. For each byte, eight one-bit shifts run; (0 - (c &
  // 1)) is all ones or zero, so the constant is XORed in only when the dropped bit was 1, without
  // a branch.
  uint32_t c = 0xffffffff;
  for (unsigned char b : s) {
    c ^= b;
    for (int i = 0; i < 8; ++i) c = (c >> 1) ^ (0xedb88320 & (0 - (c & 1)));
  }
  return ~c;
}
// Takes 4 bytes at a time, little-endian, into k, mixes k and folds it into h. The switch falls
// through to fold in the 1 to 3 bytes left over, and the shift-and-multiply steps at the end
// spread the bits. The length is mixed into the starting value.
uint32_t Murmur2(const std::string& s) {  // the Java client's
  const uint32_t m = 0x5bd1e995;
  uint32_t h = 0x9747b28c ^ static_cast<uint32_t>(s.size());
  size_t i = 0;
  for (; i + 4 <= s.size(); i += 4) {
    // Each byte goes through uint8_t before shifting, so a negative char does not spread ones
    // upward. The top byte is widened to uint32_t before << 24.
    uint32_t k = uint8_t(s[i]) | uint8_t(s[i + 1]) << 8 | uint8_t(s[i + 2]) << 16 | uint32_t(uint8_t(s[i + 3])) << 24;
    k *= m;
    k ^= k >> 24;
    k *= m;
    h = h * m ^ k;
  }
  switch (s.size() - i) {
    case 3: h ^= uint32_t(uint8_t(s[i + 2])) << 16; [[fallthrough]];
    case 2: h ^= uint32_t(uint8_t(s[i + 1])) << 8; [[fallthrough]];
    case 1: h ^= uint8_t(s[i]); h *= m;
  }
  h ^= h >> 13;
  h *= m;
  h ^= h >> 15;
  return h;
}

TEST_F(KafkaCluster, BalancersChooseThePartitioner) {
  constexpr int kParts = 3;
  struct Case {
    const char* balancer;
    // A case with a null function is checked only for an even spread over the partitions.
    int32_t (*partition)(const std::string& key);  // null: round robin
  } cases[] = {
      // The signed hash's remainder made positive.
      {"Hash", [](const std::string& k) { return std::abs(static_cast<int32_t>(Fnv1a(k)) % kParts); }},
      {"CRC32Balancer", [](const std::string& k) { return int32_t(Crc32(k) % kParts); }},
      {"ReferenceHash", [](const std::string& k) { return int32_t((Murmur2(k) & 0x7fffffff) % kParts); }},
      {"Murmur2Balancer", nullptr},
      // Names are case-sensitive: librdkafka's default, which keeps a key on
      // its CRC-32 partition.
      {"murmur2balancer", [](const std::string& k) { return int32_t(Crc32(k) % kParts); }},
  };
  // Each balancer gets its own topic b-<name> and its own connector, so partitions from different
  // cases never mix.
  for (const auto& c : cases) {
    std::string topic = std::string("b-") + c.balancer;
    cluster_.CreateTopic(topic, kParts);
    auto cfg = KafkaSettings(cluster_.bootstraps());
    cfg.Kafka.Balancer = c.balancer;
    auto conn = Connect(cfg);
    ASSERT_TRUE(conn.mq);
    // Six messages over three partitions: round robin must give exactly 2 to each, and the keys d0
    // to d5 give six placements to check for hashing cases.
    const int n = 6;
    for (int i = 0; i < n; ++i) {
      auto r = conn.mq->Publish(base::Context(), P({topic, "p1", "t1", "d" + std::to_string(i)}), "x");
      ASSERT_TRUE(r) << c.balancer << ": " << r.error().Text();
    }
    auto got = ReadTopic(cluster_.bootstraps(), topic, kParts, n);
    ASSERT_EQ(got.size(), size_t(n)) << c.balancer;
    std::map<int32_t, int> perPartition;
    for (const auto& g : got) {
      ++perPartition[g.partition];
      if (c.partition) {
        EXPECT_EQ(g.partition, c.partition(g.key)) << c.balancer << " " << g.key;
      }
    }
    // 6 messages and 3 partitions: an even spread is 2 per partition.
    if (!c.partition) {
      EXPECT_EQ(perPartition, (std::map<int32_t, int>{{0, 2}, {1, 2}, {2, 2}})) << c.balancer;
    }
    conn.clean();
  }
}

// ---- consuming ----

TEST_F(KafkaCluster, RefusalsOfConsumeAndUnSubscription) {
  auto cfg = KafkaSettings(cluster_.bootstraps());
  // An empty group id still lets the connector open, since publishing needs no group, but it makes
  // creating a consumer fail.
  cfg.Kafka.GroupID = "";
  auto conn = Connect(cfg);
  ASSERT_TRUE(conn.mq);
  inbox in;
  // Empty parts are checked before any consumer is made, so this error comes first.
  auto r = conn.mq->Consume(base::Context(), {}, -1, in.Handler());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "topic为空");
  r = conn.mq->Consume(base::Context(), P({"data", "#"}), -1, in.Handler());
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Text().starts_with("创建消费者错误:")) << r.error().Text();
  r = conn.mq->UnSubscription(base::Context(), {});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "topic为空");
  // Unsubscribing from something never consumed still succeeds.
  EXPECT_TRUE(conn.mq->UnSubscription(base::Context(), P({"data", "#"})));
}

// One group join serves the whole life of a consumption: filtering, the
// handler's arguments, and what happens when its context is cancelled.
TEST_F(KafkaCluster, ConsumeFiltersAndEndsWithLostAndConnect) {
  cluster_.CreateTopic("data", 1);
  auto conn = Connect(KafkaSettings(cluster_.bootstraps()));
  ASSERT_TRUE(conn.mq);
  auto events = std::make_shared<recorder>();
  conn.mq->Callback(events);
  inbox in;
  // The cancel function is kept so the consumption can be ended on purpose further down.
  auto [ctx, cancel] = base::Context().WithCancel();
  ASSERT_TRUE(conn.mq->Consume(ctx, P({"data", "+", "#"}), -1, in.Handler()));
  EXPECT_NE(log_->Wait("订阅数据,topic:data"), "");
  // rebalance_cb logs this line once partitions are assigned. Its GenerationID comes from
  // groupGeneration, which returns -1 when the metadata cannot be read; requiring 1 or more shows
  // it was read.
  std::string setup = log_->Wait("kafka handler setup,topic:[data + #],MemberID:");
  ASSERT_NE(setup, "") << "no group session";
  EXPECT_TRUE(std::regex_search(setup, std::regex("GenerationID:[1-9][0-9]*"))) << setup;

  // A new member starts at the end of the partition, found just after the
  // assignment: publish until the consumption sees its first message.
  bool warm = false;
  // Up to 50 rounds of 300 ms. Once a warm-up reaches the handler, the consumer's position is
  // known to be set, so the messages below will be read.
  for (int i = 0; i < 50 && !warm; ++i) {
    ASSERT_TRUE(conn.mq->Publish(base::Context(), P({"data", "w", "x"}), "warm-up"));
    warm = in.WaitForTopic("data/w/x", 300ms);
  }
  ASSERT_TRUE(warm);

  // In one partition, in order: two that the filter refuses, then one it takes.
  ASSERT_TRUE(conn.mq->Publish(base::Context(), P({"data", "p1"}), "no: nothing after the level"));
  ASSERT_TRUE(conn.mq->Publish(base::Context(), P({"data", "", "t1"}), "no: empty level"));
  ASSERT_TRUE(conn.mq->Publish(base::Context(), P({"data", "p1", "t1", "d1"}), "{\"v\":1}"));
  ASSERT_TRUE(in.WaitForTopic("data/p1/t1/d1", 10s));
  // Every message received is checked, warm-ups included, so a refused text showing up anywhere
  // fails. With splitN -1 the handler got every level as a part.
  for (const auto& c : in.Got()) {
    EXPECT_NE(c.topic, "data/p1");
    EXPECT_NE(c.topic, "data//t1");
    if (c.topic == "data/p1/t1/d1") {
      EXPECT_EQ(c.parts, P({"data", "p1", "t1", "d1"}));
      EXPECT_EQ(c.payload, "{\"v\":1}");
    }
  }

  // Cancelling ends the consumption; a second later the callbacks hear of it.
  auto cancelled = std::chrono::steady_clock::now();
  // Run cancels, leaves the group, then waits kRestartPause (1 s) on the closing context before
  // runLost and runConnect; hence the lower bound of 900 ms, with some slack.
  cancel();
  ASSERT_TRUE(events->WaitFor(2, 30s));
  EXPECT_GE(std::chrono::steady_clock::now() - cancelled, 900ms);
  EXPECT_EQ(events->Events(), P({"lost", "connect"}));
  EXPECT_NE(log_->Wait("订阅数据,上下文消费错误停止,topic:data"), "");
  EXPECT_NE(log_->Wait("订阅数据,发起停止,topic:[data + #]"), "");
  EXPECT_NE(log_->Wait("kafka handler cleanup,topic:[data + #],MemberID:"), "");
  EXPECT_NE(log_->Wait("lost callback"), "");
  EXPECT_NE(log_->Wait("connect callback"), "");
  // Closing after the consumption ended must still release the client and log that.
  conn.clean();
  EXPECT_NE(log_->Wait("关闭kafka客户端"), "");
}

// A batch goes to the cluster together: with a 100 ms round trip, 300
// messages take a few round trips, not 300; each key keeps its order, and
// the idempotent producer adds no duplicates.
TEST_F(KafkaCluster, ABatchIsInFlightTogetherAndEachKeyKeepsItsOrder) {
  cluster_.CreateTopic("data", 3);
  for (const char* version : {"2.8.0", "0.10.2.0"}) {  // idempotent, then one request in flight
    auto cfg = KafkaSettings(cluster_.bootstraps());
    cfg.Kafka.Version = version;
    auto conn = Connect(cfg);
    ASSERT_TRUE(conn.mq);
    // Published before the round trip is slowed, so metadata and connection setup do not count
    // toward the timing.
    ASSERT_TRUE(conn.mq->Publish(base::Context(), P({"data", "warm-up"}), "x"));
    cluster_.SetRtt(100);
    std::vector<std::vector<std::string>> topics;
    std::vector<std::string> payloads;
    // i % 7 gives seven keys per version, and each payload carries its index. Two versions times
    // seven keys makes the 14 groups checked below.
    for (int i = 0; i < 300; ++i) {
      topics.push_back(P({"data", "p1", "t1", "d" + std::to_string(i % 7)}));
      payloads.push_back(std::string(version) + "#" + std::to_string(i));
    }
    std::vector<mq::MQ::Outgoing> out;
    for (int i = 0; i < 300; ++i) out.push_back({topics[i], payloads[i]});
    // Every slot starts as a failure, so a slot PublishBatch never fills fails the check.
    std::vector<base::Result<void>> results(out.size(), base::Fail("unset"));
    const auto t0 = std::chrono::steady_clock::now();
    conn.mq->PublishBatch(base::Context(), out, results);
    const auto took = std::chrono::steady_clock::now() - t0;
    // Reset at once, so the checks and the closing of the client run at full speed.
    cluster_.SetRtt(0);
    for (size_t i = 0; i < results.size(); ++i) ASSERT_TRUE(results[i]) << version << " #" << i;
    // At one round trip per message, 300 messages would take 30 s; under 3 s means they shared
    // requests.
    EXPECT_LT(took, 3s) << version;
    conn.clean();
  }
  // 602 is 2 times (1 warm-up + 300). The warm-up payload x has no '#' and is skipped below.
  auto got = ReadTopic(cluster_.bootstraps(), "data", 3, 602);
  ASSERT_EQ(got.size(), 602u);
  std::map<std::string, std::vector<int>> byKey;  // version and key -> numbers in log order
  for (const auto& g : got) {
    auto hash = g.value.find('#');
    if (hash == std::string::npos) continue;
    // Groups by version and message key, for example "2.8.0 p1/t1/d3", keeping the indices in the
    // order read.
    byKey[g.value.substr(0, hash) + " " + g.key].push_back(std::stoi(g.value.substr(hash + 1)));
  }
  ASSERT_EQ(byKey.size(), 14u);
  for (const auto& [key, numbers] : byKey) {
    EXPECT_TRUE(std::is_sorted(numbers.begin(), numbers.end())) << key;
    // is_sorted allows equal neighbours, so adjacent_find separately rules out a message written
    // twice.
    EXPECT_EQ(std::adjacent_find(numbers.begin(), numbers.end()), numbers.end()) << key << ": a duplicate";
  }
}

// The publish context's deadline does not bound the wait for the broker; its
// cancellation does (the daemon's stop gives up waiting this way).
TEST_F(KafkaCluster, CancellationEndsTheWaitTheDeadlineDoesNot) {
  cluster_.CreateTopic("data", 1);
  auto conn = Connect(KafkaSettings(cluster_.bootstraps()));
  ASSERT_TRUE(conn.mq);
  ASSERT_TRUE(conn.mq->Publish(base::Context(), P({"data", "warm-up"}), "x"));
  // The round trip, 1500 ms, is far past the context's 100 ms deadline, yet the publish is
  // expected to wait for the broker and succeed.
  cluster_.SetRtt(1500);
  auto [late, release] = base::Context().WithTimeout(100ms);
  auto t0 = std::chrono::steady_clock::now();
  auto r = conn.mq->Publish(late, P({"data", "k"}), "slow but fine");
  EXPECT_TRUE(r) << r.error().Text();
  EXPECT_GE(std::chrono::steady_clock::now() - t0, 1s);
  release();

  // An 8 s round trip; only the cancellation after 300 ms can end this wait within the 2 s bound.
  cluster_.SetRtt(8000);
  auto [ctx, cancel] = base::Context().WithCancel();
  std::thread canceller([cancel = cancel] {
    std::this_thread::sleep_for(300ms);
    cancel();
  });
  t0 = std::chrono::steady_clock::now();
  r = conn.mq->Publish(ctx, P({"data", "k"}), "given up");
  const auto took = std::chrono::steady_clock::now() - t0;
  canceller.join();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Text().starts_with("发送消息错误:")) << r.error().Text();
  EXPECT_LT(took, 2s);
  cluster_.SetRtt(0);
  conn.clean();
}

// The cluster goes away: a publish fails in bounded time, and a running
// consumption ends with the lost and connect callbacks.
TEST_F(KafkaCluster, ClusterGoneFailsPublishAndEndsConsumption) {
  cluster_.CreateTopic("data", 1);
  auto conn = Connect(KafkaSettings(cluster_.bootstraps()));
  ASSERT_TRUE(conn.mq);
  auto events = std::make_shared<recorder>();
  conn.mq->Callback(events);
  inbox in;
  ASSERT_TRUE(conn.mq->Consume(base::Context(), P({"data", "#"}), -1, in.Handler()));
  // Waits for the group session, so the cluster goes away under a running consumption rather than
  // a joining one.
  ASSERT_NE(log_->Wait("kafka handler setup,topic:[data #]"), "");
  ASSERT_TRUE(conn.mq->Publish(base::Context(), P({"data", "p1"}), "before"));

  // Destroying the mock's handle takes the broker away while the connector still holds its
  // clients.
  cluster_.Stop();
  auto start = std::chrono::steady_clock::now();
  auto r = conn.mq->Publish(base::Context(), P({"data", "p1"}), "after");
  auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Text().starts_with("发送消息错误:")) << r.error().Text();
  EXPECT_LT(took, 20s);

  // event_cb stores the lost-cluster error in groupErr_; Run picks it up after its next poll, logs
  // this line and ends the consumption.
  EXPECT_NE(log_->Wait("订阅数据,收到错误,topic:data,错误:"), "");
  EXPECT_NE(log_->Wait("订阅数据错误,收到管道信息,topic:[data #],错误:"), "");
  // After the 1 s pause, runLost and then runConnect reach the recorder.
  ASSERT_TRUE(events->WaitFor(2, 30s));
  EXPECT_EQ(events->Events(), P({"lost", "connect"}));
  conn.clean();
}

// Closes the connector from its lost callback, as an owner giving up would.
class closer final : public mq::Callback {
 public:
  // Holds a reference to the function, not a copy, so conn must outlive every Lost call.
  explicit closer(const std::function<void()>& clean) : clean_(clean) {}
  base::Result<void> Connect(mq::MQ&) override { return base::Ok(); }
  base::Result<void> Lost(mq::MQ&) override {
    // exchange lets only the first Lost call close the connector; later calls just set done_.
    if (!closed_.exchange(true)) {
      std::this_thread::sleep_for(300ms);  // the other consumption now waits for the callbacks' lock
      clean_();
    }
    done_ = true;
    return base::Ok();
  }
  std::atomic<bool> done_{false};

 private:
  const std::function<void()>& clean_;
  std::atomic<bool> closed_{false};
};

// Two consumptions end together; the first lost callback closes the connector,
// which waits for the other consumption's thread while that one waits for the
// callbacks' lock.
TEST_F(KafkaCluster, CloseFromACallbackWhileAnotherConsumptionEnds) {
  auto conn = Connect(KafkaSettings(cluster_.bootstraps()));
  ASSERT_TRUE(conn.mq);
  auto cb = std::make_shared<closer>(conn.clean);
  conn.mq->Callback(cb);
  // Cancelled before Consume, so both consumption threads end right away and reach the lost
  // procedure at about the same time.
  auto cancelled = base::Context().WithCancel();
  cancelled.second();  // both end at once, without waiting for the group
  inbox in;
  // Topics a and b were never created; the consumptions end on the cancelled context, not on any
  // message.
  ASSERT_TRUE(conn.mq->Consume(cancelled.first, P({"a", "#"}), -1, in.Handler()));
  ASSERT_TRUE(conn.mq->Consume(cancelled.first, P({"b", "#"}), -1, in.Handler()));
  auto until = std::chrono::steady_clock::now() + 20s;
  while (!cb->done_ && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(20ms);
  ASSERT_TRUE(cb->done_);
  // The connector was closed from inside the callback, so publishing now meets a released client.
  auto r = conn.mq->Publish(base::Context(), P({"data", "x"}), "x");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "客户端为空");
}

// Refuses to go on once the consumption has ended.
class refusing final : public mq::Callback {
 public:
  base::Result<void> Connect(mq::MQ&) override { return base::Ok(); }
  // A failing Lost makes the lost procedure end the process, as the connector's runLost does on
  // any callback error.
  base::Result<void> Lost(mq::MQ&) override { return base::Fail("boom"); }
};

// A consumption whose context is already cancelled ends at once, without
// waiting for the group; its lost callback then fails.
void FailLostCallback(const std::string& bootstraps) {
  logger::Config lc;
  lc.Format = "text";
  // Runs in the death-test child; text logs on stderr let EXPECT_EXIT match the message.
  logger::InitLoggerWith(lc, logger::StderrDestination());
  auto conn = mq::NewMQ(KafkaSettings(bootstraps));
  // Exit codes 3, 4 and 5 mark which step went wrong, and none equals the 1 the test expects.
  if (!conn) std::_Exit(3);
  conn->mq->Callback(std::make_shared<refusing>());
  auto cancelled = base::Context().WithCancel();
  cancelled.second();
  if (!conn->mq->Consume(cancelled.first, P({"data", "#"}), -1,
                         [](const std::string&, const std::vector<std::string>&, std::string_view) {}))
    std::_Exit(4);
  // Gives the consumption time to end and run the lost procedure; reaching _Exit(5) means the
  // process was not ended by it.
  std::this_thread::sleep_for(20s);
  std::_Exit(5);
}

TEST_F(KafkaCluster, CallbackErrorEndsTheProcess) {
  // The threadsafe style starts the child afresh, which suits a fixture that already runs threads
  // such as the mock cluster's.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The child must exit with code 1 and print the connector's message for the failed lost
  // callback.
  EXPECT_EXIT(FailLostCallback(cluster_.bootstraps()), ::testing::ExitedWithCode(1), "lost callback err, boom");
}

}  // namespace

