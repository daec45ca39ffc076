// `probe config`: a driver configuration checked on the wire. Every device's
// planned block reads are made as the daemon makes them, its tags are read
// again one register or coil at a time, and the two are compared; every
// difference, refused block and tag address that answers with an exception is
// reported with the setting that would fix it.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cmd/modbus_rtutcp/probe_line.h"
#include "internal/models/models.h"
#include "internal/services/device/merge.h"

namespace probe {

struct BlockProbe {
  int64_t area = 0;
  int64_t start = 0;
  int64_t quantity = 0;
  std::string dataType;
  std::vector<std::string> tags;  // ids
  Reply reply;
  std::string decodeError;  // the block's answer does not decode as the daemon decodes it
};

struct TagProbe {
  enum class State {
    Agrees,       // the block and the single reads give the same bytes
    Differs,      // they do not, twice over
    Changing,     // the single reads themselves changed: not comparable
    BlockRefused, // the single reads answer, the tag's block did not
    Exception,    // a single read answered with an exception
    NoAnswer,     // a single read got no answer
    Failed,       // a single read failed otherwise, or the tag cannot be read
    DecodeError,  // the bytes do not decode as the tag's data type
    NotRead,      // the probe stopped before it
  };
  models::Tag tag;  // as the daemon reads it (automatic addresses lowered)
  State state = State::NotRead;
  std::optional<std::vector<uint8_t>> blockBytes;   // the tag's bytes cut out of its block's answer
  std::optional<std::vector<uint8_t>> singleBytes;  // the same bytes from single reads
  std::string blockValue, singleValue;              // decoded, or what went wrong
  std::string decodeError;                          // for DecodeError
  int64_t failedAddress = -1;                       // the single read that failed
  Reply failure;
};

struct Finding {
  bool problem = true;  // false: a note, which leaves the exit status at 0
  std::string what;
  std::string suggestion;  // empty: none
};

struct DeviceProbe {
  std::string table, id;
  std::string path;  // "tables[0].devices[1]"
  std::string address;
  uint8_t unit = 0;
  bool singleRegisterRead = false;
  bool probed = false;  // false: the probe stopped before this device
  std::vector<BlockProbe> blocks;
  std::vector<TagProbe> tags;
  std::vector<Finding> findings;

  bool agrees() const;
};

struct GatewayLine {
  std::string address;
  std::chrono::milliseconds timeout{0}, sleep{0}, delay{0};
  std::string settingsFrom;  // the device whose settings the connection uses
};

struct ConfigReport {
  std::string configId;
  std::string error;  // the document was not applied: nothing was probed
  std::vector<GatewayLine> gateways;
  std::vector<DeviceProbe> devices;
  bool interrupted = false;
  uint64_t requests = 0;
  std::chrono::nanoseconds elapsed{0};

  bool agrees() const;
};

// Probes every device of the document (`keys`: the bootstrap driver.* keys),
// gateway by gateway, each over one connection with the settings of its first
// device, as the daemon's connection would have them.
ConfigReport ProbeConfig(std::string_view document, const services::BootstrapDriverKeys& keys,
                         Stopper* stopper = nullptr, const std::function<void(const std::string&)>& progress = {});

std::string ConfigText(const ConfigReport& r);
std::string ConfigJson(const ConfigReport& r);

}  // namespace probe
