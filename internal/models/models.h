// The driver configuration document: instance, tables, devices, and at every
// level a DeviceConfig of tags, commands and settings.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/error.h"
#include "base/value.h"
#include "driver/entity/tag.h"

namespace models {

// The longest poll period a configuration may ask for: a year, in seconds.
inline constexpr double kMaxIntervalSeconds = 365.0 * 24 * 3600;

// Connection and timing settings; every key optional. Absent and zero values
// take the next level's value in the merge.
struct Settings {
  std::optional<std::string> Ip;
  std::optional<int64_t> Port;
  std::optional<int64_t> Unit;
  std::optional<double> Interval;  // seconds, fractions allowed
  std::optional<int64_t> Timeout;  // seconds
  std::optional<int64_t> Sleep;    // milliseconds
  std::optional<int64_t> Idle;     // seconds
  std::optional<int64_t> Delay;    // milliseconds
  std::optional<bool> AutoAddr;
  base::Value Value;  // absent when not given
  std::optional<bool> OverWrite;
  bool SingleRegisterRead = false;
};

struct Tag : entity::Tag {  // the six entity.Tag keys stand at the top level
  bool Single = false;
  base::Value Value;
  base::Value Params;  // the value to write, in a tag write request
  int64_t Offset = 0;
  int64_t Area = 0;
  std::string DataType;
  int64_t Length = 0;
  std::optional<int64_t> Index;
  base::Bytes ValueBytes;  // computed for writes; never read from or written to JSON
};

struct Op {
  std::optional<int64_t> Index;
  int64_t Offset = 0;
  std::string Area;  // "coil" or "register"
  std::string DataType;
  bool Single = false;
  std::string Param;
  base::Value Value;       // JSON key "Value" (any letter case)
  int64_t Length = 0;      // computed
  base::Bytes ValueBytes;  // computed
};

struct Command {
  std::string ID;
  std::string Name;
  std::vector<Op> Ops;
  std::map<std::string, base::Value> Params;
};

struct DeviceConfig {
  std::vector<Tag> Tags;
  std::vector<Command> Commands;
  models::Settings Settings;
};

struct Device {
  std::string ID;
  std::string Table;
  models::DeviceConfig Device;
};

struct Table {
  std::string ID;
  std::string Project;
  models::DeviceConfig Device;
  std::vector<models::Device> Devices;
};

struct Config {
  std::string ID;
  std::string Name;
  std::string DriverType;
  models::DeviceConfig Device;
  std::vector<Table> Tables;
};

// JSON reading of each record with the house rules; `path` names the record in
// error texts (e.g. "tables[0].devices[1].device.settings").
base::Result<void> FromJson(const nlohmann::json& j, const std::string& path, Settings& out);
base::Result<void> FromJson(const nlohmann::json& j, const std::string& path, Tag& out);
base::Result<void> FromJson(const nlohmann::json& j, const std::string& path, Op& out);
base::Result<void> FromJson(const nlohmann::json& j, const std::string& path, Command& out);
base::Result<void> FromJson(const nlohmann::json& j, const std::string& path, DeviceConfig& out);
base::Result<void> FromJson(const nlohmann::json& j, const std::string& path, Device& out);
base::Result<void> FromJson(const nlohmann::json& j, const std::string& path, Table& out);
base::Result<void> FromJson(const nlohmann::json& j, const std::string& path, Config& out);

// Parses a configuration document. A value of the wrong JSON type anywhere fails
// the whole document with an error naming the key.
base::Result<Config> ParseConfig(std::string_view bytes);
// The bodies of a command request and of a tag write request.
base::Result<Command> ParseCommand(std::string_view bytes);
base::Result<Tag> ParseTag(std::string_view bytes);

// TagList order: by Offset ascending (equal offsets in no defined order).
struct TagLess {
  bool operator()(const Tag& a, const Tag& b) const { return a.Offset < b.Offset; }
};

}  // namespace models
