// What the configuration check finds in one document, as data: the facts the
// report shows (each device's effective record and reads, each gateway's
// load) and the problems with the keys they concern. ReviewConfig runs the
// checks; ReportText prints the result.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "internal/models/models.h"
#include "internal/services/device/merge.h"

namespace cmd {

struct Problem {
  bool error = true;
  std::string key;  // JSON key path, or "" when the problem has no single key
  std::string text;
  std::string where;  // "table/device" or "gateway host:port"; "" for the document
  int more = 0;       // further devices with the same problem at the same key
};

// The problems in the order found; the same key and text twice counts once more.
class Findings {
 public:
  void Add(bool error, std::string key, std::string text, std::string where = {});
  void Error(std::string key, std::string text, std::string where = {}) {
    Add(true, std::move(key), std::move(text), std::move(where));
  }
  void Warning(std::string key, std::string text, std::string where = {}) {
    Add(false, std::move(key), std::move(text), std::move(where));
  }
  size_t Count(bool error) const;
  const std::vector<Problem>& List() const { return list_; }

 private:
  std::vector<Problem> list_;
  std::unordered_map<std::string, size_t> seen_;
};

// One block read of a poll.
struct ReadRow {
  int64_t area = 0;
  int64_t start = 0;
  int64_t quantity = 0;
  std::string dataType;
  std::string tags;  // the ids, space-separated
};

struct DeviceReview {
  std::string name;  // "table/device"
  models::Device eff;
  std::vector<int64_t> offsets;  // each effective tag's offset as written, before autoAddr lowers it
  size_t requests = 0;           // per poll
  std::vector<ReadRow> reads;    // the block reads; none when read register by register or not polled
};

struct GatewayReview {
  std::string address;
  size_t devices = 0;
  size_t requests = 0;             // per round
  double floorMs = 0;              // the sleeps of one round
  std::optional<double> shortest;  // the shortest interval of its polled devices
};

struct Review {
  // The document's own names and the built-in defaults; none when the daemon
  // refuses the document.
  struct Header {
    std::string id, name, driverType;
    size_t tables = 0;
    models::Settings defaults;
  };
  std::optional<Header> header;
  std::vector<DeviceReview> devices;
  std::vector<GatewayReview> gateways;
  Findings findings;
};

// Checks one document against the bootstrap driver.* keys.
Review ReviewConfig(std::string_view document, const services::BootstrapDriverKeys& keys);

// The report an operator reads: the document, each device, the gateways, the
// problems (errors first) and a closing line.
std::string ReportText(const Review& review);

}  // namespace cmd
