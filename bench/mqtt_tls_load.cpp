// What TLS costs our MQTT client in W1's publishing: per poll one data point
// and its four driver-log lines, handed over as one batch, 100 polls a
// second (W1's rate, so that batches do not merge). The same client publishes
// to one mosquitto over plain TCP and over TLS in alternating rounds; the
// process's CPU per poll (publishing thread and the client's reader) is
// printed for each, with their difference.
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
  const std::string point(220, 'p');  // a point of 20 tags, about as long as W1's
  const std::string line(300, 'l');   // a driver-log line
  const std::string pointTopic = "data/p1/t1/dev1";
  const std::string logTopic = "logs/p1/s1/d1";
  std::vector<mq::MQTTClient::Message> batch = {
      {pointTopic, point}, {logTopic, line}, {logTopic, line}, {logTopic, line}, {logTopic, line}};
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
    std::printf("round  plain µs/poll  TLS µs/poll  TLS - plain\n");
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
      std::printf("%5d  %13.1f  %11.1f  %+11.1f\n", r + 1, plain, secure, secure - plain);
    }
  }
  std::error_code ec;
  fs::remove_all(dir, ec);
  return status;
}
