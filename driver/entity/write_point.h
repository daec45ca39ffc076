// The published data-point message of one device and poll.
#pragma once

#include <cstdint>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include "base/error.h"

namespace entity {

// A published field value: every number as a double, texts unchanged.
using PointValue = std::variant<double, std::string>;

struct WritePointField {
  std::string Key;
  PointValue Value;
};

// The message as a view of the data it is made from: WritePoints encodes one
// per device and poll, so nothing is copied to build it.
struct WritePoint {
  std::string_view ID;
  std::string_view CID;
  std::string_view Source = "device";
  // Written under "fields" in ascending byte order of the keys; of fields with
  // the same key the last one counts.
  std::span<const WritePointField> Fields;
  int64_t UnixTime = 0;  // milliseconds since the epoch
  const std::map<std::string, std::string>* FieldTypes = nullptr;  // null: written as null
};

// Appends {"id","cid","source","fields","time","fieldTypes"}. A non-finite
// number cannot be encoded: "json: unsupported value: NaN" (or +Inf, -Inf),
// and `out` is left as it was.
base::Result<void> AppendJson(std::string& out, const WritePoint& w);

}  // namespace entity
