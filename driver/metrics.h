// Prometheus text exposition (format 0.0.4) of the daemon's figures, and the
// fixed-bucket latency histograms that feed it. Counting stays where the work
// happens (a plain or relaxed atomic increment); this file only turns figures
// into text when someone scrapes.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace driver {

// The content type of a scrape answer.
inline constexpr std::string_view kMetricsContentType = "text/plain; version=0.0.4";

// Bucket upper bounds in nanoseconds: integers, so that an observation on the
// poll path compares integers only. Rendered in seconds.
inline constexpr std::array<int64_t, 12> kRoundTripBounds = {
    1'000'000,   2'000'000,   5'000'000,     10'000'000,    20'000'000,    50'000'000,
    100'000'000, 200'000'000, 500'000'000, 1'000'000'000, 2'000'000'000, 5'000'000'000};
// Requests of the platform link: from a schema query to a start that stops and
// re-dials every gateway.
inline constexpr std::array<int64_t, 13> kRequestBounds = {
    5'000'000,   10'000'000,    25'000'000,    50'000'000,    100'000'000,    250'000'000,    500'000'000,
    1'000'000'000, 2'500'000'000, 5'000'000'000, 10'000'000'000, 30'000'000'000, 60'000'000'000};

// From a poll's tick to its point accepted by the broker client: a poll on
// time is one pause per block plus the exchanges after its tick.
inline constexpr std::array<int64_t, 19> kLatenessBounds = {
    1'000'000,   2'000'000,   5'000'000,   10'000'000,  20'000'000,    30'000'000,    40'000'000,
    50'000'000,  60'000'000,  80'000'000,  100'000'000, 150'000'000,   200'000'000,   300'000'000,
    500'000'000, 1'000'000'000, 2'000'000'000, 5'000'000'000, 10'000'000'000};

// A latency histogram touched by one thread. counts[i] holds the observations
// above Bounds[i-1] and at most Bounds[i]; the last slot those above every bound.
template <const auto& Bounds>
struct LatencyHistogram {
  static constexpr size_t N = Bounds.size();
  std::array<uint64_t, N + 1> counts{};
  uint64_t sumNs = 0;

  void Observe(std::chrono::nanoseconds d) {
    const int64_t ns = d.count() < 0 ? 0 : d.count();
    size_t i = 0;
    while (i < N && ns > Bounds[i]) ++i;
    ++counts[i];
    sumNs += static_cast<uint64_t>(ns);
  }
  uint64_t Count() const {
    uint64_t n = 0;
    for (uint64_t c : counts) n += c;
    return n;
  }
};

// The same, for figures touched by several threads (relaxed increments: a
// scrape may see a count one observation ahead of the sum, never torn values).
template <const auto& Bounds>
struct AtomicLatencyHistogram {
  static constexpr size_t N = Bounds.size();
  std::array<std::atomic<uint64_t>, N + 1> counts{};
  std::atomic<uint64_t> sumNs{0};

  void Observe(std::chrono::nanoseconds d) {
    const int64_t ns = d.count() < 0 ? 0 : d.count();
    size_t i = 0;
    while (i < N && ns > Bounds[i]) ++i;
    counts[i].fetch_add(1, std::memory_order_relaxed);
    sumNs.fetch_add(static_cast<uint64_t>(ns), std::memory_order_relaxed);
  }
  LatencyHistogram<Bounds> Load() const {
    LatencyHistogram<Bounds> h;
    for (size_t i = 0; i <= N; ++i) h.counts[i] = counts[i].load(std::memory_order_relaxed);
    h.sumNs = sumNs.load(std::memory_order_relaxed);
    return h;
  }
};

struct MetricLabel {
  std::string_view name;
  std::string_view value;
};
using MetricLabels = std::initializer_list<MetricLabel>;

// Writes families one after the other: Family() gives the HELP and TYPE lines,
// the samples of that family follow before the next Family(). A name must not
// be started twice (one family per name).
class MetricsWriter {
 public:
  using Spill = std::function<void(std::string_view)>;
  MetricsWriter() = default;
  // The text goes to `spill` in pieces of about `chunk` bytes: a large plant's
  // scrape is megabytes, and it is never held whole.
  explicit MetricsWriter(Spill spill, size_t chunk = 64 * 1024) : spill_(std::move(spill)), chunk_(chunk) {}
  // Hands what is left to the spill (no-op without one).
  void Flush();

  // `type`: "counter", "gauge" or "histogram".
  void Family(std::string_view name, std::string_view type, std::string_view help);
  void Sample(std::string_view name, MetricLabels labels, uint64_t value);
  void Sample(std::string_view name, MetricLabels labels, double value);
  // name_bucket with cumulative counts and le="+Inf", then name_sum (seconds)
  // and name_count.
  template <const auto& Bounds>
  void Histogram(std::string_view name, MetricLabels labels, const LatencyHistogram<Bounds>& h) {
    histogram(name, labels, Bounds, h.counts, h.sumNs);
  }

  const std::string& Text() const { return out_; }
  std::string Take() { return std::move(out_); }

 private:
  void histogram(std::string_view name, MetricLabels labels, std::span<const int64_t> boundsNs,
                 std::span<const uint64_t> counts, uint64_t sumNs);
  void line(std::string_view name, MetricLabels labels, const MetricLabel* extra, std::string_view value);
  void appendEscaped(std::string_view v);
  void spillIfFull() {
    if (spill_ && out_.size() >= chunk_) Flush();
  }
  friend std::string EscapeLabelValue(std::string_view v);

  std::string out_;
  Spill spill_;
  size_t chunk_ = 0;
  const int64_t* lesFor_ = nullptr;  // the bounds whose texts les_ holds
  std::vector<std::string> les_;
  std::string suffixed_;
};

// A label value with \, " and newline escaped.
std::string EscapeLabelValue(std::string_view v);
// A sample value: shortest digits that read back the same, "+Inf", "-Inf", "NaN".
std::string MetricValue(double v);

}  // namespace driver
