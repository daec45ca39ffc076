/*
 * Holds the device registry behind one mutex and stores each distinct tag list once. set hashes
 * the incoming list, looks under that hash in shared_tags_ for a live list that SameTags finds
 * equal, and otherwise stores the list as a new shared one. get rebuilds a full record from the
 * two halves of an entry.
 */
#include "internal/services/cache/registry.h"

#include <algorithm>
#include <functional>
#include <mutex>
#include <type_traits>
#include <variant>

#include <nlohmann/json.hpp>

#include "base/value.h"
#include "driver/entity/tag.h"

namespace services {

namespace {

// Values match only when they hold the same alternative; a JSON tree is compared by content, and
// an absent tree matches only another absent one.
bool SameValue(const base::Value& a, const base::Value& b) {
  if (a.index() != b.index()) return false;
  return std::visit(
      [&b](const auto& x) {
        using T = std::decay_t<decltype(x)>;
        const T& y = *std::get_if<T>(&b.variant());
        if constexpr (std::is_same_v<T, base::JsonTree>) {
          if (!x.tree || !y.tree) return x.tree == y.tree;
          return *x.tree == *y.tree;
        } else {
          return x == y;
        }
      },
      a.variant());
}

// Compares the base tag first, then each field the model adds on top of it.
bool SameTag(const models::Tag& a, const models::Tag& b) {
  return static_cast<const entity::Tag&>(a) == static_cast<const entity::Tag&>(b) && a.Single == b.Single &&
         a.Offset == b.Offset && a.Area == b.Area && a.DataType == b.DataType && a.Length == b.Length &&
         a.Index == b.Index && a.ValueBytes == b.ValueBytes && SameValue(a.Value, b.Value) &&
         SameValue(a.Params, b.Params);
}

bool SameTags(const std::vector<models::Tag>& a, const std::vector<models::Tag>& b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), SameTag);
}

// A cheap hash of what most often tells tag lists apart; equality decides.
size_t HashTags(const std::vector<models::Tag>& tags) {
  // Seeded with the length, so lists of different sizes start apart; every empty list hashes to 0
  // and, being equal, all share one list.
  size_t h = tags.size();
  auto mix = [&h](size_t v) { h ^= v + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2); };
  for (const models::Tag& t : tags) {
    mix(std::hash<std::string>{}(t.ID));
    mix(std::hash<std::string>{}(t.DataType));
    mix(static_cast<size_t>(t.Offset));
    mix(static_cast<size_t>(t.Area) << 8 ^ static_cast<size_t>(t.Length));
  }
  return h;
}

}  // namespace

models::Device DeviceEntry::Record() const {
  models::Device d = *device;
  d.Device.Tags = *tags;
  return d;
}

void cacheDevice::clear() {
  base::MutexLock l(lock_);
  devices_.clear();
  shared_tags_.clear();
}

void cacheDevice::replace(cacheDevice&& other) {
  // Both locks are taken together without deadlock; the swap hands the old devices and their tag
  // index to other.
  std::scoped_lock l(lock_, other.lock_);
  devices_.swap(other.devices_);
  shared_tags_.swap(other.shared_tags_);
}

void cacheDevice::set(const std::string& tableId, const std::string& deviceId, models::Device d) {
  // Hashed before taking the lock, which keeps the locked part short.
  const size_t hash = HashTags(d.Device.Tags);
  base::MutexLock l(lock_);
  std::shared_ptr<const std::vector<models::Tag>> tags;
  auto [from, to] = shared_tags_.equal_range(hash);
  for (auto it = from; it != to && !tags; ++it) {
    // Entries whose list no device holds any more have expired and are skipped; they stay in the
    // multimap until clear.
    auto held = it->second.lock();
    if (held && SameTags(*held, d.Device.Tags)) tags = std::move(held);
  }
  if (!tags) {
    tags = std::make_shared<const std::vector<models::Tag>>(std::move(d.Device.Tags));
    shared_tags_.emplace(hash, tags);
  }
  // When an existing list was reused, the record still holds its own copy of the tags; swapping
  // with an empty vector frees that storage too.
  std::vector<models::Tag>().swap(d.Device.Tags);  // release the buffer, not just the elements
  // Storing again under the same pair replaces the earlier entry.
  devices_[{tableId, deviceId}] = DeviceEntry{std::make_shared<const models::Device>(std::move(d)), tags};
}

std::optional<models::Device> cacheDevice::get(const std::string& tableId, const std::string& deviceId) const {
  base::MutexLock l(lock_);
  auto it = devices_.find({tableId, deviceId});
  if (it == devices_.end()) return std::nullopt;
  return it->second.Record();
}

// Copies entries, not records: callers share the const device and tag list with the registry.
std::vector<DeviceEntry> cacheDevice::getAll() const {
  base::MutexLock l(lock_);
  std::vector<DeviceEntry> out;
  out.reserve(devices_.size());
  for (const auto& [k, d] : devices_) out.push_back(d);
  return out;
}

size_t cacheDevice::size() const {
  base::MutexLock l(lock_);
  return devices_.size();
}

}  // namespace services
