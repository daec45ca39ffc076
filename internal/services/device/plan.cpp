#include "internal/services/device/plan.h"

#include <algorithm>
#include <limits>

namespace services {

namespace {

// Offsets and lengths come from the document unchecked: keep the address
// arithmetic saturating so nonsense values plan (and then fail to read) rather
// than overflow.
int64_t satAdd(int64_t a, int64_t b) {
  int64_t r;
  if (__builtin_add_overflow(a, b, &r)) return b > 0 ? std::numeric_limits<int64_t>::max() : std::numeric_limits<int64_t>::min();
  return r;
}
int64_t satSub(int64_t a, int64_t b) {
  int64_t r;
  if (__builtin_sub_overflow(a, b, &r)) return b < 0 ? std::numeric_limits<int64_t>::max() : std::numeric_limits<int64_t>::min();
  return r;
}

int64_t lastAddress(const models::Tag& t) { return satAdd(satAdd(t.Offset, t.Length), -1); }

bool sameGroup(const models::Tag& a, const models::Tag& b) { return a.Area == b.Area && a.DataType == b.DataType; }

// Group, then offset; ties by list position so that a plan does not change from
// one poll to the next.
bool planLess(const models::Tag* a, const models::Tag* b) {
  if (a->Area != b->Area) return a->Area < b->Area;
  if (int c = a->DataType.compare(b->DataType); c != 0) return c < 0;
  if (a->Offset != b->Offset) return a->Offset < b->Offset;
  return a < b;
}

}  // namespace

int64_t maxReadQuantity(int64_t area) {
  switch (area) {
    case 1:
    case 2:
      return kMaxReadBits;
    case 3:
    case 4:
      return kMaxReadRegisters;
    default:
      return 0;
  }
}

void tagsTrim(const models::Device& device, ReadPlan& plan) { tagsTrim(std::span<const models::Tag>(device.Device.Tags), plan); }

void tagsTrim(std::span<const models::Tag> tags, ReadPlan& plan) {
  plan.blocks_.clear();
  plan.tags_.clear();
  plan.keys_.clear();
  plan.groups_.clear();

  // Number the groups first so that the sort compares integers only. A device
  // has a handful of groups; past kMaxFastGroups the text comparison is cheaper
  // than the linear lookup.
  constexpr size_t kMaxFastGroups = 32;
  bool fast = tags.size() <= std::numeric_limits<uint32_t>::max();
  uint32_t last = 0;
  plan.keys_.reserve(tags.size());
  for (uint32_t i = 0; fast && i < tags.size(); ++i) {
    const models::Tag& t = tags[i];
    if (plan.groups_.empty() || !sameGroup(*plan.groups_[last], t)) {
      auto it = std::find_if(plan.groups_.begin(), plan.groups_.end(),
                             [&t](const models::Tag* g) { return sameGroup(*g, t); });
      if (it == plan.groups_.end()) {
        if (plan.groups_.size() == kMaxFastGroups) {
          fast = false;
          break;
        }
        it = plan.groups_.insert(plan.groups_.end(), &t);
      }
      last = static_cast<uint32_t>(it - plan.groups_.begin());
    }
    plan.keys_.push_back({last, i, t.Offset});
  }

  // Sized once before any block is cut: the blocks' spans look into this buffer.
  plan.tags_.reserve(tags.size());
  if (fast) {
    std::sort(plan.keys_.begin(), plan.keys_.end(), [](const ReadPlan::SortKey& a, const ReadPlan::SortKey& b) {
      if (a.group != b.group) return a.group < b.group;
      if (a.offset != b.offset) return a.offset < b.offset;
      return a.pos < b.pos;
    });
    for (const ReadPlan::SortKey& k : plan.keys_) plan.tags_.push_back(&tags[k.pos]);
  } else {
    for (const models::Tag& t : tags) plan.tags_.push_back(&t);
    std::sort(plan.tags_.begin(), plan.tags_.end(), planLess);
  }

  const size_t n = plan.tags_.size();
  size_t i = 0;
  while (i < n) {
    const models::Tag& first = *plan.tags_[i];
    const int64_t start = first.Offset;
    const int64_t anchor = lastAddress(first);
    const int64_t cap = maxReadQuantity(first.Area);
    int64_t end = anchor;
    size_t j = i + 1;
    for (; j < n && sameGroup(*plan.tags_[j], first); ++j) {
      const int64_t e = lastAddress(*plan.tags_[j]);
      const int64_t ext = satSub(e, end);
      if (ext <= 0) continue;  // inside what the block already covers
      if (ext > kGapLimit || satSub(e, anchor) > kSpanLimit) break;
      if (cap > 0 && satSub(e, start) >= cap) break;  // the request would ask for too much
      end = e;
    }
    plan.blocks_.push_back(ReadBlock{
        .Area = first.Area,
        .DataType = first.DataType,
        .Start = start,
        .Quantity = satAdd(satSub(end, start), 1),
        .Tags = std::span<const models::Tag* const>(plan.tags_.data() + i, j - i),
    });
    i = j;
  }
}

ReadPlan tagsTrim(const models::Device& device) {
  ReadPlan plan;
  tagsTrim(device, plan);
  return plan;
}

}  // namespace services
