// TagList: tags ordered by offset, ascending; equal offsets in no defined order.
#pragma once

#include <cstddef>
#include <vector>

#include "internal/models/models.h"

namespace utils {

// A view over a tag list with the Len/Less/Swap trio of a general-purpose sort.
class TagList {
 public:
  explicit TagList(std::vector<models::Tag>& tags) : tags_(tags) {}
  size_t Len() const { return tags_.size(); }
  bool Less(size_t i, size_t j) const { return tags_[i].Offset < tags_[j].Offset; }
  void Swap(size_t i, size_t j);

 private:
  std::vector<models::Tag>& tags_;
};

}  // namespace utils
