#include "driver/metrics.h"

#include <cmath>

#include "base/format.h"

namespace driver {

std::string EscapeLabelValue(std::string_view v) {
  std::string out;
  out.reserve(v.size());
  for (char c : v) {
    switch (c) {
      case '\\':
        out += "\\\\";
        break;
      case '"':
        out += "\\\"";
        break;
      case '\n':
        out += "\\n";
        break;
      default:
        out += c;
    }
  }
  return out;
}

std::string MetricValue(double v) {
  if (std::isnan(v)) return "NaN";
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
}

void MetricsWriter::line(std::string_view name, MetricLabels labels, const MetricLabel* extra,
                         std::string_view value) {
  out_ += name;
  if (labels.size() != 0 || extra != nullptr) {
    out_ += '{';
    bool first = true;
    auto one = [&](const MetricLabel& l) {
      if (!first) out_ += ',';
      first = false;
      out_ += l.name;
      out_ += "=\"";
      out_ += EscapeLabelValue(l.value);
      out_ += '"';
    };
    for (const auto& l : labels) one(l);
    if (extra != nullptr) one(*extra);
    out_ += '}';
  }
  out_ += ' ';
  out_ += value;
  out_ += '\n';
}

void MetricsWriter::Sample(std::string_view name, MetricLabels labels, uint64_t value) {
  line(name, labels, nullptr, std::to_string(value));
}

void MetricsWriter::Sample(std::string_view name, MetricLabels labels, double value) {
  line(name, labels, nullptr, MetricValue(value));
}

void MetricsWriter::histogram(std::string_view name, MetricLabels labels, std::span<const int64_t> boundsNs,
                              std::span<const uint64_t> counts, uint64_t sumNs) {
  std::string bucket = std::string(name) + "_bucket";
  uint64_t cumulative = 0;
  for (size_t i = 0; i < boundsNs.size(); ++i) {
    cumulative += counts[i];
    std::string le = MetricValue(static_cast<double>(boundsNs[i]) / 1e9);
    MetricLabel l{"le", le};
    line(bucket, labels, &l, std::to_string(cumulative));
  }
  for (size_t i = boundsNs.size(); i < counts.size(); ++i) cumulative += counts[i];
  MetricLabel inf{"le", "+Inf"};
  line(bucket, labels, &inf, std::to_string(cumulative));
  line(std::string(name) + "_sum", labels, nullptr, MetricValue(static_cast<double>(sumNs) / 1e9));
  line(std::string(name) + "_count", labels, nullptr, std::to_string(cumulative));
}

}  // namespace driver
