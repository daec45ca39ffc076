/*
 * Builds both device-to-table maps from a configuration without holding the lock, then swaps them
 * in under the writer lock. Lookups take the reader lock and return copies.
 */
#include "driver/device_tables.h"

namespace driver {

void DeviceTables::Replace(const entity::Instance& inst) {
  std::unordered_map<std::string, std::string> last;
  std::unordered_map<std::string, std::set<std::string>> all;
  for (const auto& table : inst.Tables) {
    for (const auto& device : table.Devices) {
      all[device.ID].insert(table.ID);
      // A later table overwrites an earlier one, so a device listed twice maps to the last table.
      last[device.ID] = table.ID;
    }
  }
  base::WriterLock l(mu_);
  cacheConfig_.swap(last);
  cacheConfigNum_.swap(all);
}

std::optional<std::string> DeviceTables::TableOf(const std::string& deviceId) const {
  base::ReaderLock l(mu_);
  auto it = cacheConfig_.find(deviceId);
  if (it == cacheConfig_.end()) return std::nullopt;
  return it->second;
}

std::set<std::string> DeviceTables::TablesOf(const std::string& deviceId) const {
  base::ReaderLock l(mu_);
  auto it = cacheConfigNum_.find(deviceId);
  if (it == cacheConfigNum_.end()) return {};
  return it->second;
}

}  // namespace driver
