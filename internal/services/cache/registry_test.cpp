// The device registry: keys that must not collide, and tag lists shared only
// between devices whose tags are the same in every field.
#include "internal/services/cache/registry.h"

#include <gtest/gtest.h>

#include "internal/models/models.h"

namespace services {
namespace {

// The unit number lets a test tell two stored records apart.
models::Device DeviceWith(const std::string& table, const std::string& id, std::vector<models::Tag> tags,
                          int64_t unit = 1) {
  models::Device d;
  d.Table = table;
  d.ID = id;
  d.Device.Tags = std::move(tags);
  d.Device.Settings.Unit = unit;
  return d;
}

// A tag that fails to parse fails the test and yields a default tag, so the case still runs.
models::Tag TagFrom(const char* json) {
  auto t = models::ParseTag(json);
  EXPECT_TRUE(t) << json;
  return t ? *t : models::Tag{};
}

TEST(DeviceRegistry, KeysDoNotCollideWhenJoined) {
  cacheDevice reg;
  // Both pairs join with an underscore to the same text plant_a_1; units 1 and 2 show each kept
  // its own record.
  reg.set("plant", "a_1", DeviceWith("plant", "a_1", {}, 1));
  reg.set("plant_a", "1", DeviceWith("plant_a", "1", {}, 2));
  EXPECT_EQ(reg.size(), 2u);
  auto a = reg.get("plant", "a_1");
  auto b = reg.get("plant_a", "1");
  ASSERT_TRUE(a);
  ASSERT_TRUE(b);
  EXPECT_EQ(a->Device.Settings.Unit, 1);
  EXPECT_EQ(b->Device.Settings.Unit, 2);
  // Neither the joined text nor a split of it at another place finds a device.
  EXPECT_FALSE(reg.get("plant_a_1", ""));
  EXPECT_FALSE(reg.get("plant", "a"));
}

// Each row: two tags that differ in one field; a device of each must keep its own.
TEST(DeviceRegistry, TagListsAreSharedOnlyWhenEqualInEveryField) {
  struct Case {
    const char* what;
    const char* a;
    const char* b;
  };
  // Most pairs differ only in fields that HashTags leaves out, so they fall under one hash and
  // SameTags alone must keep them apart.
  const Case cases[] = {
      {"index -1 and no index", R"({"id":"v","offset":0,"area":3,"dataType":"Int16BE","index":-1})",
       R"({"id":"v","offset":0,"area":3,"dataType":"Int16BE"})"},
      {"id and name that print alike", R"({"id":"a Name:b","name":"","offset":0,"area":3,"dataType":"Int16BE"})",
       R"({"id":"a","name":"b Name:","offset":0,"area":3,"dataType":"Int16BE"})"},
      {"conversion settings", R"({"id":"v","offset":0,"area":3,"dataType":"Int16BE","mod":0.1})",
       R"({"id":"v","offset":0,"area":3,"dataType":"Int16BE","mod":0.01})"},
      {"range condition", R"({"id":"v","area":3,"dataType":"Int16BE","range":{"conditions":[{"value":1}]}})",
       R"({"id":"v","area":3,"dataType":"Int16BE","range":{"conditions":[{"value":2}]}})"},
      {"value kept as a list", R"({"id":"v","area":3,"dataType":"Int16BE","value":[1,2]})",
       R"({"id":"v","area":3,"dataType":"Int16BE","value":[1,3]})"},
      {"single", R"({"id":"v","area":3,"dataType":"Int16BE","single":true})",
       R"({"id":"v","area":3,"dataType":"Int16BE"})"},
  };
  // A fresh registry for each case, so no list shared in an earlier case can be found.
  for (const Case& c : cases) {
    cacheDevice reg;
    reg.set("t", "a", DeviceWith("t", "a", {TagFrom(c.a)}));
    reg.set("t", "b", DeviceWith("t", "b", {TagFrom(c.b)}));
    // a2 is stored after b, so its list must still be matched to a's with b's stored in between.
    reg.set("t", "a2", DeviceWith("t", "a2", {TagFrom(c.a)}));
    auto a = reg.get("t", "a");
    auto b = reg.get("t", "b");
    ASSERT_TRUE(a && b) << c.what;
    // The record of a must come back with a's own fields, not b's, which would show a list wrongly
    // shared.
    EXPECT_TRUE(a->Device.Tags[0].Index == TagFrom(c.a).Index && a->Device.Tags[0].ID == TagFrom(c.a).ID &&
                a->Device.Tags[0].Name == TagFrom(c.a).Name && a->Device.Tags[0].Mod == TagFrom(c.a).Mod &&
                a->Device.Tags[0].Single == TagFrom(c.a).Single)
        << c.what;
    EXPECT_TRUE(b->Device.Tags[0].Index == TagFrom(c.b).Index && b->Device.Tags[0].ID == TagFrom(c.b).ID &&
                b->Device.Tags[0].Name == TagFrom(c.b).Name && b->Device.Tags[0].Mod == TagFrom(c.b).Mod &&
                b->Device.Tags[0].Single == TagFrom(c.b).Single)
        << c.what;
    // Equal lists are still shared: one copy for "a" and "a2", another for "b".
    std::map<std::string, const std::vector<models::Tag>*> lists;
    // getAll returns the entries themselves, so the pointer identifies the tag list each device
    // holds.
    for (const DeviceEntry& e : reg.getAll()) lists[e.device->ID] = e.tags.get();
    EXPECT_EQ(lists["a"], lists["a2"]) << c.what;
    EXPECT_NE(lists["a"], lists["b"]) << c.what;
  }
}

}  // namespace
}  // namespace services
