/*
 * Checks the Prometheus text helpers against exact expected output: label escaping and number
 * formatting, cumulative histogram buckets and their rendering through MetricsWriter, and the
 * atomic histogram's per-bucket snapshot. It also checks that a writer handed a callback sends
 * only whole lines, and that those lines join to the same text Take returns from an unbuffered
 * writer.
 */
#include "driver/metrics.h"

#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

namespace {

using namespace std::chrono_literals;

// Only backslash, double quote and newline change in a label value; other bytes, non-ASCII text
// included, pass through. Numbers print without trailing zeros, a large timestamp keeps its
// millisecond digits, and infinities and NaN take the exposition spellings.
TEST(Metrics, EscapesLabelValuesAndFormatsNumbers) {
  struct Case {
    std::string_view in, want;
  } labels[] = {
      {"plain", "plain"},
      {R"(a\b)", R"(a\\b)"},
      {R"(say "hi")", R"(say \"hi\")"},
      {"two\nlines", R"(two\nlines)"},
      {"\\\"\n", R"(\\\"\n)"},
      {"泵一", "泵一"},
  };
  for (const auto& c : labels) EXPECT_EQ(driver::EscapeLabelValue(c.in), c.want) << c.in;

  struct Num {
    double in;
    std::string_view want;
  } nums[] = {
      {0, "0"},
      {1, "1"},
      {0.001, "0.001"},
      {2.5, "2.5"},
      {1709618829.123, "1709618829.123"},
      {std::numeric_limits<double>::infinity(), "+Inf"},
      {-std::numeric_limits<double>::infinity(), "-Inf"},
      {std::numeric_limits<double>::quiet_NaN(), "NaN"},
  };
  for (const auto& n : nums) EXPECT_EQ(driver::MetricValue(n.in), n.want) << n.in;
}

// Bounds are nanoseconds (1ms, 10ms, 1s); the expected text below shows them rendered in seconds
// as the le values 0.001, 0.01 and 1.
inline constexpr std::array<int64_t, 3> kBounds = {1'000'000, 10'000'000, 1'000'000'000};

// Trace: 500us, 1ms and the clamped -5ms fall in le 0.001 (3); 1001us adds to le 0.01 (4); nothing
// more by le 1 (4); 2s counts only in +Inf (5). The sum in seconds is 0.0005 + 0.001 + 0.001001 +
// 2 = 2.002501.
TEST(Metrics, HistogramBucketsAreCumulativeWithBoundsInclusive) {
  driver::LatencyHistogram<kBounds> h;
  h.Observe(500us);
  h.Observe(1ms);   // on the bound: counted in it
  h.Observe(1001us);
  h.Observe(2s);    // above every bound
  h.Observe(-5ms);  // a clock step back counts as zero
  EXPECT_EQ(h.Count(), 5u);

  driver::MetricsWriter w;
  w.Family("x_seconds", "histogram", "Test.");
  w.Histogram("x_seconds", {{"host", "h:1"}}, h);
  EXPECT_EQ(w.Text(),
            "# HELP x_seconds Test.\n"
            "# TYPE x_seconds histogram\n"
            "x_seconds_bucket{host=\"h:1\",le=\"0.001\"} 3\n"
            "x_seconds_bucket{host=\"h:1\",le=\"0.01\"} 4\n"
            "x_seconds_bucket{host=\"h:1\",le=\"1\"} 4\n"
            "x_seconds_bucket{host=\"h:1\",le=\"+Inf\"} 5\n"
            "x_seconds_sum{host=\"h:1\"} 2.002501\n"
            "x_seconds_count{host=\"h:1\"} 5\n");

  driver::AtomicLatencyHistogram<kBounds> a;
  a.Observe(20ms);
  a.Observe(20ms);
  auto loaded = a.Load();
  // Load gives per-bucket counts, not cumulative ones, with a fourth slot for values above the
  // last bound. Both 20ms samples land in the 10ms to 1s bucket, and the sum stays in nanoseconds.
  EXPECT_EQ(loaded.counts, (std::array<uint64_t, 4>{0, 0, 2, 0}));
  EXPECT_EQ(loaded.sumNs, 40'000'000u);
}

void WriteFamilies(driver::MetricsWriter& w) {
  w.Family("m_up", "gauge", "Whether it is up.\nSecond line with a \\.");
  w.Sample("m_up", {}, uint64_t{1});
  w.Family("m_requests_total", "counter", "Requests.");
  w.Sample("m_requests_total", {{"host", "a"}, {"function", "read_coils"}}, uint64_t{7});
  w.Sample("m_requests_total", {{"host", "b\"x"}, {"function", "read_coils"}}, uint64_t{0});
  w.Family("m_last_timestamp_seconds", "gauge", "Time.");
  w.Sample("m_last_timestamp_seconds", {{"device", "d1"}}, 12.25);
}

TEST(Metrics, FamiliesKeepTheirSamplesTogether) {
  driver::MetricsWriter w;
  WriteFamilies(w);
  const std::string whole = w.Take();
  EXPECT_EQ(whole,
            "# HELP m_up Whether it is up.\\nSecond line with a \\\\.\n"
            "# TYPE m_up gauge\n"
            "m_up 1\n"
            "# HELP m_requests_total Requests.\n"
            "# TYPE m_requests_total counter\n"
            "m_requests_total{host=\"a\",function=\"read_coils\"} 7\n"
            "m_requests_total{host=\"b\\\"x\",function=\"read_coils\"} 0\n"
            "# HELP m_last_timestamp_seconds Time.\n"
            "# TYPE m_last_timestamp_seconds gauge\n"
            "m_last_timestamp_seconds{device=\"d1\"} 12.25\n");

  // Streamed in small pieces, only whole lines go out, and together they are
  // the same text.
  std::vector<std::string> pieces;
  // With 40 far below the length of the text, the writer must hand over several pieces; the size
  // check below needs more than three.
  driver::MetricsWriter streamed([&](std::string_view p) { pieces.emplace_back(p); }, 40);
  WriteFamilies(streamed);
  // Flush hands over what is still held; without it the tail would be missing from joined.
  streamed.Flush();
  std::string joined;
  for (const auto& p : pieces) {
    EXPECT_EQ(p.back(), '\n');
    joined += p;
  }
  EXPECT_GT(pieces.size(), 3u);
  EXPECT_EQ(joined, whole);
  EXPECT_TRUE(streamed.Text().empty());
}

}  // namespace
