/*
 * Swaps ops for OpList, and sorts with a stable sort so that equal offsets keep their input order.
 */
#include "internal/utils/ops_sort.h"

#include <algorithm>
#include <utility>

namespace utils {

void OpList::Swap(size_t i, size_t j) { std::swap(ops_[i], ops_[j]); }

std::vector<models::Op> SortOpByOffset(std::vector<models::Op> ops) {
  std::stable_sort(ops.begin(), ops.end(), OpLess{});
  return ops;
}

}  // namespace utils
