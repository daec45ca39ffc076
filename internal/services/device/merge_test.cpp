/*
 * Tests the merge rules by building effective devices from parsed JSON documents or hand-built
 * models and checking settings, tag choices, lengths, commands and address lowering. Parse and
 * Build record a failure and return an empty result rather than aborting, so a test goes on and
 * fails at its own size checks. kTableDoc with Doc gives one table of four tags and one command to
 * three devices whose settings each case fills in. Several tests also check that the parsed input
 * keeps its values after the merge.
 */
#include "internal/services/device/merge.h"

#include <algorithm>
#include <map>
#include <optional>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace services {
namespace {

models::Config Parse(const std::string& doc) {
  auto c = models::ParseConfig(doc);
  // EXPECT rather than ASSERT: a parse failure is reported and the empty config lets the caller's
  // size checks fail.
  EXPECT_TRUE(c) << c.error().Text();
  return c ? *c : models::Config{};
}

std::vector<models::Device> Build(const models::Config& c, BootstrapDriverKeys keys = {}) {
  auto d = effectiveDevices(c, keys);
  EXPECT_TRUE(d) << d.error().Text();
  return d ? *d : std::vector<models::Device>{};
}

// nullptr when no tag has the id; callers that dereference the result expect the id to be present.
const models::Tag* FindTag(const models::Device& d, const std::string& id) {
  for (const auto& t : d.Device.Tags)
    if (t.ID == id) return &t;
  return nullptr;
}

std::map<std::string, int64_t> OffsetsById(const std::vector<models::Tag>& tags) {
  std::map<std::string, int64_t> m;
  // A later tag with the same id overwrites the earlier one's offset in the map.
  for (const auto& t : tags) m[t.ID] = t.Offset;
  return m;
}

TEST(DefaultSettings, BootstrapKeysBelowOneTakeBuiltIns) {
  // All keys default to 0, which is below 1, so each takes its built-in.
  models::Settings d = defaultSettings({});
  EXPECT_EQ(d.Ip, "127.0.0.1");
  EXPECT_EQ(d.Port, 502);
  EXPECT_EQ(d.Unit, 1);
  EXPECT_EQ(d.Interval, 60.0);
  EXPECT_EQ(d.Timeout, 10);
  EXPECT_EQ(d.Idle, 30);
  EXPECT_EQ(d.Sleep, 1);
  EXPECT_EQ(d.Delay, 1);
  EXPECT_EQ(d.AutoAddr, false);
  EXPECT_EQ(d.OverWrite, false);
  EXPECT_FALSE(d.SingleRegisterRead);
  EXPECT_TRUE(d.Value.IsAbsent());

  // -5 and 0 fall back to 10 and 30; 250 and 40 are at least 1 and are kept.
  d = defaultSettings({.timeout = -5, .idle = 0, .sleep = 250, .delay = 40});
  EXPECT_EQ(d.Timeout, 10);
  EXPECT_EQ(d.Idle, 30);
  EXPECT_EQ(d.Sleep, 250);
  EXPECT_EQ(d.Delay, 40);
}

TEST(SettingsMerge, ZeroAndAbsentTakeTheHigherLevel) {
  // higher is built from defaults with timeout 7, but lower's 3 is given and wins; idle comes from
  // higher as 30.
  models::Settings higher = defaultSettings({.timeout = 7});
  higher.AutoAddr = true;
  higher.Value = "up";

  models::Settings lower;
  lower.Ip = "";            // empty text: not given
  lower.Port = 0;           // zero: not given
  lower.Unit = 9;           // kept
  lower.Interval = -2.5;    // negative: kept
  lower.Timeout = 3;        // kept
  lower.AutoAddr = false;   // false cannot switch the higher level's true off
  lower.OverWrite = true;   // kept
  lower.SingleRegisterRead = false;

  auto s = settingsMerge(lower, higher);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->Ip, "127.0.0.1");
  EXPECT_EQ(s->Port, 502);
  EXPECT_EQ(s->Unit, 9);
  EXPECT_EQ(s->Interval, -2.5);
  EXPECT_EQ(s->Timeout, 3);
  EXPECT_EQ(s->Idle, 30);
  EXPECT_EQ(s->AutoAddr, true);
  EXPECT_EQ(s->OverWrite, true);
  EXPECT_EQ(*s->Value.Get<std::string>(), "up") << "absent value takes the higher one";

  // Second round: Value counts as given when present, even at zero, unlike the other settings.
  lower.Value = 0.0;  // present, even though zero
  higher.SingleRegisterRead = true;
  s = settingsMerge(lower, higher);
  ASSERT_TRUE(s);
  EXPECT_EQ(*s->Value.Get<double>(), 0.0);
  EXPECT_TRUE(s->SingleRegisterRead) << "false takes the higher level's value";
}

// The level settingOrigin names must hold the value the merge took.
TEST(SettingOrigin, NamesTheLevelTheMergeTookTheValueFrom) {
  struct Case {
    std::optional<int64_t> device, table, instance;
    SettingLevel want;
  };
  // Each case gives the port at device, table and instance; 0 and nullopt both count as not given,
  // while -1 counts as given.
  const Case cases[] = {
      {7, 8, 9, SettingLevel::Device},
      {0, 8, 9, SettingLevel::Table},
      {std::nullopt, 0, 9, SettingLevel::Instance},
      {0, std::nullopt, 0, SettingLevel::Default},
      {-1, 8, 9, SettingLevel::Device},  // negative counts as given
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.want));
    models::Settings dev, tab, inst;
    dev.Port = c.device;
    tab.Port = c.table;
    inst.Port = c.instance;
    // settingOrigin is checked against the real chain: instanceSettings, tableSettings and
    // deviceMerge run on the same levels below.
    EXPECT_EQ(settingOrigin(&models::Settings::Port, dev, tab, inst), c.want);
    auto i = instanceSettings(inst, {});
    ASSERT_TRUE(i);
    models::Table table;
    table.Device.Settings = tab;
    auto t = tableSettings(table, *i);
    ASSERT_TRUE(t);
    models::Device device;
    device.Device.Settings = dev;
    auto d = deviceMerge(table, device, *t);
    ASSERT_TRUE(d);
    // Indexed in the enum's order Device, Table, Instance, Default; the null slot selects the
    // built-in defaults, whose port is 502.
    const models::Settings* at[] = {&dev, &tab, &inst, nullptr};
    const models::Settings defaults = defaultSettings({});
    const models::Settings& origin = at[static_cast<int>(c.want)] ? *at[static_cast<int>(c.want)] : defaults;
    EXPECT_EQ(d->Device.Settings.Port, origin.Port);
  }
}

TEST(EffectiveDevices, SettingsChainDeviceOverTableOverInstance) {
  // Table "empty" has no devices and is skipped, so three records come out; d1 names another table
  // but is listed under t1.
  auto c = Parse(R"({
    "device": {"settings": {"ip": "10.0.0.1", "timeout": 0, "interval": 0, "value": "inst"}},
    "tables": [
      {"id": "empty", "device": {"settings": {"port": 1}}},
      {"id": "t1", "device": {"settings": {"port": 4001, "interval": 0, "autoAddr": true, "singleRegisterRead": true}},
       "devices": [
         {"id": "d1", "table": "somewhere-else", "device": {"settings": {"unit": 3, "autoAddr": false, "interval": -1}}},
         {"id": "d2", "device": {"settings": {"ip": "gw2", "port": 0, "value": 5}}}]},
      {"id": "t2", "devices": [{"id": "d3"}]}]})");
  // driver.timeout 0 is below 1 and the instance's timeout 0 is not given, so timeout falls to 10;
  // idle 45 is used.
  auto devs = Build(c, {.timeout = 0, .idle = 45});
  ASSERT_EQ(devs.size(), 3u);
  EXPECT_EQ(devs[0].Table, "t1") << "registered under the table that lists it";
  EXPECT_EQ(devs[0].ID, "d1");
  EXPECT_EQ(devs[1].ID, "d2");
  EXPECT_EQ(devs[2].Table, "t2");

  const models::Settings& s1 = devs[0].Device.Settings;
  EXPECT_EQ(s1.Ip, "10.0.0.1");
  EXPECT_EQ(s1.Port, 4001);
  EXPECT_EQ(s1.Unit, 3);
  // interval -1 is non-zero, so d1's own value wins over the table's 0.
  EXPECT_EQ(s1.Interval, -1.0);
  EXPECT_EQ(s1.Timeout, 10) << "driver.timeout 0 gives the built-in default";
  EXPECT_EQ(s1.Idle, 45);
  EXPECT_EQ(s1.AutoAddr, true) << "a device cannot switch the table's autoAddr off";
  EXPECT_TRUE(s1.SingleRegisterRead);
  EXPECT_EQ(*s1.Value.Get<std::string>(), "inst");

  const models::Settings& s2 = devs[1].Device.Settings;
  EXPECT_EQ(s2.Ip, "gw2");
  // d2's port 0 is not given, so t1's 4001 wins.
  EXPECT_EQ(s2.Port, 4001);
  EXPECT_EQ(s2.Interval, 60.0) << "interval 0 at every level";
  EXPECT_EQ(*s2.Value.Get<double>(), 5.0);

  const models::Settings& s3 = devs[2].Device.Settings;
  // t2 has no settings, so d3 gets the instance ip and the default port 502.
  EXPECT_EQ(s3.Port, 502);
  EXPECT_EQ(s3.AutoAddr, false);
  EXPECT_FALSE(s3.SingleRegisterRead);
  for (const auto& d : devs) {
    const auto& s = d.Device.Settings;
    // Each optional is tested for presence, not truth: AutoAddr and OverWrite are present as false
    // from the defaults.
    EXPECT_TRUE(s.Ip && s.Port && s.Unit && s.Interval && s.Timeout && s.Sleep && s.Idle && s.Delay && s.AutoAddr &&
                s.OverWrite)
        << d.ID << ": every setting but value is present";
  }
}

TEST(TagsMerge, DeviceOverTableByIdWithConversionFallback) {
  auto tag = [](std::string id, int64_t offset) {
    models::Tag t;
    t.ID = std::move(id);
    t.Offset = offset;
    t.DataType = "Int16BE";
    return t;
  };
  models::Tag tTemp = tag("temp", 1);
  tTemp.Fixed = 2;
  tTemp.Mod = 0.5;
  tTemp.TagValue = entity::TagValue{.MinValue = 0, .MaxValue = 10, .MinRaw = {}, .MaxRaw = {}};
  tTemp.Range = entity::Range{};
  tTemp.Range->Method = "valid";
  tTemp.Name = "table name";
  models::Tag dTemp = tag("temp", 7);
  dTemp.Mod = 3;
  dTemp.DataType = "";  // the device's fields stay, even when empty
  models::Tag dOld = tag("dup", 1), dNew = tag("dup", 2);

  // Effective tags: temp, dup and devOnly from the device, then tableOnly; the two dup definitions
  // share one place, so four tags.
  auto out = tagsMerge({tTemp, tag("tableOnly", 5)}, {dTemp, dOld, tag("devOnly", 9), dNew});
  ASSERT_EQ(out.size(), 4u);
  std::map<std::string, const models::Tag*> byId;
  for (const auto& t : out) byId[t.ID] = &t;
  ASSERT_EQ(byId.size(), 4u);
  const models::Tag& m = *byId["temp"];
  EXPECT_EQ(m.Offset, 7);
  EXPECT_EQ(m.DataType, "");
  // Name is not among the fallback fields, so the table's name is not taken.
  EXPECT_EQ(m.Name, "");
  // Fixed, TagValue and Range are missing on the device tag and come from the table; Mod 3 is the
  // device's own.
  EXPECT_EQ(m.Fixed, 2);
  EXPECT_EQ(m.Mod, 3.0);
  ASSERT_TRUE(m.TagValue);
  EXPECT_EQ(m.TagValue->MaxValue, 10.0);
  ASSERT_TRUE(m.Range);
  EXPECT_EQ(m.Range->Method, "valid");
  EXPECT_EQ(byId["dup"]->Offset, 2) << "a later device tag with the same id replaces the earlier";
  EXPECT_EQ(byId["tableOnly"]->Offset, 5);
  EXPECT_EQ(byId["devOnly"]->Offset, 9);
}

// Each effective tag of deviceMerge is the definition tagOrigins names.
TEST(TagOrigins, NameTheDefinitionEachEffectiveTagIsTakenFrom) {
  auto tags = [](std::initializer_list<std::pair<const char*, int64_t>> list) {
    std::vector<models::Tag> out;
    for (auto [id, offset] : list) {
      models::Tag t;
      t.ID = id;
      t.Offset = offset;
      t.DataType = "Int16BE";
      out.push_back(t);
    }
    return out;
  };
  struct Case {
    const char* name;
    std::vector<models::Tag> table, device;
    bool overWrite;
    std::vector<std::pair<bool, size_t>> want;  // (from the device, index)
  };
  // First case traced: device b and c take places 0 and 1, table b becomes a fallback, and
  // table-only a comes last as table index 0.
  const Case cases[] = {
      {"device over table, table-only last", tags({{"a", 1}, {"b", 2}}), tags({{"b", 3}, {"c", 4}}), false,
       {{true, 0}, {true, 1}, {false, 0}}},
      {"the device's last definition wins at its first place", tags({}), tags({{"a", 1}, {"b", 2}, {"a", 3}}), false,
       {{true, 2}, {true, 1}}},
      {"the table's first definition wins", tags({{"a", 1}, {"a", 2}}), tags({}), false, {{false, 0}}},
      {"overWrite keeps the device's list as it is", tags({{"a", 1}}), tags({{"b", 2}, {"b", 3}}), true,
       {{true, 0}, {true, 1}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    models::Table table;
    table.Device.Tags = c.table;
    models::Device device;
    device.Device.Tags = c.device;
    models::Settings eff = defaultSettings({});
    eff.OverWrite = c.overWrite;
    // eff serves as the table's effective settings; the device gives no settings, so its effective
    // settings equal eff, overWrite included.
    auto d = deviceMerge(table, device, eff);
    ASSERT_TRUE(d);
    auto origins = tagOrigins(table, device, d->Device.Settings);
    ASSERT_EQ(origins.size(), c.want.size());
    ASSERT_EQ(d->Device.Tags.size(), c.want.size());
    for (size_t k = 0; k < origins.size(); ++k) {
      EXPECT_EQ(origins[k].device, c.want[k].first) << k;
      EXPECT_EQ(origins[k].index, c.want[k].second) << k;
      // Offsets differ across definitions, so matching offsets shows each effective tag is the
      // definition its origin names.
      const models::Tag& from = (origins[k].device ? c.device : c.table)[origins[k].index];
      EXPECT_EQ(d->Device.Tags[k].Offset, from.Offset) << k;
    }
  }
}

// %SETTINGS%, %D1%, %D2% and %D3% are filled by Doc; d1 redefines tag a, d3 brings its own
// command, d2 has neither.
const char* kTableDoc = R"({"tables": [{"id": "t",
  "device": {
    "tags": [{"id": "a", "offset": 1, "area": 3, "dataType": "Int16BE", "fixed": 2},
             {"id": "b", "offset": 10, "area": 3, "dataType": "DoubleBE", "length": 0},
             {"id": "c", "offset": 20, "area": 3, "dataType": "Int64BE"},
             {"id": "s", "offset": 30, "area": 3, "dataType": "String", "length": 8}],
    "commands": [{"name": "go", "ops": [{"offset": 1, "area": "register", "dataType": "Int16BE"},
                                        {"offset": 5, "area": "coil", "dataType": "Boolean"}]}],
    "settings": %SETTINGS%},
  "devices": [
    {"id": "d1", "device": {"settings": %D1%, "tags": [{"id": "a", "offset": 2, "area": 3, "dataType": "Int16BE"}]}},
    {"id": "d2", "device": {"settings": %D2%}},
    {"id": "d3", "device": {"settings": %D3%, "commands": [{"name": "own", "ops": [{"offset": 100}]}]}}]}]})";

std::string Doc(const std::string& table, const std::string& d1 = "{}", const std::string& d2 = "{}",
                const std::string& d3 = "{}") {
  std::string s = kTableDoc;
  // Replaces the first occurrence of each placeholder; a missing one makes find return npos and
  // replace throw std::out_of_range.
  auto put = [&s](const std::string& key, const std::string& v) { s.replace(s.find(key), key.size(), v); };
  put("%SETTINGS%", table);
  put("%D1%", d1);
  put("%D2%", d2);
  put("%D3%", d3);
  return s;
}

TEST(EffectiveDevices, TagsLengthsAndCommands) {
  auto c = Parse(Doc("{}"));
  auto devs = Build(c);
  ASSERT_EQ(devs.size(), 3u);
  const models::Device& d1 = devs[0];
  // Tag a from d1 plus b, c and s from the table.
  ASSERT_EQ(d1.Device.Tags.size(), 4u);
  const models::Tag* a = FindTag(d1, "a");
  ASSERT_TRUE(a);
  EXPECT_EQ(a->Offset, 2) << "the device's definition";
  EXPECT_EQ(a->Fixed, 2) << "fixed falls back to the table's";
  EXPECT_EQ(a->Length, 1);
  // Lengths 0 or absent are filled from the data type; s keeps its explicit 8.
  EXPECT_EQ(FindTag(d1, "b")->Length, 4) << "DoubleBE with length 0";
  EXPECT_EQ(FindTag(d1, "c")->Length, 1) << "Int64BE without length";
  EXPECT_EQ(FindTag(d1, "s")->Length, 8);

  ASSERT_EQ(d1.Device.Commands.size(), 1u);
  EXPECT_EQ(d1.Device.Commands[0].Name, "go") << "inherited from the table";
  ASSERT_EQ(devs[2].Device.Commands.size(), 1u);
  EXPECT_EQ(devs[2].Device.Commands[0].Name, "own");
  // The filled length lives on d1's copy; the parsed table's b keeps 0.
  EXPECT_EQ(c.Tables[0].Device.Tags[1].Length, 0) << "the parsed table is not changed";
}

TEST(EffectiveDevices, OverWriteReplacesTheTableTags) {
  // d1 and d2 set overWrite; d3 does not and gets the merged four tags.
  auto devs = Build(Parse(Doc("{}", R"({"overWrite": true})", R"({"overWrite": true})")));
  ASSERT_EQ(devs.size(), 3u);
  ASSERT_EQ(devs[0].Device.Tags.size(), 1u);
  EXPECT_EQ(devs[0].Device.Tags[0].ID, "a");
  EXPECT_FALSE(devs[0].Device.Tags[0].Fixed) << "no fallback when the list is replaced";
  EXPECT_EQ(devs[0].Device.Tags[0].Length, 1) << "lengths are still filled";
  EXPECT_TRUE(devs[1].Device.Tags.empty()) << "overWrite without own tags leaves none";
  EXPECT_EQ(devs[2].Device.Tags.size(), 4u);

  // Set on the table, a device cannot switch it off.
  devs = Build(Parse(Doc(R"({"overWrite": true})", R"({"overWrite": false})")));
  // d1's false is not given, so the table's true holds and d1 keeps only its own tag a.
  EXPECT_EQ(devs[0].Device.Tags.size(), 1u);
}

TEST(EffectiveDevices, AutoAddrLowersEachDeviceOnce) {
  // Table autoAddr is true; d3's false is not given and cannot switch it off, so all three devices
  // are lowered.
  auto c = Parse(Doc(R"({"autoAddr": true})", "{}", "{}", R"({"autoAddr": false})"));
  auto devs = Build(c);
  ASSERT_EQ(devs.size(), 3u);
  // Table offsets 1, 10, 20, 30, each lowered by one.
  std::map<std::string, int64_t> lowered = {{"a", 0}, {"b", 9}, {"c", 19}, {"s", 29}};
  EXPECT_EQ(OffsetsById(devs[1].Device.Tags), lowered);
  lowered["a"] = 1;  // d1's own definition at 2
  EXPECT_EQ(OffsetsById(devs[0].Device.Tags), lowered);
  for (int i : {0, 1}) {
    const auto& ops = devs[i].Device.Commands.at(0).Ops;
    ASSERT_EQ(ops.size(), 2u);
    // Inherited ops at 1 and 5 become 0 and 4 on each device's copy.
    EXPECT_EQ(ops[0].Offset, 0) << devs[i].ID;
    EXPECT_EQ(ops[1].Offset, 4) << devs[i].ID;
  }
  EXPECT_EQ(devs[2].Device.Commands.at(0).Ops.at(0).Offset, 99) << "own commands are lowered too";

  // The parsed table stays as written.
  EXPECT_EQ(c.Tables[0].Device.Tags[0].Offset, 1);
  EXPECT_EQ(c.Tables[0].Device.Commands[0].Ops[0].Offset, 1);
}

TEST(EffectiveDevices, AutoAddrOnOneDeviceLeavesTheOthers) {
  // Only d2 sets autoAddr, so only d2's tags and inherited ops drop by one.
  auto c = Parse(Doc("{}", "{}", R"({"autoAddr": true})"));
  auto devs = Build(c);
  ASSERT_EQ(devs.size(), 3u);
  EXPECT_EQ(OffsetsById(devs[1].Device.Tags), (std::map<std::string, int64_t>{{"a", 0}, {"b", 9}, {"c", 19}, {"s", 29}}));
  EXPECT_EQ(devs[1].Device.Commands[0].Ops[0].Offset, 0);
  EXPECT_EQ(OffsetsById(devs[0].Device.Tags), (std::map<std::string, int64_t>{{"a", 2}, {"b", 10}, {"c", 20}, {"s", 30}}));
  EXPECT_EQ(devs[0].Device.Commands[0].Ops[0].Offset, 1);
  // d3 uses the table's tag a at offset 1, unlowered, while d1 has its own a at 2.
  EXPECT_EQ(OffsetsById(devs[2].Device.Tags), (std::map<std::string, int64_t>{{"a", 1}, {"b", 10}, {"c", 20}, {"s", 30}}));
  EXPECT_EQ(c.Tables[0].Device.Commands[0].Ops[0].Offset, 1);

  // The lowest address cannot go lower without overflowing: it stays.
  models::Table t;
  t.ID = "t";
  models::Device d;
  d.ID = "d";
  d.Device.Tags.resize(1);
  d.Device.Tags[0].Offset = INT64_MIN;
  models::Settings s = defaultSettings({});
  s.AutoAddr = true;
  // The default settings with AutoAddr true serve as the table's effective settings; the device
  // adds none.
  auto m = deviceMerge(t, d, s);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->Device.Tags[0].Offset, INT64_MIN);
}

TEST(EffectiveDevices, SinkSeesDevicesInDocumentOrder) {
  // Device ids repeat within table x and table y has no devices: every device is handed over and y
  // adds none.
  auto c = Parse(R"({"tables": [{"id": "x", "devices": [{"id": "2"}, {"id": "1"}, {"id": "2"}]},
                                {"id": "y"}, {"id": "z", "devices": [{"id": "0"}]}]})");
  std::vector<std::string> keys;
  auto r = effectiveDevices(c, {}, [&keys](models::Device&& d) { keys.push_back(d.Table + "_" + d.ID); });
  ASSERT_TRUE(r);
  EXPECT_EQ(keys, (std::vector<std::string>{"x_2", "x_1", "x_2", "z_0"}));
}

}  // namespace
}  // namespace services
