// kafka-mock: a Kafka cluster for local runs and tests, made of librdkafka's
// mock brokers (the real protocol on loopback ports) in a process of its own.
//
//   kafka-mock [--brokers N] [--rtt MS] [--addr-file PATH] [TOPIC[:PARTITIONS]]...
//
// Creates the topics (one partition unless given), prints the bootstrap
// address on standard output (and writes it to PATH, replaced in one step),
// then serves until SIGTERM or SIGINT. --rtt delays every broker's answers by
// MS milliseconds, as for a cluster a network hop away.
#include <librdkafka/rdkafka.h>
#include <librdkafka/rdkafka_mock.h>
#include <signal.h>

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace {

int usage(const char* why) {
  std::fprintf(stderr,
               "kafka-mock: %s\n"
               "usage: kafka-mock [--brokers N] [--rtt MS] [--addr-file PATH] [TOPIC[:PARTITIONS]]...\n",
               why);
  return 2;
}

bool parsePositive(std::string_view s, int& out) {
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc() && end == s.data() + s.size() && out > 0;
}

bool writeAtomically(const std::string& path, const std::string& text) {
  std::string tmp = path + ".tmp";
  {
    std::ofstream f(tmp, std::ios::trunc);
    f << text << "\n";
    if (!f.flush()) return false;
  }
  return std::rename(tmp.c_str(), path.c_str()) == 0;
}

}  // namespace

int main(int argc, char** argv) {
  int brokers = 1;
  int rtt = 0;
  std::string addrFile;
  std::vector<std::pair<std::string, int>> topics;
  for (int i = 1; i < argc; ++i) {
    std::string_view a = argv[i];
    if (a == "--brokers" || a == "--addr-file" || a == "--rtt") {
      if (i + 1 >= argc) return usage("missing value");
      std::string_view v = argv[++i];
      if (a == "--addr-file") {
        addrFile = v;
      } else if (a == "--rtt") {
        if (!parsePositive(v, rtt)) return usage("--rtt takes a positive number of milliseconds");
      } else if (!parsePositive(v, brokers)) {
        return usage("--brokers takes a positive number");
      }
    } else if (a.starts_with("-")) {
      return usage("unknown flag");
    } else {
      size_t colon = a.rfind(':');
      int partitions = 1;
      if (colon != std::string_view::npos && !parsePositive(a.substr(colon + 1), partitions))
        return usage("a topic's partitions must be a positive number");
      std::string_view name = a.substr(0, colon);
      if (name.empty()) return usage("empty topic name");
      topics.emplace_back(std::string(name), partitions);
    }
  }

  // Every thread librdkafka starts inherits the blocked signals: only sigwait sees them.
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGTERM);
  sigaddset(&stop, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);

  char err[512];
  rd_kafka_conf_t* conf = rd_kafka_conf_new();
  std::string n = std::to_string(brokers);
  if (rd_kafka_conf_set(conf, "test.mock.num.brokers", n.c_str(), err, sizeof err) != RD_KAFKA_CONF_OK ||
      rd_kafka_conf_set(conf, "log_level", "4", err, sizeof err) != RD_KAFKA_CONF_OK) {
    rd_kafka_conf_destroy(conf);
    std::fprintf(stderr, "kafka-mock: %s\n", err);
    return 1;
  }
  // The mock cluster lives as long as this handle.
  rd_kafka_t* rk = rd_kafka_new(RD_KAFKA_PRODUCER, conf, err, sizeof err);
  if (rk == nullptr) {
    std::fprintf(stderr, "kafka-mock: %s\n", err);
    return 1;
  }
  rd_kafka_mock_cluster_t* cluster = rd_kafka_handle_mock_cluster(rk);
  if (cluster == nullptr) {
    std::fprintf(stderr, "kafka-mock: no mock cluster\n");
    rd_kafka_destroy(rk);
    return 1;
  }
  for (const auto& [name, partitions] : topics) {
    if (rd_kafka_resp_err_t e = rd_kafka_mock_topic_create(cluster, name.c_str(), partitions, 1); e) {
      std::fprintf(stderr, "kafka-mock: topic %s: %s\n", name.c_str(), rd_kafka_err2str(e));
      rd_kafka_destroy(rk);
      return 1;
    }
  }
  for (int id = 1; rtt > 0 && id <= brokers; ++id) {
    if (rd_kafka_resp_err_t e = rd_kafka_mock_broker_set_rtt(cluster, id, rtt); e) {
      std::fprintf(stderr, "kafka-mock: broker %d: %s\n", id, rd_kafka_err2str(e));
      rd_kafka_destroy(rk);
      return 1;
    }
  }
  std::string addr = rd_kafka_mock_cluster_bootstraps(cluster);
  std::printf("%s\n", addr.c_str());
  std::fflush(stdout);
  if (!addrFile.empty() && !writeAtomically(addrFile, addr)) {
    std::fprintf(stderr, "kafka-mock: cannot write %s: %s\n", addrFile.c_str(), std::strerror(errno));
    rd_kafka_destroy(rk);
    return 1;
  }

  int sig = 0;
  sigwait(&stop, &sig);
  rd_kafka_destroy(rk);
  return 0;
}
