#include "tests/faults/plant.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "tests/support/process.h"

namespace faults {

namespace fs = std::filesystem;
using testsupport::WaitFor;

namespace {
const char* kUser = "e2e";
const char* kPass = "secret";
const char* kExchange = "ex.faults";

// The counter is shared by every call and the pid is part of the name, so the subscribers of one
// process, or of two test processes, get distinct names; the second call in process 42 gives
// "faults-sub-42-2".
std::string UniqueName(const char* prefix) {
  static std::atomic<int> n{0};
  return std::string(prefix) + "-" + std::to_string(getpid()) + "-" + std::to_string(++n);
}
}  // namespace

namespace {
// True only when the variable is set and equals `value` exactly; an unset variable or "1 " is
// false.
bool EnvIs(const char* name, const char* value) {
  const char* v = std::getenv(name);
  return v != nullptr && std::string(v) == value;
}
}  // namespace

bool FullRun() {
  const char* v = std::getenv("MRT_FAULTS_FULL");
  return v != nullptr && std::string(v) == "1";
}

// Ids are pasted into the JSON without escaping, so they must not contain quotes or backslashes.
std::string Layout::Json() const {
  std::string devs;
  for (const auto& d : devices) {
    if (!devs.empty()) devs += ",";
    devs += R"({"id":")" + d.id + R"(","device":{"settings":{"port":)" + std::to_string(d.port) + R"(,"unit":)" +
            std::to_string(d.unit) + "}}}";
  }
  char interval[32];
  // %g drops trailing zeros: 0.05 prints as "0.05" and 1 prints as "1", so a whole interval ends
  // up as a JSON integer.
  std::snprintf(interval, sizeof interval, "%g", this->interval);
  // Both tags sit in one table-level device, and each entry of "devices" carries its own port and
  // unit next to the table's settings.
  return R"({"id":"i1","tables":[{"id":"t1","device":{"tags":[
      {"id":"speed","offset":0,"area":3,"dataType":"Int16BE"},
      {"id":"flow","offset":2,"area":3,"dataType":"FloatBE","fixed":1}],
      "settings":{"ip":"127.0.0.1","port":1,"interval":)" +
         std::string(interval) + R"(,"timeout":)" + std::to_string(timeout) + R"(,"unit":1}},"devices":[)" + devs +
         "]}]}";
}

std::vector<std::string> Layout::Keys() const {
  std::vector<std::string> out;
  for (const auto& d : devices) out.push_back("t1/" + d.id);
  return out;
}

Plant::Plant(Broker broker) : broker_(broker), work_("faults") {}

Plant::~Plant() {
  // The daemon first, so that it does not watch its peers go away.
  if (daemon_) daemon_->Stop(10s);
  daemon_.reset();
  // The daemon is already stopped here, so the reader thread can be joined before the atomics it
  // uses are destroyed.
  ClosePipe();
  // A failed case keeps its files (daemon and broker logs) for a look; so
  // does every case with MRT_FAULTS_KEEP=1.
  if (testing::Test::HasFailure() || EnvIs("MRT_FAULTS_KEEP", "1")) {
    fs::path keep = fs::temp_directory_path() / ("faults-failed-" + dir().filename().string());
    std::error_code ec;
    // The error_code overload keeps a failed copy from throwing out of the destructor; the message
    // is printed either way.
    fs::copy(dir(), keep, fs::copy_options::recursive, ec);
    std::printf("kept the case's files in %s\n", keep.c_str());
  }
  // The subscriber goes first and the manager second, and both go before the brokers, which are
  // destroyed with the remaining members.
  subscriber_.reset();
  mgr_.reset();
}

uint16_t Plant::AddGateway() {
  auto port = gateways_.AddGateway();
  // Zero means the simulator opened no gateway, and callers treat zero as a failure.
  if (!port) return 0;
  gateways_.SetAnySlave(*port, true);
  gateways_.Set(*port, 0, sim::Table::Holding, 0, {1500, 0, 0x4148, 0x0000});
  return *port;
}

// The driver and mq snippets are concatenated verbatim, so each must be YAML lines indented by two
// and ending in a newline. The mq snippet comes before "type:", so its keys also land under "mq:".
std::string Plant::settings() const {
  std::string s = "pprof:\n  enable: true\n  port: \"" + std::to_string(pprof_) +
                  "\"\nserviceId: s1\nproject: p1\ndriver:\n  id: d1\n  name: modbus\n" + driverSettings_ +
                  "driverGrpc:\n  host: 127.0.0.1\n  port: " +
                  std::to_string(managerPort_) +
                  "\n  waitTime: 500ms\n  health:\n    requestTime: 2s\n    retry: 0\nlog:\n  level: " +
                  std::string(EnvIs("MRT_FAULTS_DEBUG", "1") ? "5" : "4") + "\n  format: json\n";
  s += "mq:\n" + mqSettings_;
  // This dereferences the broker made in Start for the chosen kind, so it is only valid after that
  // broker exists.
  if (broker_ == Broker::Mqtt)
    return s + "  type: mqtt\n  mqtt:\n    host: 127.0.0.1\n    port: " + std::to_string(mosquitto_->port()) +
           "\n    username: " + kUser + "\n    password: " + kPass + "\n";
  return s + "  type: rabbit\n  rabbit:\n    host: 127.0.0.1\n    port: " + std::to_string(rabbit_->Port()) +
         "\n    username: " + kUser + "\n    password: " + kPass + "\n    exchange: " + kExchange + "\n";
}

bool Plant::Start(const std::string& config, const std::vector<std::string>& waitFor, std::string* why) {
  auto fail = [&](const std::string& what) {
    *why = what;
    return false;
  };
  // The subscriber's error output goes to this file, which is read back into the failure message
  // when subscribing fails.
  const std::string errors = (dir() / "subscriber.err").string();
  // With MRT_FAULTS_KEEP=1 every message received is kept too.
  const std::string raw = EnvIs("MRT_FAULTS_KEEP", "1") ? (dir() / "subscriber.out").string() : "";
  if (broker_ == Broker::Mqtt) {
    mosquitto_ = std::make_unique<testsupport::RestartableMosquitto>(dir());
    if (!mosquitto_->Start()) return fail("mosquitto did not start: " + testsupport::ReadAll(mosquitto_->log()));
    subscriber_ = std::make_unique<testsupport::Subscriber>(
        testsupport::MqttSubscriberArgs(mosquitto_->port(), kUser, kPass, UniqueName("faults-sub")), '/', points_,
        errors, raw);
  } else {
    rabbit_ = std::make_unique<testsupport::RabbitServer>();
    if (!rabbit_->Start() || !rabbit_->AddUser(kUser, kPass)) return fail("RabbitMQ did not start: " + rabbit_->Log());
    subscriber_ = std::make_unique<testsupport::Subscriber>(
        testsupport::AmqpSubscriberArgs(rabbit_->Port(), kUser, kPass, kExchange, "faults", 600), '.', points_,
        errors, raw);
  }
  // The subscription is in place before the daemon exists, so no early point is missed.
  if (!subscriber_->WaitSubscribed(1, 30s))
    return fail("the subscriber did not subscribe: " + testsupport::ReadAll(errors));

  config_ = config;
  // The manager has to be listening before settings() runs, because managerPort_ is only known
  // once it has bound.
  if (!StartManager()) return fail("the manager stand-in did not listen");
  pprof_ = testsupport::FreeLoopbackPort();
  std::ofstream(dir() / "etc" / "config.yaml") << settings();
  int stdoutFd = -1;
  if (stdoutPipe_) {
    int fds[2];
    // The write end becomes the daemon's standard output. The reader polls in 50 ms steps so that
    // it notices pipeOpen_ being cleared, and it ends when read returns 0 or an error. It only
    // counts bytes.
    if (::pipe2(fds, O_CLOEXEC) != 0) return fail("no pipe for the daemon's standard output");
    stdoutFd = fds[1];
    pipeOpen_ = true;
    pipeReader_ = std::thread([this, fd = fds[0]] {
      char buf[65536];
      while (pipeOpen_) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 50) <= 0) continue;
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n <= 0) break;
        pipeBytes_ += static_cast<uint64_t>(n);
      }
      ::close(fd);
    });
  }
  daemon_ = std::make_unique<testsupport::CleanChild>(
      std::vector<std::string>{MRT_DAEMON_PATH, "--config", (dir() / "etc").string() + "/"},
      (dir() / "daemon.log").string(), stdoutFd);
  if (daemon_->pid() <= 0) return fail("the daemon did not start");
  if (!mgr_->WaitOpen(7, 30s)) return fail("the daemon opened no seven streams: " + Log());
  for (const auto& key : waitFor)
    if (!WaitFor([&] { return points_.Points(key) > 0; }, 30s)) return fail("no point of " + key + ": " + Log());
  return true;
}

bool Plant::KillDaemon() {
  if (!daemon_ || daemon_->pid() <= 0) return false;
  ::kill(daemon_->pid(), SIGKILL);
  // Waiting reaps the killed child, so a restart does not leave a zombie behind.
  return daemon_->Wait(10s);
}

bool Plant::RestartDaemon() {
  // Same settings directory and log file as before, but no stdout pipe. Success here means seven
  // streams again, not points.
  daemon_ = std::make_unique<testsupport::CleanChild>(
      std::vector<std::string>{MRT_DAEMON_PATH, "--config", (dir() / "etc").string() + "/"},
      (dir() / "daemon.log").string());
  return daemon_->pid() > 0 && mgr_->WaitOpen(7, 30s);
}

void Plant::KillManager() { mgr_.reset(); }

bool Plant::StartManager() {
  manager::Options o;
  o.port = managerPort_;
  o.startConfig = config_;
  mgr_ = std::make_unique<manager::Manager>(o);
  // The port of a manager just gone may take a moment to be free again.
  for (int attempt = 0; attempt < 50; ++attempt) {
    if (auto port = mgr_->Start()) {
      // The bound port is remembered, so a later StartManager asks for the same one.
      managerPort_ = *port;
      return true;
    }
    std::this_thread::sleep_for(100ms);
  }
  return false;
}

std::optional<std::string> Plant::Configure(const std::string& config, std::chrono::milliseconds limit) {
  // The stored start configuration is updated too, so a start stream opened later (for example
  // after RestartDaemon) sends this one. Returns nothing when the send fails or no answer arrives.
  config_ = config;
  mgr_->SetStartConfig(config);
  auto id = mgr_->Send(manager::StreamKind::Start, {"", "", {}, "", config, "", ""});
  if (!id) return std::nullopt;
  auto a = mgr_->WaitAnswer(*id, limit);
  if (!a) return std::nullopt;
  return a->message;
}

std::optional<std::string> Plant::Command(const std::string& device, int value, std::chrono::milliseconds limit) {
  // The counter is shared by every Plant, so each attempt gets a new request id.
  static std::atomic<int> serial{0};
  // A request goes with the stream it went down: the link may still rebuild
  // its streams after a disturbance (its health round counts them), so one
  // whose stream was replaced before it was answered is sent again, as a
  // manager would.
  const auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    // The run stream's opening count is taken before sending. If it changes while waiting, the
    // inner loop breaks and the outer loop sends again, and both loops share the single `until`
    // deadline.
    const uint64_t opened = mgr_->Openings(manager::StreamKind::Run);
    auto id = mgr_->Send(manager::StreamKind::Run,
                         {"t1", device, {}, std::to_string(++serial),
                          R"({"name":"set","ops":[{"offset":0,"area":"register","dataType":"Int16BE","value":)" +
                              std::to_string(value) + "}]}",
                          "", ""});
    // Nothing was sent, so wait 100 ms and try again until the deadline.
    if (!id) {
      std::this_thread::sleep_for(100ms);
      continue;
    }
    while (std::chrono::steady_clock::now() < until) {
      if (auto a = mgr_->WaitAnswer(*id, 200ms)) return a->message;
      if (mgr_->Openings(manager::StreamKind::Run) != opened) break;
    }
  }
  return std::nullopt;
}

double Plant::PollsOf(const std::string& device) const {
  return Metrics().Value("modbus_rtutcp_device_polls_total" + testsupport::Labels({{"table", "t1"}, {"device", device}}));
}

double Plant::PollsTotal() const { return Metrics().Value("modbus_rtutcp_polls_total"); }

double Plant::Failures(uint16_t port, const std::vector<std::string>& classes) const {
  auto m = Metrics();
  const std::string host = "host=\"127.0.0.1:" + std::to_string(port) + "\"";
  double sum = 0;
  for (const auto& c : classes) {
    // "dial" is read from its own counter; every other class comes from the failures counter
    // filtered by its class label, so {"crc","slave_id"} adds two sums.
    if (c == "dial")
      sum += m.Sum("modbus_rtutcp_gateway_dial_failures_total", {host});
    else
      sum += m.Sum("modbus_rtutcp_gateway_failures_total", {host, "class=\"" + c + "\""});
  }
  return sum;
}

Delivery Plant::Quiesce() {
  Delivery d;
  // The empty configuration stops polling so the counters can settle; its answer is ignored.
  Configure(kNoDevices);
  // Settled: the counters stood still for a second with nothing queued, or
  // for three seconds with something queued that does not move.
  std::string last;
  int still = 0;
  for (auto until = std::chrono::steady_clock::now() + 30s; std::chrono::steady_clock::now() < until;) {
    auto m = Metrics();
    d.published = static_cast<uint64_t>(m.Sum("modbus_rtutcp_publishes_total"));
    d.failed = static_cast<uint64_t>(m.Sum("modbus_rtutcp_publish_failures_total"));
    d.dropped = static_cast<uint64_t>(m.Sum("modbus_rtutcp_publish_dropped_total"));
    d.queued = static_cast<uint64_t>(m.Sum("modbus_rtutcp_publish_queue_length"));
    std::string now = std::to_string(d.published) + "/" + std::to_string(d.failed) + "/" + std::to_string(d.dropped);
    // `still` counts consecutive one-second scrapes with the same published/failed/dropped triple,
    // and a failed scrape resets it. With nothing queued one unchanged pair ends the loop; with
    // something queued it takes three in a row.
    still = m.ok && now == last ? still + 1 : 0;
    if (still >= (d.queued == 0 ? 1 : 3)) break;
    last = now;
    std::this_thread::sleep_for(1s);
  }
  // Then the subscriber gets up to 10 s to reach the published count, and `received` is read
  // whether or not it got there.
  WaitFor([&] { return points_.Total() >= d.published; }, 10s);
  d.received = points_.Total();
  return d;
}

Exit Plant::Terminate(std::chrono::milliseconds limit) {
  Exit e;
  if (!daemon_ || daemon_->pid() <= 0) return e;
  auto start = std::chrono::steady_clock::now();
  kill(daemon_->pid(), SIGTERM);
  e.exited = daemon_->Wait(limit);
  e.ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
  // A daemon ended by a signal keeps status -1.
  if (e.exited && WIFEXITED(daemon_->status())) e.status = WEXITSTATUS(daemon_->status());
  return e;
}

std::optional<int> Plant::WaitDaemon(std::chrono::milliseconds limit) {
  if (!daemon_ || !daemon_->Wait(limit)) return std::nullopt;
  return daemon_->status();
}

uint64_t Plant::ClosePipe() {
  // Clearing the flag lets the reader leave within one 50 ms poll and close the read end, after
  // which the daemon's writes to standard output fail. When called again, as the destructor does,
  // the join is skipped.
  pipeOpen_ = false;
  if (pipeReader_.joinable()) pipeReader_.join();
  return pipeBytes_.load();
}

std::string Plant::Log(size_t max) const {
  // Without the gateway frame traces, which drown everything else.
  std::string all = testsupport::ReadAll(dir() / "daemon.log"), log;
  std::istringstream in(all);
  for (std::string line; std::getline(in, line);)
    if (line.rfind("host=", 0) != 0) log += line + "\n";
  return log.size() > max ? log.substr(log.size() - max) : log;
}

int SilentSeconds(const testsupport::PointLog& points, const std::vector<std::string>& devices, int64_t fromMs,
                  int64_t toMs) {
  int silent = 0;
  // Only whole seconds are checked: from 0 to 2500 covers [0,1000) and [1000,2000). A second is
  // silent when the first point of any device after its start falls at or beyond its end.
  for (int64_t s = fromMs; s + 1000 <= toMs; s += 1000) {
    auto first = points.FirstAfterAny(devices, s);
    if (!first || *first >= s + 1000) ++silent;
  }
  return silent;
}

void PrintFigures(const std::string& name, const std::vector<std::pair<std::string, std::string>>& figures) {
  std::string line = "FIGURES case=" + name;
  for (const auto& [k, v] : figures) line += " " + k + "=" + v;
  std::printf("%s\n", line.c_str());
  std::fflush(stdout);
}

std::string Percent(double share) {
  char buf[32];
  // 0.953 prints as "95.3%".
  std::snprintf(buf, sizeof buf, "%.1f%%", share * 100);
  return buf;
}

}  // namespace faults
