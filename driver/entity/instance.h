// The framework's view of a start configuration: only the keys it acts on
// before the driver parses the whole document.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/error.h"

namespace entity {

struct InstanceDevice {
  std::string ID;
};

struct InstanceTable {
  std::string ID;
  std::vector<InstanceDevice> Devices;
};

struct Instance {
  std::string ID;
  std::optional<bool> Debug;  // absent leaves the log level as it is
  std::string GroupID;
  std::vector<InstanceTable> Tables;
};

base::Result<void> FromJson(const nlohmann::json& j, const std::string& path, InstanceDevice& out);
base::Result<void> FromJson(const nlohmann::json& j, const std::string& path, InstanceTable& out);
base::Result<void> FromJson(const nlohmann::json& j, const std::string& path, Instance& out);

// Decodes a whole configuration document.
base::Result<Instance> DecodeInstance(std::string_view config);

}  // namespace entity
