/*
 * Tests for tagsTrim: each test builds a device record from short tag rows, plans it, and turns
 * the plan into Want values (area, type, start, quantity, tag ids) for comparison as a sorted set.
 * The table cases cover joining by gap (kGapLimit 10), by span from the anchor (kSpanLimit 100),
 * the read caps per area (125 registers, 2000 bits), and separation by area and data type. The
 * other tests cover more than 32 groups, which leaves the numbered-group sort, tag pointers that
 * stay inside the device record after a move, plan reuse, and extreme offsets and lengths.
 */
#include "internal/services/device/plan.h"

#include <algorithm>
#include <climits>
#include <string>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

namespace services {
namespace {

// One tag row. MakeDevice copies each field into a models::Tag, so a Case can state its tags in
// one line.
struct T {
  std::string id;
  std::string type;
  int64_t area;
  int64_t offset;
  int64_t length;
};

// What a block puts on the wire and which tags it decodes.
struct Want {
  int64_t area;
  std::string type;
  int64_t start;
  int64_t quantity;
  std::vector<std::string> ids;  // in the block's order
  // The defaulted comparison orders by area, type, start, quantity, then ids in member order. The
  // test sorts its expected list with it and Describe sorts its output the same way, so the two
  // lists line up.
  auto operator<=>(const Want&) const = default;
};

// Lets gtest print a Want on failure. Type and area run together, e.g. "{Int16BE3 start=0 qty=3 [a
// b c ]}".
std::ostream& operator<<(std::ostream& os, const Want& w) {
  os << "{" << w.type << w.area << " start=" << w.start << " qty=" << w.quantity << " [";
  for (const auto& id : w.ids) os << id << " ";
  return os << "]}";
}

// Tags keep the row order given. The plan's tag pointers refer into d.Device.Tags, so the returned
// device must outlive any plan made from it.
models::Device MakeDevice(const std::vector<T>& tags) {
  models::Device d;
  for (const T& t : tags) {
    models::Tag tag;
    tag.ID = t.id;
    tag.DataType = t.type;
    tag.Area = t.area;
    tag.Offset = t.offset;
    tag.Length = t.length;
    d.Device.Tags.push_back(tag);
  }
  return d;
}

// Groups are planned in no defined order: compare the blocks as a set.
std::vector<Want> Describe(const ReadPlan& plan) {
  std::vector<Want> out;
  for (const ReadBlock& b : plan) {
    // Quantity is copied as planned, e.g. 11 for tags at offsets 0 and 10, which is end 10 minus
    // start 0 plus 1.
    Want w{b.Area, std::string(b.DataType), b.Start, b.Quantity, {}};
    for (const models::Tag* t : b.Tags) w.ids.push_back(t->ID);
    out.push_back(w);
  }
  std::sort(out.begin(), out.end());
  return out;
}

// Tags "o<offset>" of one type at the given offsets, length 1.
std::vector<T> Spaced(const char* type, int64_t area, std::vector<int64_t> offsets) {
  std::vector<T> out;
  // Offset 13 gives id "o13". Repeated offsets give repeated ids, which Want still tells apart by
  // order.
  for (int64_t o : offsets) out.push_back({"o" + std::to_string(o), type, area, o, 1});
  return out;
}

struct Case {
  const char* name;
  std::vector<T> tags;
  std::vector<Want> want;
};

std::vector<std::string> Ids(std::initializer_list<int64_t> offsets) {
  std::vector<std::string> out;
  for (int64_t o : offsets) out.push_back("o" + std::to_string(o));
  return out;
}

// Worked limits. With "gap of 10 joins", b's last address 10 lies 10 past the end 0, which is not
// more than kGapLimit, so one block of 11 registers. With "125 registers at most", t reaches 125 -
// 0 = 125, and that is at least the cap, so it splits. With "exactly 125", t reaches 124 and
// joins.
TEST(TagsTrim, Blocks) {
  const Case cases[] = {
      {"adjacent registers",
       {{"a", "Int16BE", 3, 0, 1}, {"b", "Int16BE", 3, 1, 1}, {"c", "Int16BE", 3, 2, 1}},
       {{3, "Int16BE", 0, 3, {"a", "b", "c"}}}},
      {"gap of 10 joins", {{"a", "Int16BE", 3, 0, 1}, {"b", "Int16BE", 3, 10, 1}}, {{3, "Int16BE", 0, 11, {"a", "b"}}}},
      {"gap of 11 splits",
       {{"a", "Int16BE", 3, 0, 1}, {"b", "Int16BE", 3, 11, 1}},
       {{3, "Int16BE", 0, 1, {"a"}}, {3, "Int16BE", 11, 1, {"b"}}}},
      {"gap measured from the end of a wide tag",
       {{"a", "FloatBE", 3, 0, 2}, {"b", "FloatBE", 3, 10, 2}},
       {{3, "FloatBE", 0, 12, {"a", "b"}}}},
      {"span from the anchor of a wide first tag",
       {{"s0", "String", 3, 0, 4},
        {"s13", "String", 3, 13, 1},
        {"s23", "String", 3, 23, 1},
        {"s33", "String", 3, 33, 1},
        {"s43", "String", 3, 43, 1},
        {"s53", "String", 3, 53, 1},
        {"s63", "String", 3, 63, 1},
        {"s73", "String", 3, 73, 1},
        {"s83", "String", 3, 83, 1},
        {"s93", "String", 3, 93, 1},
        {"s103", "String", 3, 103, 1}},
       {{3, "String", 0, 104, {"s0", "s13", "s23", "s33", "s43", "s53", "s63", "s73", "s83", "s93", "s103"}}}},
      {"different data types never share a request",
       {{"a", "Int16BE", 3, 0, 1}, {"b", "UInt16BE", 3, 1, 1}},
       {{3, "Int16BE", 0, 1, {"a"}}, {3, "UInt16BE", 1, 1, {"b"}}}},
      {"different areas never share a request",
       {{"a", "Int16BE", 3, 0, 1}, {"b", "Int16BE", 4, 1, 1}},
       {{3, "Int16BE", 0, 1, {"a"}}, {4, "Int16BE", 1, 1, {"b"}}}},
      {"tag inside a wide tag",
       {{"a", "String", 3, 0, 10}, {"b", "String", 3, 2, 1}},
       {{3, "String", 0, 10, {"a", "b"}}}},
      {"a later tag reaching further sets the end",
       {{"a", "HEX", 4, 0, 1}, {"b", "HEX", 4, 1, 5}, {"c", "HEX", 4, 2, 1}},
       {{4, "HEX", 0, 6, {"a", "b", "c"}}}},
      {"same offset: both join",
       {{"x", "Int16BE", 3, 5, 1}, {"y", "Int16BE", 3, 5, 1}},
       {{3, "Int16BE", 5, 1, {"x", "y"}}}},
      {"bit tags on one register each join",
       {{"b0", "UInt16BE", 3, 7, 1}, {"b1", "UInt16BE", 3, 7, 1}, {"b2", "UInt16BE", 3, 7, 1}},
       {{3, "UInt16BE", 7, 1, {"b0", "b1", "b2"}}}},
      {"single tag", {{"only", "DoubleBE", 3, 40, 4}}, {{3, "DoubleBE", 40, 4, {"only"}}}},
      {"unsorted input comes out in offset order",
       {{"c", "Int16BE", 3, 9, 1}, {"a", "Int16BE", 3, 2, 1}, {"b", "Int16BE", 3, 4, 1}},
       {{3, "Int16BE", 2, 8, {"a", "b", "c"}}}},
      {"unknown area still planned", {{"a", "Int16BE", 9, 0, 1}, {"b", "Int16BE", 9, 3, 1}}, {{9, "Int16BE", 0, 4, {"a", "b"}}}},
      // The read-size caps of the protocol.
      {"125 registers at most: one more starts a block",
       {{"s", "String", 3, 0, 120}, {"t", "String", 3, 125, 1}},
       {{3, "String", 0, 120, {"s"}}, {3, "String", 125, 1, {"t"}}}},
      {"exactly 125 registers",
       {{"s", "String", 3, 0, 120}, {"t", "String", 3, 124, 1}},
       {{3, "String", 0, 125, {"s", "t"}}}},
      {"input registers capped alike",
       {{"s", "BCD", 4, 10, 116}, {"t", "BCD", 4, 134, 1}},
       {{4, "BCD", 10, 125, {"s", "t"}}}},
      {"input registers: 126 splits",
       {{"s", "BCD", 4, 10, 116}, {"t", "BCD", 4, 135, 1}},
       {{4, "BCD", 10, 116, {"s"}}, {4, "BCD", 135, 1, {"t"}}}},
      {"2000 coils at most",
       {{"c", "Boolean", 1, 0, 1995}, {"d", "Boolean", 1, 1999, 1}, {"e", "Boolean", 1, 2000, 1}},
       {{1, "Boolean", 0, 2000, {"c", "d"}}, {1, "Boolean", 2000, 1, {"e"}}}},
      {"2000 discrete inputs at most",
       {{"c", "Boolean", 2, 0, 1995}, {"e", "Boolean", 2, 2000, 1}},
       {{2, "Boolean", 0, 1995, {"c"}}, {2, "Boolean", 2000, 1, {"e"}}}},
      {"a tag that alone exceeds the cap keeps its own block",
       {{"big", "String", 3, 0, 130}, {"in", "String", 3, 5, 1}, {"next", "String", 3, 131, 1}},
       {{3, "String", 0, 130, {"big", "in"}}, {3, "String", 131, 1, {"next"}}}},
  };
  // Expected blocks are sorted here because Describe returns its blocks sorted.
  for (const Case& c : cases) {
    models::Device d = MakeDevice(c.tags);
    std::vector<Want> want = c.want;
    std::sort(want.begin(), want.end());
    ReadPlan plan = tagsTrim(d);
    EXPECT_EQ(Describe(plan), want) << c.name;
  }
}

// The anchor is o0's last address, 0. o100 lies exactly 100 past it and joins. o101 lies only 1
// past the block's end but 101 past the anchor, so the span limit alone splits it.
TEST(TagsTrim, SpanLimitOfOneHundred) {
  auto tags = Spaced("Int16BE", 3, {0, 10, 20, 30, 40, 50, 60, 70, 80, 90, 100, 101});
  models::Device d = MakeDevice(tags);
  auto plan = tagsTrim(d);
  EXPECT_EQ(Describe(plan), (std::vector<Want>{{3, "Int16BE", 0, 101, Ids({0, 10, 20, 30, 40, 50, 60, 70, 80, 90, 100})},
                                               {3, "Int16BE", 101, 1, Ids({101})}}));
}

// o0 is pushed last yet comes first after the offset sort; its anchor is 29. o124 reaches 124 <
// 125 and joins. o129 lies 100 past the anchor, within the span limit, but 129 >= 125 hits the
// cap.
TEST(TagsTrim, CapWithinTheSpanOfAWideAnchor) {
  // A 30-register anchor lets the span reach 130 registers; the cap stops at 125.
  auto tags = Spaced("String", 3, {39, 49, 59, 69, 79, 89, 99, 109, 119, 124, 129});
  tags.push_back({"o0", "String", 3, 0, 30});
  models::Device d = MakeDevice(tags);
  auto plan = tagsTrim(d);
  EXPECT_EQ(Describe(plan),
            (std::vector<Want>{{3, "String", 0, 125, Ids({0, 39, 49, 59, 69, 79, 89, 99, 109, 119, 124})},
                               {3, "String", 129, 1, Ids({129})}}));
}

// Each g gives its own group: type T(g/4) and area g%4+1. Offsets 11 and 20 join because 20 lies 9
// past 11. Offset 40 lies 20 past that end and splits, so the first block has quantity 10. Up to
// 32 groups use the numbered sort; 33 and 80 fall back to the planLess comparison. Groups are
// added in descending g, so first appearance differs from sorted order.
TEST(TagsTrim, ManyGroups) {
  // Enough distinct groups to leave the numbered-group sort; both ways plan alike.
  for (int groups : {3, 32, 33, 80}) {
    std::vector<T> tags;
    std::vector<Want> want;
    for (int g = groups - 1; g >= 0; --g) {
      std::string type = "T" + std::to_string(g / 4);
      int64_t area = g % 4 + 1;
      std::string id = type + "_" + std::to_string(area);
      tags.push_back({id + "b", type, area, 20, 1});
      tags.push_back({id + "c", type, area, 40, 1});
      tags.push_back({id + "a", type, area, 11, 1});
      want.push_back({area, type, 11, 10, {id + "a", id + "b"}});
      want.push_back({area, type, 40, 1, {id + "c"}});
    }
    std::sort(want.begin(), want.end());
    models::Device d = MakeDevice(tags);
    ReadPlan plan = tagsTrim(d);
    EXPECT_EQ(Describe(plan), want) << groups << " groups";
  }
}

// The two Int16BE tags form one block and the Int32BE tag forms another. Moving the plan moves the
// vectors' buffers, so the spans into its tag storage still hold after the move.
TEST(TagsTrim, BlocksPointIntoTheDeviceRecord) {
  models::Device d = MakeDevice({{"a", "Int16BE", 3, 2, 1}, {"b", "Int16BE", 3, 0, 1}, {"c", "Int32BE", 3, 0, 2}});
  ReadPlan plan = tagsTrim(d);
  ReadPlan moved = std::move(plan);
  ASSERT_EQ(moved.size(), 2u);
  for (const ReadBlock& b : moved) {
    ASSERT_FALSE(b.Tags.empty());
    for (const models::Tag* t : b.Tags) {
      // Each pointer must lie within the device's own tag vector, not in a copy held by the plan.
      EXPECT_GE(t, d.Device.Tags.data());
      EXPECT_LT(t, d.Device.Tags.data() + d.Device.Tags.size());
      EXPECT_EQ(t->Area, b.Area);
      EXPECT_EQ(t->DataType, b.DataType);
    }
    EXPECT_TRUE(std::is_sorted(b.Tags.begin(), b.Tags.end(),
                               [](const models::Tag* x, const models::Tag* y) { return x->Offset < y->Offset; }));
  }

  // Reusing a plan drops what it held.
  models::Device e = MakeDevice({{"z", "FloatLE", 4, 1, 2}});
  // Reuse drops the earlier blocks; only e's single tag remains.
  tagsTrim(e, moved);
  EXPECT_EQ(Describe(moved), (std::vector<Want>{{4, "FloatLE", 1, 2, {"z"}}}));
  const models::Device none;
  // A device record with no tags leaves the reused plan with no blocks.
  tagsTrim(none, moved);
  EXPECT_TRUE(moved.empty());
}

TEST(TagsTrim, NonsenseAddressesDoNotOverflow) {
  // The arithmetic saturates instead of wrapping. For "max", Offset plus Length stops at
  // INT64_MAX, and minus 1 gives INT64_MAX - 1 instead of a negative address.
  models::Device d = MakeDevice({{"max", "Int16BE", 3, INT64_MAX, INT64_MAX},
                                 {"max2", "Int16BE", 3, INT64_MAX - 1, 3},
                                 {"min", "Int16BE", 3, INT64_MIN, -5},
                                 {"min2", "Int16BE", 3, INT64_MIN + 1, INT64_MAX},
                                 {"neg", "Int16BE", 3, 0, -3},
                                 {"neg2", "Int16BE", 3, 1, 1}});
  ReadPlan plan = tagsTrim(d);
  size_t seen = 0;
  // The blocks' spans are disjoint slices of the plan's sorted tag list, so the summed sizes equal
  // the tag count only if no tag is dropped or repeated.
  for (const ReadBlock& b : plan) seen += b.Tags.size();
  EXPECT_EQ(seen, d.Device.Tags.size()) << "every tag lands in exactly one block";
}

}  // namespace
}  // namespace services
