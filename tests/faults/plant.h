// The fault tests' one fixture: the whole daemon as a process with real peers
// around it: a broker (mosquitto that can be restarted, or a private RabbitMQ
// node), a subscriber that counts what the broker delivered, the in-process
// gateway simulator and the manager stand-in (which can be killed and started
// again on its port). Figures come from the daemon's /metrics and from the
// points' sampling times.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/daemon.h"
#include "tests/support/faults_metrics.h"
#include "tests/support/faults_mosquitto.h"
#include "tests/support/faults_points.h"
#include "tests/support/faults_spawn.h"
#include "tests/support/rabbit_server.h"
#include "tools/gateway_sim/simulator.h"
#include "tools/manager/manager.h"

namespace faults {

using namespace std::chrono_literals;

// Full cases (long outages, repeated random runs) only with MRT_FAULTS_FULL=1.
bool FullRun();

// One polled device of table "t1": "speed" (Int16BE at 0) and "flow" (FloatBE
// at 2), read as one block of four holding registers.
struct DeviceAt {
  std::string id;
  uint16_t port;
  uint8_t unit = 1;
};

struct Layout {
  std::vector<DeviceAt> devices;
  double interval = 0.2;  // seconds
  int timeout = 1;        // seconds: dial and exchange limit
  std::string Json() const;
  // "t1/<id>" of each device, the key of its points.
  std::vector<std::string> Keys() const;
  int64_t PeriodMs() const { return static_cast<int64_t>(interval * 1000); }
};

// A configuration without devices: every poll job stops.
inline constexpr const char* kNoDevices = R"({"id":"i1","tables":[]})";

enum class Broker { Mqtt, Rabbit };

// What the daemon reported published and what the subscriber received.
struct Delivery {
  uint64_t published = 0;
  uint64_t failed = 0;
  uint64_t dropped = 0;
  uint64_t received = 0;
  uint64_t queued = 0;  // still waiting in the daemon when publishing settled
  int64_t lost() const { return static_cast<int64_t>(published) - static_cast<int64_t>(received); }
};

struct Exit {
  bool exited = false;
  int status = -1;  // exit status when it exited normally, else -1
  int64_t ms = 0;   // from the signal to the exit
};

class Plant {
 public:
  explicit Plant(Broker broker = Broker::Mqtt);
  ~Plant();
  Plant(const Plant&) = delete;
  Plant& operator=(const Plant&) = delete;

  // A gateway of the simulator whose every slave id answers registers 0..3
  // with 1500 and 12.5.
  uint16_t AddGateway();
  sim::Simulator& gateways() { return gateways_; }

  // Brings up the broker and the subscriber, the manager (which sends `config`
  // on every start stream) and the daemon; waits for seven open streams and a
  // first point of every device in `waitFor`. On failure `why` says what is missing.
  bool Start(const std::string& config, const std::vector<std::string>& waitFor, std::string* why);
  // Keys under "driver:" in the daemon's settings file (YAML lines indented by
  // two), for the next Start.
  void SetDriverSettings(std::string yaml) { driverSettings_ = std::move(yaml); }
  // Keys under "mq:" (YAML lines indented by two), for the next Start.
  void SetMqSettings(std::string yaml) { mqSettings_ = std::move(yaml); }
  // SIGKILL: the daemon ends in its tracks. Then started again as before.
  bool KillDaemon();
  bool RestartDaemon();

  manager::Manager& mgr() { return *mgr_; }
  // The stand-in goes away (its port closes) and comes back on the same port.
  void KillManager();
  bool StartManager();
  // Sends a configuration on the start stream; its answer, or nothing within `limit`.
  std::optional<std::string> Configure(const std::string& config, std::chrono::milliseconds limit = 15s);
  // A run command writing `value` to register 0 of the device; the answer's JSON.
  // Sent again when its run stream is replaced before it is answered.
  std::optional<std::string> Command(const std::string& device, int value, std::chrono::milliseconds limit = 15s);

  testsupport::MetricsScrape Metrics() const { return testsupport::ScrapeMetrics(pprof_); }
  const testsupport::PointLog& points() const { return points_; }
  double PollsOf(const std::string& device) const;  // device_polls_total of t1/<device>
  double PollsTotal() const;                         // every device's polls
  // Failures of the gateway on `port` whose class is one of `classes`.
  double Failures(uint16_t port, const std::vector<std::string>& classes) const;

  // Stops polling (an empty configuration), waits until publishing has settled
  // and the subscriber has caught up, and compares the two counts.
  Delivery Quiesce();
  // SIGTERM; waits at most `limit` for the exit.
  Exit Terminate(std::chrono::milliseconds limit);
  // Waits at most `limit` for the daemon to end; its wait status, or nothing
  // while it runs.
  std::optional<int> WaitDaemon(std::chrono::milliseconds limit);

  // Before Start: the daemon's standard output goes into a pipe read (and
  // dropped) here, as by a log shipper, until ClosePipe.
  void StdoutToPipe() { stdoutPipe_ = true; }
  // The reader goes away: every later write of the daemon to its standard
  // output fails. Bytes read from the pipe until then.
  uint64_t ClosePipe();
  bool DaemonRunning() { return daemon_ && daemon_->Running(); }
  pid_t DaemonPid() const { return daemon_ ? daemon_->pid() : -1; }

  testsupport::RestartableMosquitto* mosquitto() { return mosquitto_.get(); }
  testsupport::RabbitServer* rabbit() { return rabbit_.get(); }
  // The daemon's log, its last `max` bytes.
  std::string Log(size_t max = 6000) const;
  const std::filesystem::path& dir() const { return work_.path(); }

 private:
  std::string settings() const;
  Broker broker_;
  testsupport::Workdir work_;
  std::unique_ptr<testsupport::RestartableMosquitto> mosquitto_;
  std::unique_ptr<testsupport::RabbitServer> rabbit_;
  sim::Simulator gateways_;
  testsupport::PointLog points_;
  std::unique_ptr<testsupport::Subscriber> subscriber_;
  std::unique_ptr<manager::Manager> mgr_;
  uint16_t managerPort_ = 0;
  std::string config_;
  std::string driverSettings_;
  std::string mqSettings_;
  uint16_t pprof_ = 0;
  std::unique_ptr<testsupport::CleanChild> daemon_;
  bool stdoutPipe_ = false;
  std::atomic<bool> pipeOpen_{false};
  std::atomic<uint64_t> pipeBytes_{0};
  std::thread pipeReader_;
};

// One-second spans of [fromMs, toMs) in which none of the devices published.
int SilentSeconds(const testsupport::PointLog& points, const std::vector<std::string>& devices, int64_t fromMs,
                  int64_t toMs);

// Prints one figures line ("FIGURES case=<name> k=v ...") for the suite's summary.
void PrintFigures(const std::string& name, const std::vector<std::pair<std::string, std::string>>& figures);
std::string Percent(double share);

}  // namespace faults
