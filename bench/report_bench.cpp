// Publishing cost of one device poll: WritePoints of a 20-field point, on the
// polling thread (conversion, range rules, JSON, hand-off to the publishing
// queue) and end to end through the MQTT client to a loopback mosquitto.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "conn/mq/mq.h"
#include "driver/app.h"
#include "driver/config.h"
#ifdef REPORT_BENCH_BROKER
void Drain(driver::app& app, uint64_t total) {
  auto until = std::chrono::steady_clock::now() + 60s;
  for (;;) {
    auto s = app.Stats();
    if (s.published + s.failed + s.dropped >= total || std::chrono::steady_clock::now() > until) return;
    std::this_thread::sleep_for(100us);
  }
}

#include "tests/support/process.h"
#endif

namespace {

using namespace std::chrono_literals;

// Accepts everything at once: measures our side of the hand-off only.
class nullMQ final : public mq::MQ {
 public:
  void Callback(std::shared_ptr<mq::Callback>) override {}
  base::Result<void> Consume(const base::Context&, std::span<const std::string>, int, mq::Handler) override {
    return base::Ok();
  }
  base::Result<void> Publish(const base::Context&, std::span<const std::string>, std::string_view) override {
    return base::Ok();
  }
  base::Result<void> UnSubscription(const base::Context&, std::span<const std::string>) override {
    return base::Ok();
  }
};

// A poll of 20 registers as the driver core hands them over: scaled integers
// with decimals, raw floats, and counters under a valid-range rule.
entity::Point TwentyFields() {
  entity::Point p;
  p.Table = "6566b2d1f1a8c3e4d5f60718";
  p.ID = "a4c1e2f3-5b6d-4e7f-8a9b-0c1d2e3f4a5b";
  // The tags outlive every point, as the driver's interned tag lists do.
  static std::vector<entity::Tag> tags(20);
  for (int i = 0; i < 20; ++i) {
    entity::Tag& t = tags[static_cast<size_t>(i)];
    entity::Field f;
    f.Tag = &t;
    t.ID = "register_" + std::to_string(i);
    if (i < 10) {
      t.TagValue = entity::TagValue{.MinValue = -40, .MaxValue = 125, .MinRaw = 0, .MaxRaw = 4000};
      t.Fixed = 2;
      f.Value = int16_t(1234 + i * 17);
    } else if (i < 15) {
      f.Value = 21.5f + static_cast<float>(i);
    } else {
      t.Range = entity::Range{.Method = "valid",
                              .MinValue = std::nullopt,
                              .MaxValue = std::nullopt,
                              .Conditions = {{.Mode = "number",
                                              .Condition = "range",
                                              .MinValue = 0,
                                              .MaxValue = 60000,
                                              .Value = std::nullopt,
                                              .DefaultCondition = false,
                                              .InvalidType = ""}},
                              .Active = "latest",
                              .FixedValue = std::nullopt,
                              .InvalidAction = "save"};
      f.Value = uint16_t(40000 + i);
    }
    p.Fields.push_back(std::move(f));
  }
  p.UnixTime = 1709618829000;
  return p;
}

// Caller-side cost: what a poll on the gateway reactor pays.
void BM_WritePoints20_HandOff(benchmark::State& state) {
  driver::Cfg().Project = "p1";
  driver::app app(std::make_shared<nullMQ>(), nullptr);
  const entity::Point p = TwentyFields();
  base::Context ctx;
  for (auto _ : state) {
    auto r = app.WritePoints(ctx, p);
    if (!r) state.SkipWithError(r.error().c_str());
  }
  app.Clean(10s);
  state.SetItemsProcessed(state.iterations());
  state.counters["dropped"] = static_cast<double>(app.Stats().dropped);
}
BENCHMARK(BM_WritePoints20_HandOff);

#ifdef REPORT_BENCH_BROKER
// End to end: every point through the MQTT client to mosquitto (QoS 0),
// timing until the client has reported each one sent.
void BM_WritePoints20_Mosquitto(benchmark::State& state) {
  namespace fs = std::filesystem;
  fs::path dir = fs::temp_directory_path() / ("report_bench_" + std::to_string(::getpid()));
  fs::create_directories(dir);
  uint16_t port = testsupport::FreeLoopbackPort();
  std::ofstream((dir / "m.conf").string()) << "listener " << port << " 127.0.0.1\nallow_anonymous true\n"
                                           << "persistence false\n";
  testsupport::ScopedProcess broker({"/usr/sbin/mosquitto", "-c", (dir / "m.conf").string()},
                                    (dir / "m.log").string());
  if (!testsupport::WaitForTcpAccept("127.0.0.1", port, 10s, broker.pid())) {
    state.SkipWithError("mosquitto did not start");
    return;
  }
  mq::Config cfg;
  cfg.Type = "mqtt";
  cfg.MQTT.Host = "127.0.0.1";
  cfg.MQTT.Port = port;
  auto conn = mq::NewMQ(cfg);
  if (!conn) {
    state.SkipWithError(conn.error().c_str());
    return;
  }
  driver::Cfg().Project = "p1";
  {
    driver::app app(conn->mq, conn->clean);
    // A hundred devices in turn, as a poll cycle publishes them.
    std::vector<entity::Point> devices(100, TwentyFields());
    for (size_t i = 0; i < devices.size(); ++i) devices[i].ID += "-" + std::to_string(i);
    base::Context ctx;
    uint64_t n = 0;
    for (auto _ : state) {
      (void)app.WritePoints(ctx, devices[n % devices.size()]);
      ++n;
      // Keep pace with the broker instead of dropping: the loop then runs at
      // the end-to-end rate.
      while (app.Stats().queued > 1000) std::this_thread::yield();
    }
    Drain(app, n);
    auto s = app.Stats();
    state.SetItemsProcessed(state.iterations());
    state.counters["published"] = static_cast<double>(s.published);
    state.counters["dropped"] = static_cast<double>(s.dropped);
    state.counters["failed"] = static_cast<double>(s.failed);
    app.Clean(10s);
  }
  broker.Stop();
  fs::remove_all(dir);
}
BENCHMARK(BM_WritePoints20_Mosquitto)->UseRealTime();
#endif

}  // namespace

BENCHMARK_MAIN();
