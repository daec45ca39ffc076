// The device registry: effective device records by (table, device), filled by
// a configuration's start and read by polls, commands and diagnostics from any
// thread under its lock.
#pragma once

#include <cstddef>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/thread_annotations.h"
#include "internal/models/models.h"

namespace services {

// One registered device: its effective record without tags, and its tag list,
// which devices with the same effective tags share (thousands of devices of one
// table would otherwise hold thousands of copies of the same list).
struct DeviceEntry {
  std::shared_ptr<const models::Device> device;  // Device.Tags left empty
  std::shared_ptr<const std::vector<models::Tag>> tags;
  // The whole record, tags included: a copy the caller may change.
  models::Device Record() const;
};

// Effective device records by (table, device). Thread-safe; hands out copies.
class cacheDevice {
 public:
  void clear();
  // Takes `other`'s devices in place of its own, in one step: a lookup sees
  // either the old set or the new one, never an empty registry in between.
  // Both locks are taken at once (std::scoped_lock), which the analysis cannot follow.
  void replace(cacheDevice&& other) NO_THREAD_SAFETY_ANALYSIS;
  // Stores `d`, sharing its tag list with an equal one stored before.
  void set(const std::string& tableId, const std::string& deviceId, models::Device d);
  std::optional<models::Device> get(const std::string& tableId, const std::string& deviceId) const;
  std::vector<DeviceEntry> getAll() const;
  size_t size() const;

 private:
  mutable base::Mutex lock_;
  // Keyed on the pair: joined texts collide ("a_b" + "c" and "a" + "b_c").
  std::map<std::pair<std::string, std::string>, DeviceEntry> devices_ GUARDED_BY(lock_);
  // Tag lists by a hash of their fields; a list is shared only with one equal
  // to it field by field. Emptied by clear.
  std::multimap<size_t, std::weak_ptr<const std::vector<models::Tag>>> shared_tags_ GUARDED_BY(lock_);
};

inline std::unique_ptr<cacheDevice> newCacheDevice() { return std::make_unique<cacheDevice>(); }

}  // namespace services
