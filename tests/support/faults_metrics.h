// The daemon's /metrics text read into a map, for tests and the soak that
// compute figures from its counters.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <map>
#include <string>
#include <utility>

namespace testsupport {

struct MetricsScrape {
  bool ok = false;                        // HTTP 200 and a body
  std::map<std::string, double> samples;  // "name{labels}" (exactly as written) -> value

  // The sample's value, or `missing` when the series is absent.
  double Value(const std::string& key, double missing = 0) const;
  // The sum of every series of the family `name` whose labels contain all of
  // `labelParts` (each a text like host="127.0.0.1:5020").
  double Sum(const std::string& name, std::initializer_list<std::string> labelParts = {}) const;
  // Every series of the family, with its labels text ("" without labels).
  std::map<std::string, double> Family(const std::string& name) const;
};

// GET /metrics on the loopback diagnostics port.
MetricsScrape ScrapeMetrics(uint16_t port);

// The label text `{k1="v1",k2="v2"}` in the order given.
std::string Labels(std::initializer_list<std::pair<std::string, std::string>> labels);

}  // namespace testsupport
