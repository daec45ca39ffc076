// How the daemon ends, and what it reports, when its peers misbehave: a
// command against a gateway that never answers, a broker that went silent or
// away, a log reader that went away. The stop takes at most kStopBound from
// the first signal; a second signal ends the process at once.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/faults/plant.h"

namespace faults {
namespace {

using testsupport::WaitFor;

// The daemon's stop bound, as the README states it.
constexpr auto kBound = 15s;

int64_t Ms(std::chrono::steady_clock::duration d) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
}

// A device "calm" that is polled on a healthy gateway, and a device "mute"
// (table t2, nothing to poll) behind a gateway that reads requests and never
// answers; exchanges are limited to 8 s.
std::string CalmAndMute(uint16_t healthy, uint16_t silent) {
  return R"({"id":"i1","tables":[
    {"id":"t1","device":{"tags":[{"id":"speed","offset":0,"area":3,"dataType":"Int16BE"}],
      "settings":{"ip":"127.0.0.1","port":1,"interval":0.2,"timeout":8,"unit":1}},
     "devices":[{"id":"calm","device":{"settings":{"port":)" +
         std::to_string(healthy) + R"(}}}]},
    {"id":"t2","device":{"settings":{"ip":"127.0.0.1","port":1,"interval":1,"timeout":8,"unit":1}},
     "devices":[{"id":"mute","device":{"settings":{"port":)" +
         std::to_string(silent) + R"(}}}]}]})";
}

// A run command writing `value` to holding register 0 of t2/mute.
bool SendWrite(Plant& plant, int value) {
  static int serial = 0;
  return plant.mgr()
      .Send(manager::StreamKind::Run,
            {"t2", "mute", {}, std::to_string(++serial),
             R"({"name":"set","ops":[{"offset":0,"area":"register","dataType":"Int16BE","value":)" +
                 std::to_string(value) + "}]}",
             "", ""})
      .has_value();
}

// Write frames (function 16) that reached the gateway, by the value written to register 0.
std::vector<int> WritesSeen(Plant& plant, uint16_t port) {
  std::vector<int> values;
  for (const auto& r : plant.gateways().Requests(port))
    if (r.size() > 8 && r[1] == 16) values.push_back(r[7] << 8 | r[8]);
  return values;
}

struct SilentGateway {
  Plant plant;
  uint16_t healthy = 0, silent = 0;

  // Up and running, with one write (value 7) on the wire to the silent
  // gateway and a second one (value 8) waiting behind it.
  bool Enter(std::string* why) {
    healthy = plant.AddGateway();
    silent = plant.AddGateway();
    if (!healthy || !silent) return *why = "no gateways", false;
    sim::Faults mute;
    mute.silent = true;
    plant.gateways().SetFaults(silent, mute);
    if (!plant.Start(CalmAndMute(healthy, silent), {"t1/calm"}, why)) return false;
    if (!SendWrite(plant, 7)) return *why = "the first command was not sent", false;
    if (!WaitFor([&] { return WritesSeen(plant, silent) == std::vector<int>{7}; }, 10s))
      return *why = "the first write did not reach the gateway: " + plant.Log(), false;
    if (!SendWrite(plant, 8)) return *why = "the second command was not sent", false;
    std::this_thread::sleep_for(300ms);  // received and waiting for the gateway
    return true;
  }
};

TEST(Shutdown, CommandsAgainstASilentGatewayEndWithinTheBound) {
  SilentGateway s;
  std::string why;
  ASSERT_TRUE(s.Enter(&why)) << why;
  Exit e = s.plant.Terminate(kBound + 10s);
  ASSERT_TRUE(e.exited) << "still running " << Ms(kBound + 10s) << " ms after SIGTERM: " << s.plant.Log();
  EXPECT_EQ(e.status, 0) << s.plant.Log();
  EXPECT_LE(e.ms, Ms(kBound)) << s.plant.Log();
  // The write on the wire was awaited; the one behind it never went out.
  EXPECT_EQ(WritesSeen(s.plant, s.silent), std::vector<int>{7});
  PrintFigures("shutdown_silent_command", {{"shutdown_ms", std::to_string(e.ms)}});
}

TEST(Shutdown, ASecondSignalEndsTheProcessAtOnce) {
  SilentGateway s;
  std::string why;
  ASSERT_TRUE(s.Enter(&why)) << why;
  const pid_t pid = s.plant.DaemonPid();
  ASSERT_EQ(::kill(pid, SIGTERM), 0);
  std::this_thread::sleep_for(1s);
  // Still stopping: the write on the wire has seven more seconds to go.
  if (auto early = s.plant.WaitDaemon(0ms)) FAIL() << "ended within 1 s of the first signal, wait status " << *early << ": " << s.plant.Log();
  const auto second = std::chrono::steady_clock::now();
  ASSERT_EQ(::kill(pid, SIGTERM), 0);
  auto status = s.plant.WaitDaemon(2s);
  ASSERT_TRUE(status) << "still running 2 s after the second signal: " << s.plant.Log();
  EXPECT_TRUE(WIFSIGNALED(*status) && WTERMSIG(*status) == SIGTERM) << "wait status " << *status;
  PrintFigures("shutdown_second_signal",
               {{"second_signal_to_exit_ms", std::to_string(Ms(std::chrono::steady_clock::now() - second))}});
}

// ---- the broker goes silent ----

// A loopback listener that never accepts: dials complete in the kernel and
// then hear nothing, as from a broker whose host stopped answering.
class SilentListener {
 public:
  explicit SilentListener(uint16_t port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The port was the broker's a moment ago.
    for (int i = 0; i < 100 && ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0; ++i)
      std::this_thread::sleep_for(50ms);
    ok_ = ::listen(fd_, 16) == 0;
  }
  ~SilentListener() { ::close(fd_); }
  bool ok() const { return ok_; }

 private:
  int fd_ = -1;
  bool ok_ = false;
};

struct SilentBrokerCase {
  const char* name;
  // Makes the broker silent; false when that did not work.
  std::function<bool(Plant&, std::unique_ptr<SilentListener>&)> silence;
};

void PrintTo(const SilentBrokerCase& c, std::ostream* os) { *os << c.name; }

class SilentBroker : public testing::TestWithParam<SilentBrokerCase> {};

TEST_P(SilentBroker, SigtermEndsWithinTheBound) {
  const SilentBrokerCase& c = GetParam();
  Plant plant;
  Layout layout;
  const uint16_t port = plant.AddGateway();
  ASSERT_NE(port, 0);
  for (int i = 0; i < 4; ++i) layout.devices.push_back({"d" + std::to_string(i), port, static_cast<uint8_t>(i + 1)});
  std::string why;
  ASSERT_TRUE(plant.Start(layout.Json(), layout.Keys(), &why)) << why;
  std::unique_ptr<SilentListener> listener;
  ASSERT_TRUE(c.silence(plant, listener)) << plant.Log();
  Exit e = plant.Terminate(kBound + 10s);
  ASSERT_TRUE(e.exited) << plant.Log();
  EXPECT_EQ(e.status, 0) << plant.Log();
  EXPECT_LE(e.ms, Ms(kBound)) << plant.Log();
  PrintFigures(std::string("shutdown_broker_") + c.name, {{"shutdown_ms", std::to_string(e.ms)}});
}

INSTANTIATE_TEST_SUITE_P(
    Mqtt, SilentBroker,
    testing::Values(
        // The connection stays up and the broker reads nothing more.
        SilentBrokerCase{"frozen",
                         [](Plant& plant, std::unique_ptr<SilentListener>&) {
                           if (!plant.mosquitto()->Freeze()) return false;
                           std::this_thread::sleep_for(2s);
                           return true;
                         }},
        // The connection is lost and the reconnection waits for a CONNACK
        // that never comes (the connect time-out is 20 s).
        SilentBrokerCase{"reconnecting", [](Plant& plant, std::unique_ptr<SilentListener>& listener) {
                           const uint16_t port = plant.mosquitto()->port();
                           if (!plant.mosquitto()->Stop()) return false;
                           listener = std::make_unique<SilentListener>(port);
                           if (!listener->ok()) return false;
                           if (!WaitFor([&] { return plant.Log(1 << 20).find("MQTT Lost错误") != std::string::npos; },
                                        10s))
                             return false;
                           std::this_thread::sleep_for(3s);  // past the 1 s pause, into the handshake
                           return true;
                         }}),
    [](const testing::TestParamInfo<SilentBrokerCase>& i) { return std::string(i.param.name); });

// ---- the log reader goes away ----

TEST(Shutdown, StdoutReaderGoneTheDaemonGoesOn) {
  Plant plant;
  plant.StdoutToPipe();
  Layout layout;
  const uint16_t port = plant.AddGateway();
  ASSERT_NE(port, 0);
  layout.devices.push_back({"d1", port, 1});
  std::string why;
  ASSERT_TRUE(plant.Start(layout.Json(), layout.Keys(), &why)) << why;
  std::this_thread::sleep_for(1s);
  const uint64_t read = plant.ClosePipe();
  EXPECT_GT(read, 0u) << "the daemon wrote nothing to its standard output";
  // Every record and frame trace now meets a closed pipe.
  const uint64_t before = plant.points().Points("t1/d1");
  std::this_thread::sleep_for(3s);
  ASSERT_TRUE(plant.DaemonRunning()) << "ended by its closed standard output";
  EXPECT_GT(plant.points().Points("t1/d1"), before + 5) << "publishing stopped";
  Exit e = plant.Terminate(kBound + 10s);
  EXPECT_TRUE(e.exited);
  EXPECT_EQ(e.status, 0);
}

// ---- a broker outage: failures reported, the last success stands ----

// The daemon's records (JSON lines) whose message is `msg`, by device.
std::map<std::string, int> RecordsByDevice(const std::string& log, const std::string& msgPrefix) {
  std::map<std::string, int> out;
  std::istringstream in(log);
  for (std::string line; std::getline(in, line);) {
    if (line.find("\"msg\":\"" + msgPrefix) == std::string::npos) continue;
    auto at = line.find("设备=", line.find(msgPrefix));
    if (at == std::string::npos) continue;
    at += std::string("设备=").size();
    ++out[line.substr(at, line.find('.', at) - at)];
  }
  return out;
}

TEST(Shutdown, BrokerOutageFailsPointsAndTheLastSuccessStandsStill) {
  Plant plant;
  Layout layout;
  const uint16_t port = plant.AddGateway();
  ASSERT_NE(port, 0);
  layout.devices.push_back({"d1", port, 1});
  layout.devices.push_back({"d2", port, 2});
  std::string why;
  ASSERT_TRUE(plant.Start(layout.Json(), layout.Keys(), &why)) << why;
  std::this_thread::sleep_for(1s);
  auto lastSuccess = [&](const testsupport::MetricsScrape& m, const std::string& device) {
    return m.Value("modbus_rtutcp_device_last_success_timestamp_seconds" +
                   testsupport::Labels({{"table", "t1"}, {"device", device}}));
  };

  ASSERT_TRUE(plant.mosquitto()->Stop());
  std::this_thread::sleep_for(1s);  // points handed over before the stop have had their say
  const auto during = plant.Metrics();
  const auto outage = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(5s);
  const auto later = plant.Metrics();
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - outage).count() + 1;
  for (const char* d : {"d1", "d2"}) {
    EXPECT_GT(lastSuccess(during, d), 0) << d;
    EXPECT_EQ(lastSuccess(later, d), lastSuccess(during, d)) << d << ": advanced while nothing reached the broker";
    EXPECT_GT(plant.PollsOf(d), 0) << d;
  }
  EXPECT_GT(later.Value("modbus_rtutcp_polls_total"), during.Value("modbus_rtutcp_polls_total") + 20)
      << "polling stopped";
  // Failed points are reported, at most once a second per device (about 30 failed in that time).
  auto failures = RecordsByDevice(plant.Log(1 << 22), "读取设备数据: 设备表=t1,");
  for (const char* d : {"d1", "d2"}) {
    EXPECT_GE(failures[d], 3) << d << ": " << plant.Log();
    EXPECT_LE(failures[d], static_cast<int>(seconds) + 2) << d;
  }
  EXPECT_NE(plant.Log(1 << 22).find("存数据点失败"), std::string::npos);

  // Back: the last success moves on.
  ASSERT_TRUE(plant.mosquitto()->Start());
  EXPECT_TRUE(WaitFor([&] { return lastSuccess(plant.Metrics(), "d1") > lastSuccess(later, "d1"); }, 60s))
      << plant.Log();
  Exit e = plant.Terminate(kBound + 10s);
  EXPECT_TRUE(e.exited);
  EXPECT_EQ(e.status, 0) << plant.Log();
}

}  // namespace
}  // namespace faults
