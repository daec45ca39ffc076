// Which table lists a device: filled from every start configuration, read by
// point publishing to resolve a point that names no table.
#pragma once

#include <optional>
#include <set>
#include <shared_mutex>
#include <string>
#include <unordered_map>

#include "driver/app.h"
#include "driver/entity/instance.h"

namespace driver {

class DeviceTables final : public TableLookup {
 public:
  // Replaces both maps with the configuration's tables and devices. Readers see
  // either the old or the new contents, never a half-filled map.
  void Replace(const entity::Instance& inst);

  // The last table, in configuration order, that lists the device (cacheConfig).
  std::optional<std::string> TableOf(const std::string& deviceId) const override;
  // Every table that lists the device (cacheConfigNum); empty when none.
  std::set<std::string> TablesOf(const std::string& deviceId) const override;

 private:
  mutable std::shared_mutex mu_;
  std::unordered_map<std::string, std::string> cacheConfig_;
  std::unordered_map<std::string, std::set<std::string>> cacheConfigNum_;
};

}  // namespace driver
