// Which table lists a device: filled from every start configuration, read by
// point publishing to resolve a point that names no table.
#pragma once

#include <optional>
#include <set>
#include <string>
#include <unordered_map>

#include "base/thread_annotations.h"
#include "driver/entity/instance.h"

namespace driver {

// Which tables list a device, as the last start configuration says. The
// platform link fills and serves it; point and warning publishing read it for
// points that name no table.
class TableLookup {
 public:
  virtual ~TableLookup() = default;
  // The last table of the configuration that lists the device (cacheConfig).
  virtual std::optional<std::string> TableOf(const std::string& deviceId) const = 0;
  // Every table that lists it (cacheConfigNum); empty when none.
  virtual std::set<std::string> TablesOf(const std::string& deviceId) const = 0;
};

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
  mutable base::SharedMutex mu_;
  std::unordered_map<std::string, std::string> cacheConfig_ GUARDED_BY(mu_);
  std::unordered_map<std::string, std::set<std::string>> cacheConfigNum_ GUARDED_BY(mu_);
};

}  // namespace driver
