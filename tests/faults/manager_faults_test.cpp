// The driver manager misbehaves under the running daemon: it dies and comes
// back, forgets the driver, ends streams at random, or sends a configuration
// every second while commands are in flight. Polling goes on throughout, the
// link comes back by itself, and every command that reached the daemon is
// answered.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tests/faults/plant.h"

namespace faults {
namespace {

using testsupport::NowMs;
using testsupport::Timeliness;
using testsupport::WaitFor;
using Figures = std::vector<std::pair<std::string, std::string>>;

// Sends run commands to `device` every `gap` from its own thread until
// stopped; counts those sent, those answered and their codes.
class CommandLoad {
 public:
  CommandLoad(Plant& plant, std::string device, std::chrono::milliseconds gap)
      : plant_(plant), device_(std::move(device)), gap_(gap), thread_([this] { run(); }) {}
  ~CommandLoad() { Stop(); }
  void Stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }
  // Waits for the answers still due; how many never came.
  int Unanswered(std::chrono::milliseconds limit) {
    Stop();
    int missing = 0;
    for (const auto& id : pending_)
      if (auto a = plant_.mgr().WaitAnswer(id, limit)) {
        ++codes_[Code(a->message)];
      } else {
        ++missing;
      }
    pending_.clear();
    return missing;
  }
  int sent() const { return sent_; }
  std::string codes() const {
    std::string out;
    for (const auto& [code, n] : codes_) out += (out.empty() ? "" : ",") + code + ":" + std::to_string(n);
    return out.empty() ? "none" : out;
  }

 private:
  static std::string Code(const std::string& answer) {
    auto at = answer.find("\"code\":");
    return at == std::string::npos ? "?" : answer.substr(at + 7, 3);
  }
  void run() {
    int value = 0;
    while (!stop_) {
      auto id = plant_.mgr().Send(manager::StreamKind::Run,
                                  {"t1", device_, {}, "c" + std::to_string(++value),
                                   R"({"name":"set","ops":[{"offset":0,"area":"register","dataType":"Int16BE","value":)" +
                                       std::to_string(value) + "}]}",
                                   "", ""});
      // Sent only when the stream was open; a request that went down a
      // stream the manager then ended was never received.
      if (id) {
        ++sent_;
        pending_.push_back(*id);
      }
      std::this_thread::sleep_for(gap_);
    }
  }
  Plant& plant_;
  std::string device_;
  std::chrono::milliseconds gap_;
  std::atomic<bool> stop_{false};
  int sent_ = 0;
  std::vector<std::string> pending_;
  std::map<std::string, int> codes_;
  std::thread thread_;
};

struct ManagerCase {
  const char* name;
  // Disturbs the link; the plant polls "stay0".."stay3" of `layout` throughout.
  std::function<void(Plant&, const Layout& layout, Figures&)> disturb;
  bool quick = true;
};

void PrintTo(const ManagerCase& c, std::ostream* os) { *os << c.name; }

Layout Stay(Plant& plant, std::vector<uint16_t>& ports) {
  Layout l;
  for (int g = 0; g < 2; ++g) {
    ports.push_back(plant.AddGateway());
    l.devices.push_back({"stay" + std::to_string(2 * g), ports.back(), 1});
    l.devices.push_back({"stay" + std::to_string(2 * g + 1), ports.back(), 2});
  }
  return l;
}

class ManagerFault : public testing::TestWithParam<ManagerCase> {};

TEST_P(ManagerFault, PollingGoesOnAndTheLinkComesBack) {
  const ManagerCase& c = GetParam();
  if (!c.quick && !FullRun()) GTEST_SKIP() << "set MRT_FAULTS_FULL=1";
  Plant plant;
  std::vector<uint16_t> ports;
  Layout layout = Stay(plant, ports);
  std::string why;
  ASSERT_TRUE(plant.Start(layout.Json(), layout.Keys(), &why)) << why;
  std::this_thread::sleep_for(1s);

  Figures figures;
  const int64_t from = NowMs();
  c.disturb(plant, layout, figures);
  const int64_t calm = NowMs();
  // The link comes back by itself: seven streams, and a command is carried out.
  EXPECT_TRUE(plant.mgr().WaitOpen(7, 30s)) << plant.Log();
  const int64_t reopened = NowMs();
  auto answer = plant.Command("stay0", 4321);
  ASSERT_TRUE(answer) << plant.Log();
  EXPECT_EQ(*answer, R"({"code":200,"error":"","result":null})");
  EXPECT_EQ(plant.gateways().Get(ports[0], 1, sim::Table::Holding, 0, 1)[0], 4321);

  std::vector<std::string> stay = {"t1/stay0", "t1/stay1", "t1/stay2", "t1/stay3"};
  // Punctuality is a figure here, not a check: a start stream opened again
  // brings the configuration again, and its jobs start one period later.
  Timeliness t = MeasureTimeliness(plant.points(), stay, layout.PeriodMs(), from, reopened);
  // Polling never stopped: every second of the disturbance has points.
  EXPECT_EQ(SilentSeconds(plant.points(), stay, from, reopened), 0);
  Delivery d = plant.Quiesce();
  EXPECT_EQ(d.lost(), 0) << "published " << d.published << ", received " << d.received;
  Exit e = plant.Terminate(10s);
  EXPECT_TRUE(e.exited);
  EXPECT_EQ(e.status, 0) << plant.Log();
  figures.insert(figures.begin(), {"healthy_on_time", Percent(t.Share())});
  figures.push_back({"lost", std::to_string(d.lost())});
  figures.push_back({"queued_at_end", std::to_string(d.queued)});
  figures.push_back({"recovery_ms", std::to_string(reopened - calm)});
  PrintFigures(std::string("manager_") + c.name, figures);
}

void KilledAndRestarted(Plant& plant, const Layout&, Figures& f) {
  plant.KillManager();
  std::this_thread::sleep_for(3s);
  EXPECT_TRUE(plant.StartManager());
  f.push_back({"down_ms", "3000"});
}

void ServiceUnknown(Plant& plant, const Layout&, Figures& f) {
  const uint64_t runs = plant.mgr().Openings(manager::StreamKind::Run);
  const int64_t start = NowMs();
  plant.mgr().SetHealth(manager::Health::ServiceUnknown);
  EXPECT_TRUE(plant.mgr().WaitOpenings(manager::StreamKind::Run, runs + 1, 20s)) << plant.Log();
  f.push_back({"rebuilt_after_ms", std::to_string(NowMs() - start)});
  plant.mgr().SetHealth(manager::Health::Serving);
  // A check answered before the switch may rebuild once more.
  const uint64_t checks = plant.mgr().HealthChecks();
  EXPECT_TRUE(WaitFor([&] { return plant.mgr().HealthChecks() >= checks + 2; }, 20s));
}

void RandomStreamEnds(Plant& plant, const Layout&, Figures& f) {
  CommandLoad load(plant, "stay1", 150ms);
  unsigned seed = 20240601;
  auto next = [&seed] { return seed = seed * 1103515245u + 12345u, (seed >> 16) & 0x7fff; };
  int ends = 0;
  for (auto until = std::chrono::steady_clock::now() + (FullRun() ? 20s : 6s); std::chrono::steady_clock::now() < until;) {
    plant.mgr().EndStreams(manager::kAllStreams[next() % 7]);
    ++ends;
    std::this_thread::sleep_for(std::chrono::milliseconds(100 + next() % 500));
  }
  load.Stop();
  // A request is lost only with the stream it went down; those the daemon
  // received on a stream that stayed open are answered.
  const int unanswered = load.Unanswered(5s);
  f.push_back({"stream_ends", std::to_string(ends)});
  f.push_back({"commands_sent", std::to_string(load.sent())});
  f.push_back({"commands_unanswered", std::to_string(unanswered)});
  f.push_back({"answers", load.codes()});
}

// Configurations alternate between two device sets around the four devices
// that stay, one a second, while commands run against a device that stays.
// The last one wins: its own device is polled, the other one's no longer.
void ConfigEverySecond(Plant& plant, const Layout& layout, Figures& f) {
  Layout a = layout, b = layout;
  a.devices.push_back({"only_a", layout.devices[0].port, 3});
  b.devices.push_back({"only_b", layout.devices[2].port, 3});
  CommandLoad load(plant, "stay2", 100ms);
  int configs = 0, refused = 0;
  int64_t last = 0;
  for (auto until = std::chrono::steady_clock::now() + (FullRun() ? 20s : 6s); std::chrono::steady_clock::now() < until;) {
    const bool useB = ++configs % 2 == 0;
    auto answer = plant.Configure((useB ? b : a).Json());
    if (!answer || *answer != R"({"code":200,"error":"","result":null})") ++refused;
    last = NowMs();
    std::this_thread::sleep_for(1s);
  }
  if (configs % 2 == 1) {  // end on B
    ++configs;
    if (plant.Configure(b.Json()) != R"({"code":200,"error":"","result":null})") ++refused;
    last = NowMs();
  }
  const int unanswered = load.Unanswered(15s);
  EXPECT_EQ(refused, 0) << "configurations not answered with 200";
  EXPECT_EQ(unanswered, 0) << "commands never answered";
  EXPECT_TRUE(WaitFor([&] { return plant.points().FirstAfter("t1/only_b", last).has_value(); }, 5s))
      << "the last configuration's own device is not polled";
  std::this_thread::sleep_for(1s);
  EXPECT_FALSE(plant.points().FirstAfter("t1/only_a", last + 500)) << "a device of an older configuration is still polled";
  f.push_back({"configs", std::to_string(configs)});
  f.push_back({"commands_sent", std::to_string(load.sent())});
  f.push_back({"commands_unanswered", std::to_string(unanswered)});
  f.push_back({"answers", load.codes()});
}

INSTANTIATE_TEST_SUITE_P(
    Kinds, ManagerFault,
    testing::Values(ManagerCase{"killed_and_restarted", KilledAndRestarted},
                    ManagerCase{"service_unknown", ServiceUnknown},
                    ManagerCase{"random_stream_ends", RandomStreamEnds},
                    ManagerCase{"config_every_second", ConfigEverySecond}),
    [](const testing::TestParamInfo<ManagerCase>& i) { return std::string(i.param.name); });

}  // namespace
}  // namespace faults
