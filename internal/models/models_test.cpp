/*
 * Checks the configuration reader against one document that fills every level. It covers keys
 * matched in any letter case, unknown keys skipped, null taken as absent, a wrong-typed value
 * failing the parse with its dotted path quoted in the error, and the one-year cap on poll
 * intervals. Dump turns a parsed Config into one JSON tree so that two parses compare in a single
 * assertion, and RenameKeys rewrites a document's keys to make the letter-case variants.
 * ConfigErrors, the collecting reader, must meet the same first error as ParseConfig and go on to
 * list the later ones. ParseCommand and ParseTag are checked against the request bodies.
 */
#include "internal/models/models.h"

#include <cctype>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "internal/models/collect.h"

namespace models {
namespace {

using nlohmann::json;

// Everything a parse produced, as one tree, so that two parses compare whole.
json Dump(const Settings& s) {
  // An absent optional dumps as JSON null, so a key that was not given and one given as null look
  // the same here.
  auto opt = [](const auto& o) { return o ? json(*o) : json(); };
  return {{"ip", opt(s.Ip)},         {"port", opt(s.Port)},   {"unit", opt(s.Unit)},
          {"interval", opt(s.Interval)}, {"timeout", opt(s.Timeout)}, {"sleep", opt(s.Sleep)},
          {"idle", opt(s.Idle)},     {"delay", opt(s.Delay)}, {"autoAddr", opt(s.AutoAddr)},
          {"value", s.Value.ToJson()}, {"overWrite", opt(s.OverWrite)}, {"srr", s.SingleRegisterRead}};
}
// Dump covers only the members written out below, so two parses whose dumps are equal may still
// differ in anything left out, such as the raw bounds of TagValue or the content of Range
// conditions.
json Dump(const Tag& t) {
  json j = {{"id", t.ID},         {"name", t.Name},         {"fixed", t.Fixed ? json(*t.Fixed) : json()},
            {"mod", t.Mod ? json(*t.Mod) : json()},          {"single", t.Single},
            {"value", t.Value.ToJson()}, {"params", t.Params.ToJson()}, {"offset", t.Offset},
            {"area", t.Area},     {"dataType", t.DataType}, {"length", t.Length},
            {"index", t.Index ? json(*t.Index) : json()}};
  // Only the two bounds are kept, each with -1 standing for absent; MinRaw and the other TagValue
  // members play no part in the comparison.
  if (t.TagValue) j["tagValue"] = {t.TagValue->MinValue.value_or(-1), t.TagValue->MaxValue.value_or(-1)};
  // Range is reduced to its method and the number of its conditions.
  if (t.Range) j["range"] = {t.Range->Method, t.Range->Conditions.size()};
  return j;
}
// Commands are dumped inline rather than through a Dump overload, and an op's computed Length and
// ValueBytes are left out.
json Dump(const DeviceConfig& d) {
  json j = {{"tags", json::array()}, {"commands", json::array()}, {"settings", Dump(d.Settings)}};
  for (const Tag& t : d.Tags) j["tags"].push_back(Dump(t));
  for (const Command& c : d.Commands) {
    json cj = {{"id", c.ID}, {"name", c.Name}, {"ops", json::array()}, {"params", json::object()}};
    for (const Op& op : c.Ops)
      cj["ops"].push_back({{"index", op.Index ? json(*op.Index) : json()},
                           {"offset", op.Offset},
                           {"area", op.Area},
                           {"dataType", op.DataType},
                           {"single", op.Single},
                           {"param", op.Param},
                           {"Value", op.Value.ToJson()}});
    for (const auto& [k, v] : c.Params) cj["params"][k] = v.ToJson();
    j["commands"].push_back(cj);
  }
  return j;
}
// The "tables" key is created by the first push_back, so a config with no tables dumps without
// that key at all.
json Dump(const Config& c) {
  json j = {{"id", c.ID}, {"name", c.Name}, {"driverType", c.DriverType}, {"device", Dump(c.Device)}};
  for (const Table& t : c.Tables) {
    json tj = {{"id", t.ID}, {"project", t.Project}, {"device", Dump(t.Device)}, {"devices", json::array()}};
    for (const Device& d : t.Devices)
      tj["devices"].push_back({{"id", d.ID}, {"table", d.Table}, {"device", Dump(d.Device)}});
    j["tables"].push_back(tj);
  }
  return j;
}

const char* kDocument = R"({
  "id": "inst1", "name": "modbus", "driverType": "modbus_rtutcp",
  "device": {"settings": {"ip": "10.0.0.9", "port": 4001, "timeout": 3, "value": {"a": [1, 2]}}},
  "tables": [{
    "id": "t1", "project": "p1",
    "device": {
      "tags": [{"id": "temp", "name": "Temperature", "offset": 1, "area": 3, "dataType": "FloatBE",
                "fixed": 2, "mod": 0.1, "tagValue": {"minValue": 0, "maxValue": 100},
                "range": {"method": "valid", "conditions": [{"mode": "number"}]}}],
      "commands": [{"id": "c1", "name": "start", "params": {"speed": 7, "on": true},
                    "ops": [{"offset": 5, "area": "register", "dataType": "Int16BE", "single": true,
                             "param": "speed", "Value": 3},
                            {"index": 2, "offset": 6, "area": "register", "dataType": "UInt16BE", "Value": "x"}]}],
      "settings": {"interval": 0.5, "autoAddr": true, "singleRegisterRead": true}
    },
    "devices": [
      {"id": "d1", "table": "elsewhere", "device": {"settings": {"unit": 7, "overWrite": false},
        "tags": [{"id": "bit", "offset": 9, "area": 1, "dataType": "Boolean", "index": 0, "length": 3,
                  "single": true, "value": 1.5, "params": "on"}]}},
      {"id": "d2", "device": {"settings": {"ip": "gw", "idle": 5, "sleep": 20, "delay": 30}}}
    ]
  }]
})";

// Walks kDocument level by level and checks that each given key landed in its field and that each
// omitted one stayed at its default.
TEST(ParseConfig, ReadsEveryLevel) {
  auto c = ParseConfig(kDocument);
  ASSERT_TRUE(c) << c.error().Text();
  EXPECT_EQ(c->ID, "inst1");
  EXPECT_EQ(c->DriverType, "modbus_rtutcp");
  EXPECT_EQ(c->Device.Settings.Ip, "10.0.0.9");
  EXPECT_EQ(c->Device.Settings.Timeout, 3);
  // The instance settings give no unit, so Unit must stay empty rather than turn into 0.
  EXPECT_FALSE(c->Device.Settings.Unit.has_value());
  // An object given as a settings value is held whole as a JSON tree.
  ASSERT_TRUE(c->Device.Settings.Value.Is<base::JsonTree>());
  ASSERT_EQ(c->Tables.size(), 1u);
  const Table& t = c->Tables[0];
  EXPECT_EQ(t.Project, "p1");
  ASSERT_EQ(t.Device.Tags.size(), 1u);
  const Tag& temp = t.Device.Tags[0];
  EXPECT_EQ(temp.Name, "Temperature");
  EXPECT_EQ(temp.Fixed, 2);
  EXPECT_EQ(temp.Mod, 0.1);
  ASSERT_TRUE(temp.TagValue);
  EXPECT_EQ(temp.TagValue->MaxValue, 100);
  // Only minValue and maxValue were given, so the raw bounds stay absent.
  EXPECT_FALSE(temp.TagValue->MinRaw);
  ASSERT_TRUE(temp.Range);
  EXPECT_EQ(temp.Range->Conditions.size(), 1u);
  EXPECT_EQ(temp.Length, 0) << "an absent length stays 0 until the merge";
  EXPECT_FALSE(temp.Index);

  // Interval keeps its fraction: half a second, a 500 ms poll period.
  ASSERT_TRUE(t.Device.Settings.Interval);
  EXPECT_EQ(*t.Device.Settings.Interval * 1000, 500);
  EXPECT_TRUE(t.Device.Settings.SingleRegisterRead);

  ASSERT_EQ(t.Device.Commands.size(), 1u);
  const Command& cmd = t.Device.Commands[0];
  ASSERT_EQ(cmd.Ops.size(), 2u);
  EXPECT_EQ(cmd.Ops[0].Param, "speed");
  EXPECT_TRUE(cmd.Ops[0].Single);
  // A number, a string and a boolean are all accepted as an op or param value, as the checks on
  // these lines show.
  EXPECT_EQ(cmd.Ops[0].Value.ToJson(), json(3.0));
  EXPECT_FALSE(cmd.Ops[0].Index);
  EXPECT_EQ(cmd.Ops[1].Index, 2);
  EXPECT_EQ(cmd.Ops[1].Value.ToJson(), json("x"));
  EXPECT_EQ(cmd.Params.at("speed").ToJson(), json(7.0));
  EXPECT_EQ(cmd.Params.at("on").ToJson(), json(true));

  ASSERT_EQ(t.Devices.size(), 2u);
  EXPECT_EQ(t.Devices[0].Table, "elsewhere") << "the document's text is kept; the merge replaces it";
  const Tag& bit = t.Devices[0].Device.Tags[0];
  EXPECT_EQ(bit.Index, 0);
  EXPECT_EQ(bit.Length, 3);
  EXPECT_EQ(bit.Area, 1);
  EXPECT_TRUE(bit.Single);
  EXPECT_EQ(bit.Value.ToJson(), json(1.5));
  EXPECT_EQ(bit.Params.ToJson(), json("on"));
  EXPECT_EQ(t.Devices[0].Device.Settings.OverWrite, false);
  EXPECT_EQ(t.Devices[1].Device.Settings.Delay, 30);
  // The second device has no "table" key, so its Table stays the empty string.
  EXPECT_TRUE(t.Devices[1].Table.empty());
}

// Renames every record key of a document; the keys inside data ("params",
// "value") are data and stay.
json RenameKeys(const json& j, std::string (*f)(std::string)) {
  // Arrays are rebuilt element by element, and scalars come back unchanged.
  if (j.is_array()) {
    json out = json::array();
    for (const json& e : j) out.push_back(RenameKeys(e, f));
    return out;
  }
  if (!j.is_object()) return j;
  json out = json::object();
  for (auto it = j.begin(); it != j.end(); ++it) {
    // The key of a data entry is itself renamed, but its content is copied as is, so the names
    // inside a command's params map keep their case.
    bool data = it.key() == "params" || it.key() == "value" || it.key() == "Value";
    out[f(it.key())] = data ? it.value() : RenameKeys(it.value(), f);
  }
  return out;
}

// Parses kDocument three more times, with keys given a capital first letter, all upper case and
// all lower case, and expects each dump to match the original parse.
TEST(ParseConfig, KeysMatchInAnyLetterCase) {
  auto want = ParseConfig(kDocument);
  ASSERT_TRUE(want);
  // Captureless lambdas convert to plain function pointers, which is the type RenameKeys takes;
  // the first one indexes k[0] and so relies on every key of kDocument being non-empty.
  std::string (*renamers[])(std::string) = {
      [](std::string k) {
        k[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(k[0])));
        return k;
      },
      [](std::string k) {
        for (char& ch : k) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
        return k;
      },
      [](std::string k) {
        // Lowering every key also turns an op's "Value" into "value", which the reader must still
        // match.
        for (char& ch : k) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
        return k;
      },
  };
  for (auto f : renamers) {
    std::string doc = RenameKeys(json::parse(kDocument), f).dump();
    auto got = ParseConfig(doc);
    ASSERT_TRUE(got) << got.error().Text();
    EXPECT_EQ(Dump(*got), Dump(*want)) << doc;
  }
}

// Adds keys the records do not define, at the root and deep inside, and expects the result to
// equal a plain parse of kDocument.
TEST(ParseConfig, UnknownKeysAreIgnored) {
  json j = json::parse(kDocument);
  j["debug"] = true;
  j["groupId"] = "g";
  j["tables"][0]["extra"] = {{"deep", {1, 2, 3}}};
  // A non-ASCII value under an unknown key must not disturb the parse.
  j["tables"][0]["devices"][0]["device"]["tags"][0]["unitName"] = "°C";
  j["tables"][0]["device"]["commands"][0]["ops"][0]["Length"] = 99;  // computed, never read
  j["tables"][0]["device"]["settings"]["retries"] = "x";
  auto got = ParseConfig(j.dump());
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_EQ(Dump(*got), Dump(*ParseConfig(kDocument)));
  // Length is computed later, so a Length in the document is not read and the field keeps its
  // default of 0.
  EXPECT_EQ(got->Tables[0].Device.Commands[0].Ops[0].Length, 0);
}

// A null device, null settings values and null tag fields must parse, leaving the field absent or
// at its default.
TEST(ParseConfig, NullLeavesFieldsAbsent) {
  auto c = ParseConfig(R"({"device": null, "tables": [{"id": "t", "devices": [{"id": "d", "device":
      {"settings": {"port": null, "value": null}, "tags": [{"id": "x", "offset": null, "fixed": null}]}}]}]})");
  ASSERT_TRUE(c) << c.error().Text();
  const Device& d = c->Tables[0].Devices[0];
  EXPECT_FALSE(d.Device.Settings.Port);
  EXPECT_TRUE(d.Device.Settings.Value.IsAbsent());
  EXPECT_EQ(d.Device.Tags[0].Offset, 0);
  EXPECT_FALSE(d.Device.Tags[0].Fixed);
}

TEST(ParseConfig, WrongTypeFailsNamingTheKey) {
  struct Case {
    const char* doc;
    const char* path;
  };
  // Each case holds one bad value: a fraction or the exponent form 1e0 where an integer is wanted,
  // a string for a number or a boolean, one past the int64 maximum for idle, an interval past a
  // year, a fixed of 2147483648, which is one past the 32-bit int range, a non-object record and
  // non-array list, and a root that is not an object, reported as "(root)".
  const Case cases[] = {
      {R"({"tables":[{"devices":[{},{"device":{"settings":{"timeout":1.5}}}]}]})",
       "tables[0].devices[1].device.settings.timeout"},
      {R"({"device":{"settings":{"port":"502"}}})", "device.settings.port"},
      {R"({"device":{"settings":{"unit":1e0}}})", "device.settings.unit"},
      {R"({"device":{"settings":{"idle":9223372036854775808}}})", "device.settings.idle"},
      {R"({"device":{"settings":{"interval":"60"}}})", "device.settings.interval"},
      // Past a year: would overflow into a period of nothing.
      {R"({"tables":[{"devices":[{"device":{"settings":{"interval":1e17}}}]}]})",
       "tables[0].devices[0].device.settings.interval"},
      {R"({"device":{"settings":{"interval":31536001}}})", "device.settings.interval"},
      {R"({"device":{"settings":{"autoAddr":1}}})", "device.settings.autoAddr"},
      {R"({"device":{"settings":{"singleRegisterRead":"true"}}})", "device.settings.singleRegisterRead"},
      {R"({"device":{"settings":7}})", "device.settings"},
      {R"({"tables":{}})", "tables"},
      {R"({"tables":[{"id":5}]})", "tables[0].id"},
      {R"({"tables":[{"device":{"tags":[{"id":"a"},{"offset":"1"}]}}]})", "tables[0].device.tags[1].offset"},
      {R"({"tables":[{"device":{"tags":[{"area":3.5}]}}]})", "tables[0].device.tags[0].area"},
      {R"({"tables":[{"device":{"tags":[{"fixed":2147483648}]}}]})", "tables[0].device.tags[0].fixed"},
      {R"({"tables":[{"device":{"tags":[{"tagValue":{"minRaw":"0"}}]}}]})",
       "tables[0].device.tags[0].tagValue.minRaw"},
      {R"({"tables":[{"device":{"tags":[{"range":{"conditions":[{"value":true}]}}]}}]})",
       "tables[0].device.tags[0].range.conditions[0].value"},
      {R"({"tables":[{"device":{"tags":[{"index":-1.25}]}}]})", "tables[0].device.tags[0].index"},
      {R"({"tables":[{"devices":[{"device":{"commands":[{"ops":[{"single":"no"}]}]}}]}]})",
       "tables[0].devices[0].device.commands[0].ops[0].single"},
      {R"({"tables":[{"devices":[{"device":{"commands":[{"params":[1]}]}}]}]})",
       "tables[0].devices[0].device.commands[0].params"},
      {R"({"tables":[{"devices":[{"table":false}]}]})", "tables[0].devices[0].table"},
      {R"([1,2])", "(root)"},
  };
  for (const Case& c : cases) {
    auto got = ParseConfig(c.doc);
    ASSERT_FALSE(got) << c.doc;
    // The path must appear inside double quotes, which also keeps a shorter path from matching
    // inside a longer one.
    EXPECT_NE(got.error().Text().find(std::string("\"") + c.path + "\""), std::string::npos)
        << c.doc << " -> " << got.error().Text();
    // The collecting mode meets the same error first.
    auto all = ConfigErrors(c.doc);
    ASSERT_FALSE(all.empty()) << c.doc;
    EXPECT_EQ(all.front().Text(), got.error().Text());
  }
}

// The dry run lists every wrong-typed value; the daemon's read still stops at
// the first of them.
TEST(ConfigErrors, ReadsOnPastEachBadValue) {
  // Each case lists the paths ConfigErrors must report, in the order checked below.
  struct Case {
    const char* name;
    const char* doc;
    std::vector<std::string> paths;  // in document order
  };
  // The fourth case puts driverType first and a table's device before its devices, even though the
  // text has them the other way round, so the order follows each record's fields and not the text
  // of the document.
  const Case cases[] = {
      {"tags of one list, and the settings beside them",
       R"({"device":{"tags":[{"offset":"1"},{"id":"ok"},{"area":1.5}],"settings":{"port":"502"}}})",
       {"device.tags[0].offset", "device.tags[2].area", "device.settings.port"}},
      {"a record reports its first bad key only, the next record its own",
       R"({"tables":[{"device":{"commands":[{"id":1,"name":2},{"ops":[{"single":"no"}]}]}}]})",
       {"tables[0].device.commands[0].id", "tables[0].device.commands[1].ops[0].single"}},
      {"every level: instance, table, device",
       R"({"name":5,"tables":[{"project":[],"devices":[{"id":7},{"device":{"settings":{"interval":1e17}}}]},7]})",
       {"name", "tables[0].project", "tables[0].devices[0].id", "tables[0].devices[1].device.settings.interval",
        "tables[1]"}},
      {"a list of the wrong type, and the fields after it",
       R"({"tables":[{"devices":{},"device":{"tags":5}}],"driverType":false})",
       {"driverType", "tables[0].device.tags", "tables[0].devices"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto all = ConfigErrors(c.doc);
    std::vector<std::string> texts;
    for (const base::Error& e : all) texts.push_back(e.Text());
    // The count is checked first, so a missing or extra error fails with every text printed.
    ASSERT_EQ(all.size(), c.paths.size()) << ::testing::PrintToString(texts);
    for (size_t i = 0; i < all.size(); ++i)
      EXPECT_NE(texts[i].find(std::string("\"") + c.paths[i] + "\""), std::string::npos) << texts[i];
    auto first = ParseConfig(c.doc);
    ASSERT_FALSE(first);
    // ParseConfig stops at the first error, which must be the first one the collecting run lists.
    EXPECT_EQ(first.error().Text(), texts.front());
  }
  // A small valid document yields no errors at all.
  EXPECT_TRUE(ConfigErrors(R"({"tables":[{"id":"t","devices":[{"id":"d"}]}]})").empty());
  auto notJson = ConfigErrors("{");
  ASSERT_EQ(notJson.size(), 1u);
  // rfind with position 0 succeeds only at the start, so this checks that the text begins with
  // "json: ".
  EXPECT_EQ(notJson[0].Text().rfind("json: ", 0), 0u);
}

// 365 * 24 * 3600 = 31536000 seconds is accepted exactly; the case list above shows that 31536001
// already fails.
TEST(ParseConfig, AYearIsTheLongestInterval) {
  auto year = ParseConfig(R"({"device":{"settings":{"interval":31536000}}})");
  ASSERT_TRUE(year) << year.error().Text();
  EXPECT_EQ(year->Device.Settings.Interval, 31536000.0);
  auto longer = ParseConfig(R"({"device":{"settings":{"interval":1e17}}})");
  ASSERT_FALSE(longer);
  // The error prints 1e17 as a whole number and names the limit in seconds.
  EXPECT_EQ(longer.error().Text(),
            "json: cannot unmarshal number 100000000000000000 into field \"device.settings.interval\" of type poll interval of at "
            "most 31536000 seconds (a year)");
}

TEST(ParseConfig, NotJsonFails) {
  // Covers an empty input, a truncated object, a missing value, bare words and text after a
  // complete object; all must fail as JSON errors.
  for (const char* doc : {"", "{", "{\"id\":}", "not json", "{\"id\":\"a\"} trailing"}) {
    auto got = ParseConfig(doc);
    ASSERT_FALSE(got) << doc;
    EXPECT_EQ(got.error().Text().rfind("json: ", 0), 0u) << got.error().Text();
  }
}

TEST(ParseCommand, OpValueKeyInAnyCase) {
  for (const char* key : {"Value", "value", "VALUE"}) {
    // Splices the key under test into an otherwise fixed op, so that only the letter case of the
    // value key changes between runs.
    std::string doc = std::string(R"({"name":"n","ops":[{"offset":1,"area":"coil","dataType":"Boolean",")") + key +
                      R"(":true}]})";
    auto c = ParseCommand(doc);
    ASSERT_TRUE(c) << c.error().Text();
    ASSERT_EQ(c->Ops.size(), 1u);
    EXPECT_EQ(c->Ops[0].Value.ToJson(), json(true)) << key;
    EXPECT_EQ(c->Ops[0].Area, "coil");
  }
}

TEST(ParseCommand, ErrorsNameTheKey) {
  // A fraction for the integer offset must fail, and the path starts at the command body, without
  // the "device.commands" prefix.
  auto c = ParseCommand(R"({"ops":[{"offset":2.5}]})");
  ASSERT_FALSE(c);
  EXPECT_NE(c.error().Text().find("\"ops[0].offset\""), std::string::npos) << c.error().Text();
}

// A tag write body keeps both params and value, matches "Fixed" despite its capital, and never
// fills ValueBytes from a "ValueBytes" key.
TEST(ParseTag, WriteRequestBody) {
  auto t = ParseTag(R"({"id":"sp","offset":4,"area":3,"dataType":"FloatBE","params":12.5,"value":"ignored",
                       "Fixed":1,"ValueBytes":"AAAA"})");
  ASSERT_TRUE(t) << t.error().Text();
  EXPECT_EQ(t->ID, "sp");
  EXPECT_EQ(t->Params.ToJson(), json(12.5));
  EXPECT_EQ(t->Value.ToJson(), json("ignored"));
  EXPECT_EQ(t->Fixed, 1);
  EXPECT_TRUE(t->ValueBytes.empty());

  // The tag is the root record, so the path of its wrong-typed area is just the key.
  auto bad = ParseTag(R"({"id":"sp","area":"3"})");
  ASSERT_FALSE(bad);
  EXPECT_NE(bad.error().Text().find("\"area\""), std::string::npos) << bad.error().Text();
}

}  // namespace
}  // namespace models
