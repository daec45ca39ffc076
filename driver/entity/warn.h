// Warnings and their recovery, as drivers raise them and as they are published.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/value.h"
#include "driver/entity/tag.h"

namespace entity {

// A point in time with the zone offset it is written in.
struct ZonedTime {
  std::chrono::system_clock::time_point At;
  std::optional<int32_t> Offset;  // seconds east of UTC; absent: the process's local zone

  static ZonedTime Local(std::chrono::system_clock::time_point t) { return {t, std::nullopt}; }
  static ZonedTime UTC(std::chrono::system_clock::time_point t) { return {t, 0}; }
};

// RFC 3339 with whole seconds and the time's own offset, Z for a zero offset:
// 2024-03-05T14:07:09+08:00, 2024-03-05T06:07:09Z.
std::string FormatRfc3339Seconds(const ZonedTime& t);

using WarnProcessed = std::string;
using WarnStatus = std::string;

// A tag concerned by a warning, with its value. Published with the tag's keys
// at the same level as "value".
struct WarnTag {
  entity::Tag Tag;
  base::Value Value;
};

struct Warn {
  std::string ID;
  std::string TableId;      // may be empty: found from the device
  std::string TableDataId;  // device
  std::string Level;
  std::string Ruleid;
  std::vector<WarnTag> Fields;
  std::vector<std::string> WarningType;
  WarnProcessed Processed;
  std::optional<ZonedTime> Time;  // absent: now
  bool Alert = false;
  WarnStatus Status;
  bool Handle = false;
  std::string Desc;
};

// The published warning. "table" and "tableData" are the objects {"id"} and
// {"table":"","id","data":null}.
struct WarnSend {
  std::string ID;
  std::string TableID;
  std::string TableDataID;
  std::string Level;
  std::string Ruleid;
  std::vector<WarnTag> Fields;
  std::vector<std::string> WarningType;
  WarnProcessed Processed;
  std::string Time;
  bool Alert = false;
  WarnStatus Status;
  bool Handle = false;
  std::string Desc;
};

struct WarnRecoveryData {
  std::optional<ZonedTime> Time;  // "recoveryTime"; absent: now
  std::vector<WarnTag> Fields;    // "recoveryFields"
};

struct WarnRecovery {
  std::vector<std::string> ID;  // the warnings that recovered
  WarnRecoveryData Data;
};

struct WarnRecoveryDataSend {
  std::string Time;
  std::vector<WarnTag> Fields;
};

struct WarnRecoverySend {
  std::vector<std::string> ID;
  WarnRecoveryDataSend Data;
};

// The JSON forms, keys in declaration order. An empty list is written as null.
// A non-finite number (a value or a tag setting) cannot be encoded:
// "json: unsupported value: NaN" (or +Inf, -Inf).
base::Result<std::string> ToJson(const WarnSend& w);
base::Result<std::string> ToJson(const WarnRecoverySend& w);
base::Result<std::string> ToJson(const WarnTag& t);

}  // namespace entity
