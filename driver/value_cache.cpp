/*
 * Stores doubles by key across 64 mutex-guarded shards chosen by the key's hash, so keys in
 * different shards never contend for a lock; Put overwrites any earlier value.
 */
#include "driver/value_cache.h"

#include <functional>

namespace driver {

ValueCache::Shard& ValueCache::shard(const std::string& key) const {
  return shards_[std::hash<std::string>{}(key) % kShards];
}

std::optional<double> ValueCache::Get(const std::string& key) const {
  Shard& s = shard(key);
  base::MutexLock lk(s.mu);
  auto it = s.values.find(key);
  if (it == s.values.end()) return std::nullopt;
  return it->second;
}

void ValueCache::Put(const std::string& key, double v) {
  Shard& s = shard(key);
  base::MutexLock lk(s.mu);
  s.values.insert_or_assign(key, v);
}

}  // namespace driver
