// The cost of the figures: what one gateway request pays for being counted
// (timing, function, class and histogram), and what a scrape pays for rendering.
#include <benchmark/benchmark.h>

#include <chrono>
#include <optional>
#include <string>

#include "driver/metrics.h"
#include "internal/services/client/gateway_stats.h"
#include "modbus/modbus.h"

namespace {

using services::RequestFunction;

// A good answer: the two clock reads around the client call and the counts.
void BM_CountGoodRequest(benchmark::State& state) {
  services::GatewayStats stats;
  const std::optional<base::Error> ok;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    stats.Count(RequestFunction::ReadHoldingRegisters, ok, std::chrono::steady_clock::now() - start);
  }
  benchmark::DoNotOptimize(stats.requests);
}
BENCHMARK(BM_CountGoodRequest);

// Failures are classified from the error: an exception answer and a time-out.
void BM_CountFailedRequest(benchmark::State& state) {
  services::GatewayStats stats;
  const std::optional<base::Error> err =
      state.range(0) == 0 ? std::optional<base::Error>(modbus::NewModbusError(0x83, 2))
                          : std::optional<base::Error>(base::Error("read tcp 127.0.0.1:40312->127.0.0.1:502: i/o timeout"));
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    stats.Count(RequestFunction::ReadHoldingRegisters, err, std::chrono::steady_clock::now() - start);
  }
  benchmark::DoNotOptimize(stats.failures);
  state.SetLabel(state.range(0) == 0 ? "exception" : "timeout");
}
BENCHMARK(BM_CountFailedRequest)->Arg(0)->Arg(1);

// One scrape's round-trip histograms for N gateways.
void BM_RenderHistograms(benchmark::State& state) {
  driver::LatencyHistogram<driver::kRoundTripBounds> h;
  for (int i = 0; i < 100; ++i) h.Observe(std::chrono::microseconds(300 * i));
  std::string host = "192.168.100.200:502";
  for (auto _ : state) {
    driver::MetricsWriter w;
    w.Family("modbus_rtutcp_gateway_rtt_seconds", "histogram", "Round-trip time.");
    for (int64_t g = 0; g < state.range(0); ++g) w.Histogram("modbus_rtutcp_gateway_rtt_seconds", {{"host", host}}, h);
    benchmark::DoNotOptimize(w.Text().data());
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_RenderHistograms)->Arg(1000);

}  // namespace

BENCHMARK_MAIN();
