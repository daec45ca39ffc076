// What the brokers delivered, for figures: every message counted, and the
// sampling time of every data point kept per device. Fed by an MQTT
// subscriber process (MqttFeed) or by lines of any other consumer.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace testsupport {

class CleanChild;

// Milliseconds since the Unix epoch, the clock of a point's "time".
int64_t NowMs();

class PointLog {
 public:
  // A data point of `device` ("table/device") sampled at `timeMs`.
  void AddPoint(const std::string& device, int64_t timeMs);
  // Any other message (driver logs, warnings), counted by topic.
  void AddOther(const std::string& topic = "");
  // A data-topic message: the topic's last two parts name the table and the
  // device, the payload's "time" the sampling time. Anything else counts as other.
  void AddMessage(const std::string& topic, const std::string& payload, char separator);

  uint64_t Total() const;                          // every message
  // Messages that were no data points, on topics beginning with `prefix`.
  uint64_t Others(const std::string& prefix) const;
  uint64_t Points(const std::string& device) const;
  std::vector<int64_t> Times(const std::string& device) const;
  // The time of the device's first point sampled after `ms`.
  std::optional<int64_t> FirstAfter(const std::string& device, int64_t ms) const;
  // The first point after `ms` of any device in the list.
  std::optional<int64_t> FirstAfterAny(const std::vector<std::string>& devices, int64_t ms) const;
  // When the first point of any of the devices arrived after `ms` (our clock,
  // whenever it was sampled).
  std::optional<int64_t> FirstArrivalAfter(const std::vector<std::string>& devices, int64_t ms) const;

 private:
  struct Seen {
    int64_t time;     // sampled (the point's "time")
    int64_t arrival;  // received here
  };
  mutable std::mutex mu_;
  uint64_t total_ = 0;
  // The earliest `when` after `ms` among the devices' points.
  std::optional<int64_t> earliestAfter(const std::vector<std::string>& devices, int64_t ms,
                                      int64_t Seen::*when) const;
  std::map<std::string, std::vector<Seen>> seen_;
  std::map<std::string, uint64_t> others_;
};

// How punctually devices were polled in a window, from their points' times.
// Between two successive points of a device lie round(gap / period) polls (at
// least one); the later point was on time when the gap was at most 1.5
// periods, and the others were missed. A device without any point in the
// window missed every poll of it.
struct Timeliness {
  uint64_t polls = 0;
  uint64_t onTime = 0;
  int64_t p99LateMs = 0;  // gap beyond one period, 99th percentile
  int64_t maxLateMs = 0;
  double Share() const { return polls == 0 ? 1.0 : static_cast<double>(onTime) / static_cast<double>(polls); }
};
Timeliness MeasureTimeliness(const PointLog& log, const std::vector<std::string>& devices, int64_t periodMs,
                             int64_t fromMs, int64_t toMs);

// The same, gathered window by window (a device's healthy spans, say).
class TimelinessCounter {
 public:
  // `times` sorted; only those in [fromMs, toMs) count.
  void Add(const std::vector<int64_t>& times, int64_t periodMs, int64_t fromMs, int64_t toMs);
  Timeliness Result() const;

 private:
  Timeliness t_;
  std::vector<int64_t> late_;
};

// A subscriber process whose standard output is read through a pipe: lines
// "<topic> <payload>" go to the log, and the subscriber's own report that it
// is (again) subscribed is counted. Stopped by PID.
class Subscriber {
 public:
  // Every line read is also appended to `rawFile` when it is not empty.
  Subscriber(const std::vector<std::string>& argv, char separator, PointLog& log, const std::string& errorLog,
             const std::string& rawFile = "");
  ~Subscriber();
  Subscriber(const Subscriber&) = delete;
  Subscriber& operator=(const Subscriber&) = delete;
  // Waits until the subscriber reported its subscription `times` times in all.
  bool WaitSubscribed(uint64_t times, std::chrono::milliseconds limit) const;
  bool Running() const;

 private:
  void readLoop();
  char separator_;
  PointLog& log_;
  std::string rawFile_;
  std::unique_ptr<CleanChild> child_;
  int fd_ = -1;
  std::atomic<uint64_t> subscribed_{0};
  std::thread reader_;
};

// mosquitto_sub on every topic with a persistent session (fixed client id,
// QoS 1 subscription): a broker that keeps sessions across a restart also
// keeps what was published while the subscriber was reconnecting.
std::vector<std::string> MqttSubscriberArgs(uint16_t port, const std::string& user, const std::string& password,
                                            const std::string& clientId);
// faults_amqp_consume.py: a durable queue bound to the exchange with "#", read
// again after every reconnection, so it keeps what arrived meanwhile.
std::vector<std::string> AmqpSubscriberArgs(uint16_t port, const std::string& user, const std::string& password,
                                            const std::string& exchange, const std::string& queue, int seconds);

}  // namespace testsupport
