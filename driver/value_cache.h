// The previous value of every published tag, for the range rules that compare
// against it. Keys name table, device and tag, so devices never share an
// entry. Sharded: every device poll reads and writes it, from many threads.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <unordered_map>

#include "base/thread_annotations.h"

namespace driver {

class ValueCache {
 public:
  std::optional<double> Get(const std::string& key) const;
  void Put(const std::string& key, double v);

 private:
  static constexpr size_t kShards = 64;
  struct alignas(64) Shard {
    mutable base::Mutex mu;
    std::unordered_map<std::string, double> values GUARDED_BY(mu);
  };
  Shard& shard(const std::string& key) const;
  mutable std::array<Shard, kShards> shards_;
};

}  // namespace driver
