/*
 * Turns figures into Prometheus text lines in the writer's buffer, escaping label values and help
 * text. Every Family and line call appends whole lines. With a spill set, it then hands the buffer
 * over once the buffer reaches the chunk size, so a piece ends on a line boundary and may run past
 * the chunk by one line.
 */
#include "driver/metrics.h"

#include <charconv>
#include <cmath>

#include "base/format.h"

namespace driver {

// A throwaway writer without a spill, so Take returns all of the escaped text.
std::string EscapeLabelValue(std::string_view v) {
  MetricsWriter w;
  w.appendEscaped(v);
  return w.Take();
}

std::string MetricValue(double v) {
  if (std::isnan(v)) return "NaN";
  // NaN and the infinities are spelt as the format names them; finite values go through GoNumber.
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  return base::GoNumber(v);
}

namespace {

// HELP text escapes only backslash and newline.
std::string EscapeHelp(std::string_view v) {
  std::string out;
  out.reserve(v.size());
  for (char c : v) {
    if (c == '\\')
      out += "\\\\";
    else if (c == '\n')
      out += "\\n";
    else
      out += c;
  }
  return out;
}

}  // namespace

void MetricsWriter::Family(std::string_view name, std::string_view type, std::string_view help) {
  out_ += "# HELP ";
  out_ += name;
  out_ += ' ';
  out_ += EscapeHelp(help);
  out_ += "\n# TYPE ";
  out_ += name;
  out_ += ' ';
  out_ += type;
  out_ += '\n';
  spillIfFull();
}

void MetricsWriter::Flush() {
  // Without a spill the text stays in out_ for Text or Take.
  if (!spill_ || out_.empty()) return;
  spill_(out_);
  out_.clear();
}

void MetricsWriter::line(std::string_view name, MetricLabels labels, const MetricLabel* extra,
                         std::string_view value) {
  out_ += name;
  // With no labels and no extra label there are no braces at all, as in "x 3". Otherwise the given
  // labels come first and the extra one last.
  if (labels.size() != 0 || extra != nullptr) {
    out_ += '{';
    bool first = true;
    auto one = [&](const MetricLabel& l) {
      if (!first) out_ += ',';
      first = false;
      out_ += l.name;
      out_ += "=\"";
      appendEscaped(l.value);
      out_ += '"';
    };
    for (const auto& l : labels) one(l);
    if (extra != nullptr) one(*extra);
    out_ += '}';
  }
  out_ += ' ';
  out_ += value;
  out_ += '\n';
  spillIfFull();
}

void MetricsWriter::appendEscaped(std::string_view v) {
  size_t plain = 0;
  for (size_t i = 0; i < v.size(); ++i) {
    const char c = v[i];
    // Plain characters are copied in runs between escapes, so a"b becomes a\"b.
    if (c != '\\' && c != '"' && c != '\n') continue;
    out_.append(v.substr(plain, i - plain));
    out_ += c == '\n' ? "\\n" : c == '"' ? "\\\"" : "\\\\";
    plain = i + 1;
  }
  out_.append(v.substr(plain));
}

namespace {

// Decimal digits of a count without a heap allocation.
struct Digits {
  // 24 bytes hold the 20 digits of the largest uint64_t, so to_chars cannot run out of room.
  explicit Digits(uint64_t v) { size = static_cast<size_t>(std::to_chars(buf, buf + sizeof buf, v).ptr - buf); }
  std::string_view view() const { return {buf, size}; }
  char buf[24];
  size_t size = 0;
};

}  // namespace

void MetricsWriter::Sample(std::string_view name, MetricLabels labels, uint64_t value) {
  line(name, labels, nullptr, Digits(value).view());
}

void MetricsWriter::Sample(std::string_view name, MetricLabels labels, double value) {
  line(name, labels, nullptr, MetricValue(value));
}

void MetricsWriter::histogram(std::string_view name, MetricLabels labels, std::span<const int64_t> boundsNs,
                              std::span<const uint64_t> counts, uint64_t sumNs) {
  // A scrape writes many histograms over the same bounds: their "le" texts once.
  if (lesFor_ != boundsNs.data()) {
    // The bounds' address keys the cache. Histogram passes the static Bounds arrays, so the
    // address stays the same between scrapes.
    lesFor_ = boundsNs.data();
    les_.clear();
    for (int64_t b : boundsNs) les_.push_back(MetricValue(static_cast<double>(b) / 1e9));
  }
  suffixed_.assign(name);
  suffixed_ += "_bucket";
  uint64_t cumulative = 0;
  for (size_t i = 0; i < boundsNs.size(); ++i) {
    cumulative += counts[i];
    MetricLabel l{"le", les_[i]};
    line(suffixed_, labels, &l, Digits(cumulative).view());
  }
  // The slot past the last bound adds only to the +Inf bucket, which therefore equals the total
  // that _count repeats.
  for (size_t i = boundsNs.size(); i < counts.size(); ++i) cumulative += counts[i];
  MetricLabel inf{"le", "+Inf"};
  line(suffixed_, labels, &inf, Digits(cumulative).view());
  suffixed_.assign(name);
  suffixed_ += "_sum";
  line(suffixed_, labels, nullptr, MetricValue(static_cast<double>(sumNs) / 1e9));
  suffixed_.assign(name);
  suffixed_ += "_count";
  line(suffixed_, labels, nullptr, Digits(cumulative).view());
}

}  // namespace driver
