// TLS to the brokers, against real peers: our MQTT client (OpenSSL) with
// mosquitto's TLS listeners, rabbitmq-c's TLS socket with RabbitMQ's. The CA
// and the certificates are made for the run.
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "conn/mq/mq.h"
#include "conn/mq/rabbit.h"
#include "tests/support/process.h"
#include "tests/support/rabbit_server.h"
#include "tests/support/tls_peers.h"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Set by PeersEnvironment before any test runs and shared by all of them.
fs::path g_dir;
testsupport::TestPki* g_pki = nullptr;
testsupport::TlsMosquitto* g_mosquitto = nullptr;

class PeersEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    // The daemon ignores SIGPIPE; OpenSSL writes with write(2).
    ::signal(SIGPIPE, SIG_IGN);
    // The PID in the name keeps parallel test programs apart; remove_all clears leftovers from an
    // earlier run with the same PID.
    g_dir = fs::temp_directory_path() / ("mrt-tls-" + std::to_string(::getpid()));
    fs::remove_all(g_dir);
    g_pki = new testsupport::TestPki(g_dir / "pki");
    // On failure the message carries openssl's output.
    ASSERT_TRUE(g_pki->ok()) << g_pki->Log();
    g_mosquitto = new testsupport::TlsMosquitto(g_dir, *g_pki);
    ASSERT_TRUE(g_mosquitto->ready());
  }
  void TearDown() override {
    // The broker is deleted, which stops it by PID, before the certificates it reads are deleted
    // with the folder.
    delete g_mosquitto;
    delete g_pki;
    std::error_code ec;
    fs::remove_all(g_dir, ec);
  }
};
// Registered during static initialisation, before main runs the tests.
[[maybe_unused]] const auto* g_env = ::testing::AddGlobalTestEnvironment(new PeersEnvironment);

template <typename Pred>
bool WaitUntil(Pred pred, std::chrono::milliseconds limit = 10s) {
  auto until = std::chrono::steady_clock::now() + limit;
  // Polls every 20 ms; it returns false only after the deadline has passed with the predicate
  // still false.
  while (!pred()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

mq::TLSConfig Tls(const std::string& ca, const std::string& cert = "", const std::string& key = "") {
  mq::TLSConfig t;
  t.Enable = true;
  // Names are resolved inside the PKI folder; an empty name stays empty, which leaves that setting
  // unset.
  t.CAFile = ca.empty() ? "" : g_pki->File(ca);
  t.CertFile = cert.empty() ? "" : g_pki->File(cert);
  t.KeyFile = key.empty() ? "" : g_pki->File(key);
  return t;
}

// Messages received by a subscription, in order.
struct Inbox {
  // Guards `got`, because handlers may run on several threads.
  std::mutex mu;
  std::vector<std::string> got;
  mq::Handler Handler() {
    return [this](const std::string&, const std::vector<std::string>&, std::string_view payload) {
      std::scoped_lock l(mu);
      got.emplace_back(payload);
    };
  }
  size_t Size() {
    std::scoped_lock l(mu);
    return got.size();
  }
};

// Connects, subscribes and publishes `payloads` through the one connection,
// then waits for all of them to come back. The connection error, if any.
std::string RoundTrip(const mq::Config& cfg, const base::Context& ctx, const std::vector<std::string>& topic,
                      const std::vector<std::string>& payloads) {
  auto c = mq::NewMQ(cfg);
  // A failed NewMQ turns into the returned error text, which is what the failure cases check.
  if (!c) return c.error().Text();
  Inbox in;
  auto sub = c->mq->Consume(ctx, topic, -1, in.Handler());
  EXPECT_TRUE(sub) << (sub ? "" : sub.error().Text());
  for (const std::string& p : payloads) EXPECT_TRUE(c->mq->Publish(ctx, topic, p));
  // Waits up to the default 10 s for the count only; the contents are checked below.
  EXPECT_TRUE(WaitUntil([&] { return in.Size() >= payloads.size(); })) << in.Size() << " of " << payloads.size();
  {
    // Handlers run on several threads: compared without their order. Sizes
    // and the first difference only, the payloads are large.
    std::scoped_lock l(in.mu);
    // Copied under the lock, then sorted, so arrival order does not matter.
    std::vector<std::string> got = in.got, want = payloads;
    std::sort(got.begin(), got.end());
    std::sort(want.begin(), want.end());
    EXPECT_EQ(got.size(), want.size());
    for (size_t i = 0; i < std::min(got.size(), want.size()); ++i)
      if (got[i] != want[i]) {
        ADD_FAILURE() << "message " << i << " differs: " << got[i].size() << " bytes, want " << want[i].size();
        break;
      }
  }
  c->clean();
  // Expectation failures are recorded by gtest, so an empty string here only means the connection
  // was made.
  return "";
}

mq::Config MqttConfig(uint16_t port, const mq::TLSConfig& tls, const std::string& host = "127.0.0.1") {
  mq::Config c;
  c.Type = "mqtt";
  c.Timeout = 5s;
  c.MQTT.Host = host;
  c.MQTT.Port = port;
  c.MQTT.TLS = tls;
  return c;
}

std::string MqttRoundTrip(const mq::Config& cfg, const std::vector<std::string>& payloads = {"hello"}) {
  static std::atomic<int> n{0};
  // Each call gets its own topic, ["tls","0"], ["tls","1"] and so on, so late messages from an
  // earlier case cannot reach a later inbox.
  return RoundTrip(cfg, {}, {"tls", std::to_string(n++)}, payloads);
}

TEST(MqttTls, ConnectsOnlyWhenTheBrokerAndTheSettingsAgree) {
  const auto& b = *g_mosquitto;
  // With other-ca.pem, verification would fail, so a successful connection shows it was really
  // skipped.
  auto insecure = Tls("other-ca.pem");
  insecure.InsecureSkipVerify = true;
  struct Case {
    const char* name;
    uint16_t port;
    mq::TLSConfig tls;
    std::string host;
    std::string fails;  // empty: connects and carries messages both ways
  } cases[] = {
      {"server verified by address", b.tlsPort(), Tls("ca.pem"), "127.0.0.1", ""},
      {"server verified by name", b.tlsPort(), Tls("ca.pem"), "localhost", ""},
      {"mutual", b.mutualPort(), Tls("ca.pem", "client.pem", "client.key"), "127.0.0.1", ""},
      {"verification off", b.tlsPort(), insecure, "127.0.0.1", ""},
      // TLS 1.3 refuses the missing certificate after the handshake: the
      // broker's alert, or a reset that overtook it.
      {"mutual without a client certificate", b.mutualPort(), Tls("ca.pem"), "127.0.0.1",
       "TCP/TLS connect failure: "},
      {"wrong CA", b.tlsPort(), Tls("other-ca.pem"), "127.0.0.1",
       "TCP/TLS connect failure: certificate verify failed: self-signed certificate in certificate chain"},
      {"expired certificate", b.expiredPort(), Tls("ca.pem"), "127.0.0.1",
       "TCP/TLS connect failure: certificate verify failed: certificate has expired"},
      {"TLS to a plain listener", b.plainPort(), Tls("ca.pem"), "127.0.0.1", "TCP/TLS connect failure: "},
      {"missing CA file", b.tlsPort(), Tls("absent.pem"), "127.0.0.1", "mq.mqtt.tls.caFile 无法读取 "},
      {"key of another certificate", b.mutualPort(), Tls("ca.pem", "client.pem", "server.key"), "127.0.0.1",
       "mq.mqtt.tls.keyFile 无法读取 " + g_pki->File("server.key") + ": error:05800074:x509 certificate routines::key "
       "values mismatch"},
      {"certificate without its key", b.mutualPort(), Tls("ca.pem", "client.pem"), "127.0.0.1",
       "mq.mqtt.tls.certFile 已设置而 mq.mqtt.tls.keyFile 为空"},
      {"key without its certificate", b.mutualPort(), Tls("ca.pem", "", "client.key"), "127.0.0.1",
       "mq.mqtt.tls.keyFile 已设置而 mq.mqtt.tls.certFile 为空"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string err = MqttRoundTrip(MqttConfig(c.port, c.tls, c.host));
    if (c.fails.empty()) {
      EXPECT_EQ(err, "");
    } else {
      // A substring match, since some cases fix only the start of the message and the rest varies.
      EXPECT_NE(err.find(c.fails), std::string::npos) << err;
    }
  }
}

// Payloads larger than a TLS record and many small ones in a row: every byte
// OpenSSL has decrypted reaches the reader, none waits for the next packet.
TEST(MqttTls, LargeAndManyMessagesCrossIntact) {
  std::vector<std::string> payloads;
  // 16384 bytes is the largest TLS record payload, so the sizes fall just below, on and above that
  // limit, plus a large one. Fill letters: 16383 % 26 = 3 gives 'd', and 200000 % 26 = 8 gives
  // 'i'.
  for (size_t size : {16383u, 16384u, 16385u, 200000u}) payloads.push_back(std::string(size, static_cast<char>('a' + size % 26)));
  // Many short messages back to back, so several arrive in one decrypted read.
  for (int i = 0; i < 2000; ++i) payloads.push_back("m" + std::to_string(i));
  payloads.push_back("last");
  EXPECT_EQ(MqttRoundTrip(MqttConfig(g_mosquitto->tlsPort(), Tls("ca.pem")), payloads), "");
}

// ---- RabbitMQ ----

const char* kUser = "mrt";
const char* kPass = "tls-secret";

class RabbitTls : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    node_ = new testsupport::RabbitServer();
    tlsPort_ = node_->AddTlsListener(g_pki->File("ca.pem"), g_pki->File("server.pem"), g_pki->File("server.key"),
                                     /*requireClientCert=*/true);
    // The TLS listener was added first because the config is read at start.
    ASSERT_TRUE(node_->Start()) << node_->Log();
    // rabbitmqctl needs the running node, so the user is added after Start.
    ASSERT_TRUE(node_->AddUser(kUser, kPass)) << node_->Log();
    // Start waits only for the plain AMQP port, so the TLS listener gets its own wait.
    ASSERT_TRUE(testsupport::WaitForTcpAccept("127.0.0.1", tlsPort_, 30s)) << node_->Log();
  }
  static void TearDownTestSuite() {
    // The destructor stops the node and its epmd and removes the node's folder.
    delete node_;
    node_ = nullptr;
  }

  // The default host "localhost" matches the server certificate's DNS name.
  static mq::Config Config(const mq::TLSConfig& tls, const std::string& host = "localhost") {
    mq::Config c;
    c.Type = "rabbit";
    c.Timeout = 5s;
    c.Rabbit.Host = host;
    c.Rabbit.Port = tlsPort_;
    c.Rabbit.Username = kUser;
    c.Rabbit.Password = kPass;
    c.Rabbit.TLS = tls;
    return c;
  }

  static inline testsupport::RabbitServer* node_ = nullptr;
  static inline uint16_t tlsPort_ = 0;
};

TEST_F(RabbitTls, ConnectsOnlyWithATrustedBrokerAndAClientCertificate) {
  const auto ctx =
      base::Context().WithValue(mq::ExchangeKey, std::string("ex.tls")).WithValue(mq::QueueKey, std::string("q.tls"));
  struct Case {
    const char* name;
    mq::Config cfg;
    std::string fails;
  } cases[] = {
      {"mutual", Config(Tls("ca.pem", "client.pem", "client.key")), ""},
      // rabbitmq-c leaves no reason behind for the broker's refusal.
      {"without a client certificate", Config(Tls("ca.pem")), "创建AMQP客户端错误: a SSL error occurred"},
      {"wrong CA", Config(Tls("other-ca.pem", "client.pem", "client.key")),
       "创建AMQP客户端错误: SSL peer cert verification failed: certificate verify failed: self-signed certificate in "
       "certificate chain"},
      {"missing CA file", Config(Tls("absent.pem", "client.pem", "client.key")), "mq.rabbit.tls.caFile 无法读取 "},
      {"certificate without its key", Config(Tls("ca.pem", "client.pem")),
       "mq.rabbit.tls.certFile 已设置而 mq.rabbit.tls.keyFile 为空"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The 100000-byte payload spans several TLS records.
    std::string err = RoundTrip(c.cfg, ctx, {"data", "t", "d"}, {"one", std::string(100000, 'x'), "three"});
    if (c.fails.empty()) {
      EXPECT_EQ(err, "");
    } else {
      EXPECT_NE(err.find(c.fails), std::string::npos) << err;
    }
  }
}

}  // namespace
