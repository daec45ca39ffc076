/*
 * Checks TypeToQua against every 32-bit and double name, and against names that fall back to 1.
 * The fallbacks include 64-bit, text and case or space variants, which shows the match is exact.
 * Also checks the Len, Less and Swap of TagList and OpList, and that SortOpByOffset sorts a copy.
 */
#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "internal/utils/ops_sort.h"
#include "internal/utils/tags_sort.h"
#include "internal/utils/type2qua.h"

namespace utils {
namespace {

TEST(TypeToQua, DefaultLengths) {
  struct Case {
    const char* type;
    int64_t want;
  };
  const Case cases[] = {
      {"FloatBE", 2},  {"FloatLE-", 2},  {"Int32BE", 2},   {"Int32LE-", 2}, {"UInt32BE-", 2}, {"UInt32LE", 2},
      {"DoubleBE", 4}, {"DoubleLE", 4},  {"DoubleBE-", 4}, {"DoubleLE-", 4}, {"Int64BE", 1},   {"UInt64LE", 1},
      {"String", 1},   {"String-", 1},   {"HEX", 1},       {"BCD", 1},       {"Int16BE", 1},   {"Boolean", 1},
      {"", 1},         {"floatbe", 1},   {"FloatBE ", 1},
  };
  for (const Case& c : cases) EXPECT_EQ(TypeToQua(c.type), c.want) << c.type;
}

// Lists the offsets of tags or ops so a whole order can be compared in one check.
std::vector<int64_t> Offsets(const auto& list) {
  std::vector<int64_t> out;
  for (const auto& x : list) out.push_back(x.Offset);
  return out;
}

TEST(TagList, OrdersByOffset) {
  std::vector<models::Tag> tags(4);
  int64_t offs[] = {7, -1, 3, 3};
  for (size_t i = 0; i < tags.size(); ++i) {
    tags[i].Offset = offs[i];
    tags[i].ID = std::to_string(i);
  }
  TagList list(tags);
  EXPECT_EQ(list.Len(), 4u);
  EXPECT_TRUE(list.Less(1, 0));
  // Equal offsets are not less in either direction.
  EXPECT_FALSE(list.Less(2, 3));
  EXPECT_FALSE(list.Less(0, 1));
  list.Swap(0, 1);
  EXPECT_EQ(tags[0].ID, "1");
  EXPECT_EQ(tags[1].ID, "0");
}

TEST(OpList, SortOpByOffsetReturnsSortedCopy) {
  std::vector<models::Op> ops(3);
  ops[0].Offset = 12;
  ops[1].Offset = 10;
  ops[2].Offset = 11;
  ops[1].Value = "ten";
  auto sorted = SortOpByOffset(ops);
  EXPECT_EQ(Offsets(sorted), (std::vector<int64_t>{10, 11, 12}));
  // An lvalue argument is copied, so the caller's list stays in its original order.
  EXPECT_EQ(Offsets(ops), (std::vector<int64_t>{12, 10, 11})) << "the input list is left as it was";
  // Each op's other fields move with it through the sort.
  EXPECT_EQ(*sorted[0].Value.Get<std::string>(), "ten");

  OpList list(ops);
  EXPECT_EQ(list.Len(), 3u);
  EXPECT_TRUE(list.Less(1, 0));
  list.Swap(0, 1);
  EXPECT_EQ(ops[0].Offset, 10);
}

}  // namespace
}  // namespace utils
