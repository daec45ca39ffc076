/*
 * Turns the text of GET /metrics into a map from everything before each line's last space to the
 * number after it, then answers lookups over that map. Value reads one series, Family gathers the
 * series of one metric name, and Sum adds those whose label text holds given substrings. Labels
 * builds such label text.
 */
#include "tests/support/faults_metrics.h"

#include <cstdlib>
#include <sstream>

#include "tests/support/daemon.h"

namespace testsupport {

double MetricsScrape::Value(const std::string& key, double missing) const {
  auto it = samples.find(key);
  return it == samples.end() ? missing : it->second;
}

std::map<std::string, double> MetricsScrape::Family(const std::string& name) const {
  std::map<std::string, double> out;
  // lower_bound starts at the first key not less than name and the prefix test ends the scan; only
  // keys equal to name or followed by "{" are kept, so for "req" the series "req_total" is
  // skipped.
  for (auto it = samples.lower_bound(name); it != samples.end() && it->first.compare(0, name.size(), name) == 0; ++it) {
    const std::string rest = it->first.substr(name.size());
    if (rest.empty() || rest[0] == '{') out.emplace(rest, it->second);
  }
  return out;
}

double MetricsScrape::Sum(const std::string& name, std::initializer_list<std::string> labelParts) const {
  double sum = 0;
  for (const auto& [labels, v] : Family(name)) {
    bool all = true;
    // Plain substring tests; an empty labelParts sums the whole family.
    for (const auto& part : labelParts) all = all && labels.find(part) != std::string::npos;
    if (all) sum += v;
  }
  return sum;
}

MetricsScrape ScrapeMetrics(uint16_t port) {
  MetricsScrape s;
  auto [status, body] = HttpGet(port, "/metrics");
  if (status != 200 || body.empty()) return s;
  s.ok = true;
  std::istringstream in(body);
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') continue;
    auto space = line.rfind(' ');
    if (space == std::string::npos) continue;
    // A key seen twice keeps its last value; strtod yields 0 for text it cannot parse.
    s.samples[line.substr(0, space)] = std::strtod(line.c_str() + space + 1, nullptr);
  }
  return s;
}

std::string Labels(std::initializer_list<std::pair<std::string, std::string>> labels) {
  std::string out = "{";
  // A comma is added only once out holds more than "{": {{"host","a"},{"unit","s"}} gives
  // {host="a",unit="s"}, and no pairs give "{}".
  for (const auto& [k, v] : labels) out += (out.size() > 1 ? "," : "") + k + "=\"" + v + "\"";
  return out + "}";
}

}  // namespace testsupport
