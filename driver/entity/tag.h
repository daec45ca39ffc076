// The tag definition shared by all drivers, with its conversion settings.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/error.h"

namespace entity {

using RangeMethod = std::string;    // "valid", "invalid"
using Active = std::string;         // "fixed", "latest", "discard", "boundary"
using InvalidAction = std::string;  // "save"
using ConditionMode = std::string;  // "number", "delta", "rate"
using Condition = std::string;      // "range", "greater", "less"

struct TagValue {
  std::optional<double> MinValue;
  std::optional<double> MaxValue;
  std::optional<double> MinRaw;
  std::optional<double> MaxRaw;
  bool operator==(const TagValue&) const = default;
};

struct RangeCondition {
  entity::ConditionMode Mode;
  entity::Condition Condition;
  std::optional<double> MinValue;
  std::optional<double> MaxValue;
  std::optional<double> Value;
  bool DefaultCondition = false;
  std::string InvalidType;
  bool operator==(const RangeCondition&) const = default;
};

struct Range {
  entity::RangeMethod Method;
  std::optional<double> MinValue;
  std::optional<double> MaxValue;
  std::vector<RangeCondition> Conditions;
  entity::Active Active;
  std::optional<double> FixedValue;
  entity::InvalidAction InvalidAction;
  bool operator==(const Range&) const = default;
};

struct Tag {
  std::string ID;
  std::string Name;
  std::optional<entity::TagValue> TagValue;
  std::optional<int32_t> Fixed;
  std::optional<double> Mod;
  std::optional<entity::Range> Range;
  bool operator==(const Tag&) const = default;
};

// JSON reading with the house rules (keys "id", "name", "tagValue", ...).
base::Result<void> FromJson(const nlohmann::json& j, const std::string& path, TagValue& out);
base::Result<void> FromJson(const nlohmann::json& j, const std::string& path, RangeCondition& out);
base::Result<void> FromJson(const nlohmann::json& j, const std::string& path, Range& out);
base::Result<void> FromJson(const nlohmann::json& j, const std::string& path, Tag& out);
// Reads the six entity.Tag keys from an object that may hold more keys (models::Tag embeds it).
base::Result<void> ReadTagFields(const nlohmann::json& j, const std::string& path, Tag& out);

// The detailed text form (%+v) with member names and values.
std::string Describe(const Tag& t);
// Describe appended to s.
void AppendDescription(std::string& s, const Tag& t);

}  // namespace entity
