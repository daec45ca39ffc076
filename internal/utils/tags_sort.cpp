/*
 * Swaps two tags in place, in the vector the TagList refers to.
 */
#include "internal/utils/tags_sort.h"

#include <utility>

namespace utils {

void TagList::Swap(size_t i, size_t j) { std::swap(tags_[i], tags_[j]); }

}  // namespace utils
