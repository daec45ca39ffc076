/*
 * Checks the pure stream pieces and the records around them with table-driven cases: the answer
 * bytes StreamAnswer builds for successes and failures, header decoding, instance decoding with
 * the DeviceTables lookups it feeds, and the JSON of report records. Each case puts its name or
 * input into the failure message.
 */
#include "driver/streams.h"

#include <cmath>
#include <limits>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "driver/device_tables.h"
#include "driver/entity/instance.h"
#include "driver/entity/report.h"

namespace driver {
namespace {

// Wraps a parsed JSON literal so a Value can carry nested objects and lists; nlohmann's parse
// throws on bad text, so only valid literals are passed here.
base::Value Tree(const char* json) {
  return base::Value(base::JsonTree{std::make_shared<const nlohmann::json>(nlohmann::json::parse(json))});
}

TEST(StreamAnswer, EveryKeyAlwaysWritten) {
  struct Case {
    const char* name;
    base::Result<base::Value> outcome;
    std::string want;
  };
  const Case cases[] = {
      {"success without result", base::Value(), R"({"code":200,"error":"","result":null})"},
      {"schema text", base::Value("{\"a\":1}"), R"({"code":200,"error":"","result":"{\"a\":1}"})"},
      {"number", base::Value(12.0), R"({"code":200,"error":"","result":12})"},
      {"map keys ascending", Tree(R"({"b":[1,2.5],"a":true})"),
       R"({"code":200,"error":"","result":{"a":true,"b":[1,2.5]}})"},
      {"failure", base::Fail("未找到相关设备"), R"({"code":400,"error":"未找到相关设备","result":null})"},
      {"failure text escaped", base::Fail("a\"b\n"), R"({"code":400,"error":"a\"b\n","result":null})"},
      // A result JSON cannot carry leaves the answer empty; it is sent all the same.
      {"NaN", base::Value(std::nan("")), ""},
      {"list", Tree(R"([1,"a"])"), R"({"code":200,"error":"","result":[1,"a"]})"},
  };
  for (const auto& c : cases) EXPECT_EQ(StreamAnswer(c.outcome), c.want) << c.name;

  // Infinity nested inside a list also empties the answer, not only a non-finite top-level number.
  nlohmann::json inf = nlohmann::json::array({1.0, std::numeric_limits<double>::infinity()});
  EXPECT_EQ(StreamAnswer(base::Value(base::JsonTree{std::make_shared<const nlohmann::json>(inf)})), "");
}

TEST(DecodeHttpHeaders, ObjectOfTextLists) {
  struct Case {
    const char* headers;
    HttpHeaders want;
  };
  const Case good[] = {
      {"", {}},
      {"null", {}},
      {R"({"Accept":["a","b"],"X-Id":[]})", {{"Accept", {"a", "b"}}, {"X-Id", {}}}},
  };
  for (const auto& c : good) {
    auto h = DecodeHttpHeaders(c.headers);
    ASSERT_TRUE(h) << c.headers << ": " << h.error().Text();
    EXPECT_EQ(*h, c.want) << c.headers;
  }
  // Truncated text, a text where a list belongs, a list of numbers, a top-level array and a
  // top-level string all fail; rfind from position 0 checks the prefix.
  for (const char* bad : {"{\"Accept\":", R"({"Accept":"a"})", R"({"Accept":[1]})", "[]", "\"x\""}) {
    auto h = DecodeHttpHeaders(bad);
    ASSERT_FALSE(h) << bad;
    EXPECT_EQ(h.error().Text().rfind("httpProxy流错误:", 0), 0u) << h.error().Text();
  }
}

TEST(StartConfiguration, LookupsAndFrameworkKeys) {
  // Keys differ in case here (ID, groupid, Devices) and an unknown key is present, yet decoding
  // succeeds and fills ID, Debug, GroupID and the devices of t2.
  auto inst = entity::DecodeInstance(R"({"ID":"i1","Debug":true,"groupid":"g7","unknown":{"x":1},
      "tables":[{"id":"t1","devices":[{"id":"d1"},{"id":"d2"}]},
                {"id":"t2","Devices":[{"id":"d1","device":{}}]}]})");
  ASSERT_TRUE(inst) << inst.error().Text();
  EXPECT_EQ(inst->ID, "i1");
  EXPECT_EQ(inst->Debug, true);
  EXPECT_EQ(inst->GroupID, "g7");

  DeviceTables t;
  t.Replace(*inst);
  EXPECT_EQ(t.TableOf("d1"), "t2");  // the last table listing the device wins
  EXPECT_EQ(t.TablesOf("d1"), (std::set<std::string>{"t1", "t2"}));
  EXPECT_EQ(t.TableOf("d2"), "t1");
  EXPECT_EQ(t.TableOf("nope"), std::nullopt);
  EXPECT_TRUE(t.TablesOf("nope").empty());

  // A new configuration replaces, not merges.
  auto next = entity::DecodeInstance(R"({"tables":[{"id":"t3","devices":[{"id":"d9"}]}]})");
  ASSERT_TRUE(next);
  // An absent debug key stays unset rather than becoming false.
  EXPECT_EQ(next->Debug, std::nullopt);
  t.Replace(*next);
  EXPECT_EQ(t.TableOf("d1"), std::nullopt);
  EXPECT_EQ(t.TableOf("d9"), "t3");

  // Failures: text that is not JSON, tables as an object, debug as text and id as a number.
  for (const char* bad : {"{not json", R"({"tables":{"id":"t"}})", R"({"debug":"yes"})", R"({"id":5})"}) {
    EXPECT_FALSE(entity::DecodeInstance(bad)) << bad;
  }
}

TEST(ReportRecords, JsonKeysInOrder) {
  entity::Event e{"t1", "d1", "e1", 1700000000000, Tree(R"({"z":1,"a":"x"})")};
  // The record keys keep a fixed order, while the keys inside data come out ascending.
  EXPECT_EQ(*entity::ToJson(e),
            R"({"table":"t1","id":"d1","eventId":"e1","time":1700000000000,"data":{"a":"x","z":1}})");
  entity::Log l{"s-1", "ok", -1, "50%"};
  EXPECT_EQ(*entity::ToJson(l), R"({"serialNo":"s-1","status":"ok","time":-1,"desc":"50%"})");
  entity::TableData td{"t1", "d1", {{"b", base::Value(int64_t{2})}, {"a", base::Value(base::Bytes{1, 2})}}};
  // Bytes become base64 text, here the bytes 1 and 2 as AQI=.
  EXPECT_EQ(*entity::ToJson(td), R"({"table":"t1","id":"d1","data":{"a":"AQI=","b":2}})");
  EXPECT_EQ(*entity::ToJson(entity::TableData{"t", "d", {}}), R"({"table":"t","id":"d","data":{}})");

  // A non-finite number anywhere in the data makes ToJson fail, where StreamAnswer instead gives
  // empty bytes.
  e.Data = base::Value(std::nan(""));
  EXPECT_FALSE(entity::ToJson(e));
  td.Data["c"] = base::Value(-std::numeric_limits<float>::infinity());
  EXPECT_FALSE(entity::ToJson(td));
}

}  // namespace
}  // namespace driver
