#include "internal/utils/tags_sort.h"

#include <algorithm>
#include <utility>

namespace utils {

void TagList::Swap(size_t i, size_t j) { std::swap(tags_[i], tags_[j]); }

void SortTags(std::vector<models::Tag>& tags) { std::stable_sort(tags.begin(), tags.end(), models::TagLess{}); }

}  // namespace utils
