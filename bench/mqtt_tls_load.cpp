// What TLS costs an MQTT client in W1's publishing: per poll one data point
// and its four driver-log lines, 100 polls a second (W1's rate, so that
// batches do not merge). Our client (one batch per poll) and, when built with
// it, libmosquitto (one publish per message, its own network thread) publish
// to one mosquitto over plain TCP and over TLS, in alternating order round by
// round; the process's CPU per poll is printed for each.
//
//   mqtt_tls_load [--polls N] [--rounds R] [--rate PER_SECOND]
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#if MRT_WITH_LIBMOSQUITTO
#include <mosquitto.h>
#endif

#include "conn/mq/mqtt_client.h"
#include "tests/support/tls_peers.h"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

double CpuSeconds() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

const std::string kPoint(220, 'p');  // a point of 20 tags, about as long as W1's
const std::string kLine(300, 'l');   // a driver-log line
const std::string kPointTopic = "data/p1/t1/dev1";
const std::string kLogTopic = "logs/p1/s1/d1";

// µs of CPU per poll, or a negative value when the client could not connect.
double Run(uint16_t port, const mq::TLSConfig& tls, int polls, int rate) {
  mq::MQTTClientOptions o;
  o.host = "127.0.0.1";
  o.port = port;
  o.tls = tls;
  mq::MQTTClient client(o, {});
  if (auto c = client.Connect(); !c) {
    std::fprintf(stderr, "mqtt_tls_load: %s\n", c.error().Text().c_str());
    return -1;
  }
  std::vector<mq::MQTTClient::Message> batch = {
      {kPointTopic, kPoint}, {kLogTopic, kLine}, {kLogTopic, kLine}, {kLogTopic, kLine}, {kLogTopic, kLine}};
  std::vector<base::Result<void>> results(batch.size());
  const auto period = std::chrono::nanoseconds(1'000'000'000 / rate);
  auto next = std::chrono::steady_clock::now();
  const double before = CpuSeconds();
  for (int i = 0; i < polls; ++i) {
    client.PublishBatch(batch, results);
    for (const auto& r : results)
      if (!r) {
        std::fprintf(stderr, "mqtt_tls_load: %s\n", r.error().Text().c_str());
        return -1;
      }
    next += period;
    std::this_thread::sleep_until(next);
  }
  const double used = CpuSeconds() - before;
  client.Disconnect();
  return used * 1e6 / polls;
}

#if MRT_WITH_LIBMOSQUITTO
// The same traffic through libmosquitto: QoS 0, its network thread
// (loop_start) doing the writes, as a connector built on it would.
double RunMosquitto(uint16_t port, const std::string& caFile, int polls, int rate) {
  mosquitto* m = mosquitto_new(nullptr, true, nullptr);
  if (m == nullptr) return -1;
  double result = -1;
  if ((caFile.empty() || mosquitto_tls_set(m, caFile.c_str(), nullptr, nullptr, nullptr, nullptr) == MOSQ_ERR_SUCCESS) &&
      mosquitto_connect(m, "127.0.0.1", port, 60) == MOSQ_ERR_SUCCESS && mosquitto_loop_start(m) == MOSQ_ERR_SUCCESS) {
    const auto period = std::chrono::nanoseconds(1'000'000'000 / rate);
    auto next = std::chrono::steady_clock::now();
    const double before = CpuSeconds();
    bool ok = true;
    for (int i = 0; i < polls && ok; ++i) {
      ok = mosquitto_publish(m, nullptr, kPointTopic.c_str(), static_cast<int>(kPoint.size()), kPoint.data(), 0,
                             false) == MOSQ_ERR_SUCCESS;
      for (int k = 0; k < 4 && ok; ++k)
        ok = mosquitto_publish(m, nullptr, kLogTopic.c_str(), static_cast<int>(kLine.size()), kLine.data(), 0,
                               false) == MOSQ_ERR_SUCCESS;
      next += period;
      std::this_thread::sleep_until(next);
    }
    if (ok) result = (CpuSeconds() - before) * 1e6 / polls;
    mosquitto_disconnect(m);
    mosquitto_loop_stop(m, false);
  } else {
    std::fprintf(stderr, "mqtt_tls_load: libmosquitto could not connect\n");
  }
  mosquitto_destroy(m);
  return result;
}
#endif

}  // namespace

int main(int argc, char** argv) {
  std::signal(SIGPIPE, SIG_IGN);  // as the daemon does: OpenSSL writes with write(2)
  int polls = 3000, rounds = 3, rate = 100;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string a = argv[i];
    if (a == "--polls") polls = std::atoi(argv[i + 1]);
    if (a == "--rounds") rounds = std::atoi(argv[i + 1]);
    if (a == "--rate") rate = std::atoi(argv[i + 1]);
  }
  const fs::path dir = fs::temp_directory_path() / ("mqtt-tls-load-" + std::to_string(::getpid()));
  testsupport::TestPki pki(dir / "pki");
  if (!pki.ok()) {
    std::fprintf(stderr, "mqtt_tls_load: openssl failed:\n%s\n", pki.Log().c_str());
    return 1;
  }
  int status = 0;
#if MRT_WITH_LIBMOSQUITTO
  mosquitto_lib_init();
#endif
  {
    testsupport::TlsMosquitto broker(dir, pki);
    if (!broker.ready()) {
      std::fprintf(stderr, "mqtt_tls_load: mosquitto did not come up\n");
      return 1;
    }
    mq::TLSConfig tls;
    tls.Enable = true;
    tls.CAFile = pki.File("ca.pem");
    std::printf("%d polls per round, %d a second, each 1 point + 4 log lines in one batch\n", polls, rate);
    std::printf("round  plain µs/poll  TLS µs/poll  TLS - plain");
#if MRT_WITH_LIBMOSQUITTO
    std::printf("  libmosquitto plain  libmosquitto TLS");
#endif
    std::printf("\n");
    for (int r = 0; r < rounds && status == 0; ++r) {
      // Each round in the other order: the machine's drift weighs on both.
      double plain, secure;
      if (r % 2 == 0) {
        plain = Run(broker.plainPort(), {}, polls, rate);
        secure = Run(broker.tlsPort(), tls, polls, rate);
      } else {
        secure = Run(broker.tlsPort(), tls, polls, rate);
        plain = Run(broker.plainPort(), {}, polls, rate);
      }
      if (plain < 0 || secure < 0) status = 1;
      std::printf("%5d  %13.1f  %11.1f  %+11.1f", r + 1, plain, secure, secure - plain);
#if MRT_WITH_LIBMOSQUITTO
      double mPlain, mSecure;
      if (r % 2 == 0) {
        mPlain = RunMosquitto(broker.plainPort(), "", polls, rate);
        mSecure = RunMosquitto(broker.tlsPort(), tls.CAFile, polls, rate);
      } else {
        mSecure = RunMosquitto(broker.tlsPort(), tls.CAFile, polls, rate);
        mPlain = RunMosquitto(broker.plainPort(), "", polls, rate);
      }
      if (mPlain < 0 || mSecure < 0) status = 1;
      std::printf("  %19.1f  %17.1f", mPlain, mSecure);
#endif
      std::printf("\n");
    }
  }
  std::error_code ec;
  fs::remove_all(dir, ec);
  return status;
}
