/*
 * Collects what subscribers received and derives figures from it. A Subscriber spawns a consumer
 * process with its standard output on a pipe. Its reader thread splits that output into lines,
 * counts subscription reports and passes each "<topic> <payload>" line to PointLog::AddMessage.
 * AddMessage files data points per device with sampling and arrival times and counts everything
 * else by topic. Every PointLog member locks one mutex, so the reader thread and the test can use
 * it at once, and MeasureTimeliness and TimelinessCounter turn sampling times into poll counts and
 * lateness.
 */
#include "tests/support/faults_points.h"

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <fstream>

#include "tests/support/faults_spawn.h"

namespace testsupport {

int64_t NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

void PointLog::AddPoint(const std::string& device, int64_t timeMs) {
  std::scoped_lock l(mu_);
  ++total_;
  // The arrival time is taken here, on the same epoch clock as the point's own time.
  seen_[device].push_back({timeMs, NowMs()});
}

void PointLog::AddOther(const std::string& topic) {
  std::scoped_lock l(mu_);
  ++total_;
  ++others_[topic];
}

uint64_t PointLog::Others(const std::string& prefix) const {
  std::scoped_lock l(mu_);
  uint64_t n = 0;
  // An empty prefix counts every non-point message.
  for (auto it = others_.lower_bound(prefix); it != others_.end() && it->first.compare(0, prefix.size(), prefix) == 0; ++it)
    n += it->second;
  return n;
}

void PointLog::AddMessage(const std::string& topic, const std::string& payload, char separator) {
  // data<sep>project<sep>table<sep>device
  std::vector<std::string> parts;
  size_t start = 0;
  // Splits at every separator, keeping empty parts: "data/p/t1/dev1" with '/' gives four parts and
  // the device "t1/dev1".
  for (size_t at; (at = topic.find(separator, start)) != std::string::npos; start = at + 1)
    parts.push_back(topic.substr(start, at - start));
  parts.push_back(topic.substr(start));
  // The message's own "time" comes after its fields, so the last one is it.
  auto at = payload.rfind("\"time\":");
  if (parts.size() != 4 || parts[0] != "data" || at == std::string::npos) {
    AddOther(topic);
    return;
  }
  // The 7 skips the text "time": itself; strtoll skips spaces before the number and gives 0 when
  // no digits follow.
  AddPoint(parts[2] + "/" + parts[3], std::strtoll(payload.c_str() + at + 7, nullptr, 10));
}

uint64_t PointLog::Total() const {
  std::scoped_lock l(mu_);
  return total_;
}

uint64_t PointLog::Points(const std::string& device) const {
  std::scoped_lock l(mu_);
  auto it = seen_.find(device);
  return it == seen_.end() ? 0 : it->second.size();
}

std::vector<int64_t> PointLog::Times(const std::string& device) const {
  std::scoped_lock l(mu_);
  std::vector<int64_t> out;
  if (auto it = seen_.find(device); it != seen_.end())
    for (const auto& p : it->second) out.push_back(p.time);
  return out;
}

std::optional<int64_t> PointLog::FirstAfter(const std::string& device, int64_t ms) const {
  return FirstAfterAny({device}, ms);
}

// The pointer to member picks which timestamp is compared, sampling or arrival; only values
// strictly greater than ms count, devices with no points are skipped, and no match gives an empty
// result.
std::optional<int64_t> PointLog::earliestAfter(const std::vector<std::string>& devices, int64_t ms,
                                               int64_t Seen::*when) const {
  std::scoped_lock l(mu_);
  std::optional<int64_t> first;
  for (const auto& d : devices) {
    auto it = seen_.find(d);
    if (it == seen_.end()) continue;
    for (const auto& p : it->second)
      if (p.*when > ms && (!first || p.*when < *first)) first = p.*when;
  }
  return first;
}

std::optional<int64_t> PointLog::FirstAfterAny(const std::vector<std::string>& devices, int64_t ms) const {
  return earliestAfter(devices, ms, &Seen::time);
}

std::optional<int64_t> PointLog::FirstArrivalAfter(const std::vector<std::string>& devices, int64_t ms) const {
  return earliestAfter(devices, ms, &Seen::arrival);
}

void TimelinessCounter::Add(const std::vector<int64_t>& times, int64_t periodMs, int64_t fromMs, int64_t toMs) {
  // An empty or reversed window adds nothing.
  if (toMs <= fromMs) return;
  const double period = static_cast<double>(std::max<int64_t>(periodMs, 1));
  // lower_bound needs times sorted; first up to last are the points in [fromMs, toMs).
  auto first = std::lower_bound(times.begin(), times.end(), fromMs);
  auto last = std::lower_bound(times.begin(), times.end(), toMs);
  // No point in the window means every poll of it was missed: 1000 ms at a 200 ms period adds 5
  // polls and no on-time ones.
  if (first == last) {
    t_.polls += static_cast<uint64_t>(static_cast<double>(toMs - fromMs) / period);
    return;
  }
  // The edges: the silence before the first and after the last point.
  auto missedAtEdge = [&](int64_t gap) {
    // An edge gap counts only beyond 1.5 periods in integer terms (300 ms at 200 ms) and then adds
    // floor(gap / period) missed polls: a 450 ms gap adds 2.
    if (gap > periodMs * 3 / 2) t_.polls += static_cast<uint64_t>(std::floor(static_cast<double>(gap) / period));
  };
  missedAtEdge(*first - fromMs);
  missedAtEdge(toMs - *(last - 1));
  for (auto it = first + 1; it < last; ++it) {
    const int64_t gap = *it - *(it - 1);
    // At a 200 ms period a 210 ms gap is one poll, on time, 10 ms late; a 600 ms gap rounds to 3
    // polls, not on time, 400 ms late.
    t_.polls += std::max<uint64_t>(1, static_cast<uint64_t>(std::llround(static_cast<double>(gap) / period)));
    if (gap <= periodMs * 3 / 2) ++t_.onTime;
    // late_ builds up over all Add calls, so Result ranks every device's gaps together.
    late_.push_back(std::max<int64_t>(0, gap - periodMs));
  }
}

Timeliness TimelinessCounter::Result() const {
  Timeliness t = t_;
  if (!late_.empty()) {
    std::vector<int64_t> late = late_;
    std::sort(late.begin(), late.end());
    t.maxLateMs = late.back();
    // With n delays the index is n*99/100 capped at n-1: 50 delays give index 49, the largest, and
    // 200 give 198.
    t.p99LateMs = late[std::min(late.size() - 1, late.size() * 99 / 100)];
  }
  return t;
}

Timeliness MeasureTimeliness(const PointLog& log, const std::vector<std::string>& devices, int64_t periodMs,
                             int64_t fromMs, int64_t toMs) {
  TimelinessCounter c;
  for (const auto& d : devices) {
    std::vector<int64_t> times = log.Times(d);
    // Times returns points in arrival order, and Add needs them sorted.
    std::sort(times.begin(), times.end());
    c.Add(times, periodMs, fromMs, toMs);
  }
  return c.Result();
}

Subscriber::Subscriber(const std::vector<std::string>& argv, char separator, PointLog& log,
                       const std::string& errorLog, const std::string& rawFile)
    : separator_(separator), log_(log), rawFile_(rawFile) {
  int fds[2];
  // Without a pipe neither child nor reader starts: Running is false and WaitSubscribed times out
  // for any count above zero.
  if (pipe(fds) != 0) return;
  fd_ = fds[0];
  // CleanChild puts the write end on the child's standard output and closes it in this process, so
  // the read end reaches end of file once the child is gone.
  child_ = std::make_unique<CleanChild>(argv, errorLog, fds[1]);
  // Started after fd_ is set, since readLoop reads from it at once.
  reader_ = std::thread([this] { readLoop(); });
}

Subscriber::~Subscriber() {
  // The child must stop before the join, because readLoop only returns when read reports end of
  // file or an error.
  if (child_) child_->Stop();
  if (reader_.joinable()) reader_.join();  // the pipe ends with the process
  if (fd_ >= 0) close(fd_);
}

// Signal 0 only tests that the PID exists; it reaps nothing.
bool Subscriber::Running() const { return child_ && child_->pid() > 0 && kill(child_->pid(), 0) == 0; }

bool Subscriber::WaitSubscribed(uint64_t times, std::chrono::milliseconds limit) const {
  auto until = std::chrono::steady_clock::now() + limit;
  // The count is cumulative, so after one reconnection a test waits for 2.
  while (subscribed_.load() < times) {
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

void Subscriber::readLoop() {
  std::ofstream raw;
  if (!rawFile_.empty()) raw.open(rawFile_, std::ios::app);
  std::string buf;
  char chunk[65536];
  // The loop ends when read returns 0 or an error.
  for (ssize_t n; (n = read(fd_, chunk, sizeof chunk)) > 0;) {
    buf.append(chunk, static_cast<size_t>(n));
    size_t start = 0;
    // Only complete lines are handled; the text after the last newline stays in buf for the next
    // read.
    for (size_t nl; (nl = buf.find('\n', start)) != std::string::npos; start = nl + 1) {
      std::string line = buf.substr(start, nl - start);
      if (raw.is_open()) raw << NowMs() << " " << line << "\n";
      // mosquitto_sub -d traces its protocol ("Client <id> received SUBACK"),
      // the AMQP consumer writes "# ready".
      if (line.rfind("Client ", 0) == 0 || line.rfind("# ", 0) == 0 || line.rfind("Subscribed (mid", 0) == 0) {
        if (line.find("received SUBACK") != std::string::npos || line == "# ready") subscribed_.fetch_add(1);
        continue;
      }
      auto space = line.find(' ');
      if (space == std::string::npos) continue;
      // Split at the first space: the topic comes first, then the payload, which may hold spaces
      // itself.
      log_.AddMessage(line.substr(0, space), line.substr(space + 1), separator_);
    }
    buf.erase(0, start);
  }
}

std::vector<std::string> MqttSubscriberArgs(uint16_t port, const std::string& user, const std::string& password,
                                            const std::string& clientId) {
  // Line-buffered: its protocol trace would otherwise wait in a pipe buffer.
  return {"/usr/bin/stdbuf", "-oL", "/usr/bin/mosquitto_sub", "-h", "127.0.0.1", "-p", std::to_string(port),
          "-u", user, "-P", password, "-i", clientId, "-c", "-q", "1", "-v", "-d", "-t", "#"};
}

std::vector<std::string> AmqpSubscriberArgs(uint16_t port, const std::string& user, const std::string& password,
                                            const std::string& exchange, const std::string& queue, int seconds) {
  // The script is taken from the directory that the MRT_TEST_SUPPORT_DIR macro names.
  return {"/usr/bin/python3", std::string(MRT_TEST_SUPPORT_DIR) + "/faults_amqp_consume.py", "--port",
          std::to_string(port), "--user", user, "--password", password, "--exchange", exchange, "--queue", queue,
          "--timeout", std::to_string(seconds)};
}

}  // namespace testsupport
