// OpList: command ops ordered by offset, ascending; equal offsets in no defined order.
#pragma once

#include <cstddef>
#include <vector>

#include "internal/models/models.h"

namespace utils {

// A view over an op list with the Len/Less/Swap trio of a general-purpose sort.
class OpList {
 public:
  explicit OpList(std::vector<models::Op>& ops) : ops_(ops) {}
  size_t Len() const { return ops_.size(); }
  bool Less(size_t i, size_t j) const { return ops_[i].Offset < ops_[j].Offset; }
  void Swap(size_t i, size_t j);

 private:
  std::vector<models::Op>& ops_;
};

struct OpLess {
  bool operator()(const models::Op& a, const models::Op& b) const { return a.Offset < b.Offset; }
};

// The same ops as a new list in OpList order. Taken by value: pass an rvalue to
// sort without copying.
std::vector<models::Op> SortOpByOffset(std::vector<models::Op> ops);

}  // namespace utils
