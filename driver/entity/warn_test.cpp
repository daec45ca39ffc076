/*
 * Tests the entity package's JSON and time formats. It covers RFC 3339 output with an explicit
 * offset and with the process's zone, and the key order and null rules of warnings and recoveries.
 * It also checks that non-finite numbers are rejected, that point fields are sorted with the last
 * duplicate kept, and that tag texts prepared ahead or escaped piecewise read the same as the
 * plain description. Expected strings are compared whole, so any change in key order, spacing or
 * number form breaks them.
 */
#include "driver/entity/warn.h"

#include <cstdlib>
#include <ctime>
#include <limits>

#include <gtest/gtest.h>

#include "base/json.h"

#include "driver/entity/point.h"
#include "driver/entity/write_point.h"

namespace {

using namespace std::chrono;

// 2024-03-05T06:07:09.750Z
const system_clock::time_point kT = sys_days{2024y / 3 / 5} + 6h + 7min + 9s + 750ms;

TEST(FormatRfc3339Seconds, OffsetOfTheTime) {
  struct Case {
    entity::ZonedTime t;
    const char* want;
  };
  // UTC gives Z. An offset of +8 h moves 06:07 to 14:07, and -3.5 h gives 02:37 with -03:30. An
  // offset of +18 h crosses midnight into 2024-03-06. Half a second before the epoch floors to
  // 23:59:59.
  const Case cases[] = {
      {entity::ZonedTime::UTC(kT), "2024-03-05T06:07:09Z"},
      {{kT, 8 * 3600}, "2024-03-05T14:07:09+08:00"},
      {{kT, -(3 * 3600 + 30 * 60)}, "2024-03-05T02:37:09-03:30"},
      {{kT, 18 * 3600}, "2024-03-06T00:07:09+18:00"},
      {entity::ZonedTime::UTC(sys_days{1969y / 12 / 31} + 23h + 59min + 59s + 500ms), "1969-12-31T23:59:59Z"},
  };
  for (const auto& c : cases) EXPECT_EQ(entity::FormatRfc3339Seconds(c.t), c.want);
}

TEST(FormatRfc3339Seconds, LocalZone) {
  // TZ is saved and later restored, or unset if it was absent, so later tests in the process see
  // the zone they started with. tzset makes each change take effect.
  const char* old = std::getenv("TZ");
  std::string saved = old ? old : "";
  setenv("TZ", "Asia/Shanghai", 1);
  tzset();
  // kT is 06:07:09Z, so a UTC+8 zone gives 14:07:09 with +08:00, and the UTC zone below gives Z.
  EXPECT_EQ(entity::FormatRfc3339Seconds(entity::ZonedTime::Local(kT)), "2024-03-05T14:07:09+08:00");
  setenv("TZ", "UTC", 1);
  tzset();
  EXPECT_EQ(entity::FormatRfc3339Seconds(entity::ZonedTime::Local(kT)), "2024-03-05T06:07:09Z");
  if (old)
    setenv("TZ", saved.c_str(), 1);
  else
    unsetenv("TZ");
  tzset();
}

// Only ID, Name and value are set, so every tag setting is absent and encoded as null. The
// non-ASCII name checks that such text is written as is.
entity::WarnTag tag(std::string id, base::Value v) {
  entity::WarnTag t;
  t.Tag.ID = std::move(id);
  t.Tag.Name = "温度";
  t.Value = std::move(v);
  return t;
}

TEST(WarnJson, KeysInOrder) {
  entity::WarnSend w;
  w.ID = "w1";
  w.TableID = "t1";
  w.TableDataID = "d1";
  w.Level = "high";
  w.Ruleid = "r1";
  // Fixed 2 and a range with one condition make those members appear as values, while tagValue and
  // mod stay null.
  w.Fields = {tag("temp", 12.5)};
  w.Fields[0].Tag.Fixed = 2;
  entity::Range r;
  r.Method = "valid";
  r.MinValue = 0;
  // Aggregate order: mode, condition, minValue 1, maxValue 2, no value, defaultCondition true,
  // invalidType x.
  r.Conditions.push_back({"number", "range", 1, 2, std::nullopt, true, "x"});
  w.Fields[0].Tag.Range = r;
  w.WarningType = {"a", "b"};
  w.Processed = "no";
  w.Time = "2024-03-05T14:07:09+08:00";
  w.Alert = true;
  w.Status = "s";
  w.Desc = "d";
  auto j = entity::ToJson(w);
  ASSERT_TRUE(j) << j.error().Text();
  // Unset strings such as active and invalidAction are written as "", not null. handle is left
  // false and still appears.
  EXPECT_EQ(*j,
            R"({"id":"w1","table":{"id":"t1"},"tableData":{"table":"","id":"d1","data":null},"level":"high",)"
            R"("ruleid":"r1","fields":[{"id":"temp","name":"温度","tagValue":null,"fixed":2,"mod":null,)"
            R"("range":{"method":"valid","minValue":0,"maxValue":null,"conditions":[{"mode":"number",)"
            R"("condition":"range","minValue":1,"maxValue":2,"value":null,"defaultCondition":true,)"
            R"("invalidType":"x"}],"active":"","fixedValue":null,"invalidAction":""},"value":12.5}],)"
            R"("type":["a","b"],"processed":"no","time":"2024-03-05T14:07:09+08:00","alert":true,)"
            R"("status":"s","handle":false,"desc":"d"})");

  entity::WarnRecoverySend rec;
  rec.ID = {"w1", "w2"};
  // With no recovery fields, the empty list is written as null.
  rec.Data.Time = "2024-03-05T06:07:09Z";
  auto rj = entity::ToJson(rec);
  ASSERT_TRUE(rj);
  EXPECT_EQ(*rj, R"({"id":["w1","w2"],"data":{"recoveryTime":"2024-03-05T06:07:09Z","recoveryFields":null}})");
}

TEST(WarnJson, NonFiniteNumbersCannotBeEncoded) {
  entity::WarnSend w;
  // A NaN in a tag's value fails the whole warning, and the message names it NaN.
  w.Fields = {tag("a", std::numeric_limits<double>::quiet_NaN())};
  auto j = entity::ToJson(w);
  ASSERT_FALSE(j);
  EXPECT_EQ(j.error().Text(), "json: unsupported value: NaN");

  entity::WarnTag t = tag("a", 1);
  // An infinite tag setting also fails, named +Inf, even though the tag's value 1 is fine.
  t.Tag.Mod = std::numeric_limits<double>::infinity();
  auto tj = entity::ToJson(t);
  ASSERT_FALSE(tj);
  EXPECT_EQ(tj.error().Text(), "json: unsupported value: +Inf");
}

// For the duplicates b 2.0 and then 3.5, the 3.5 is kept. Byte order puts B before a, and a before
// a__invalid. 1e21 is written as 1e+21 and 1e-7 stays 1e-7. With no FieldTypes, fieldTypes is
// null.
TEST(WritePointJson, FieldsAscendingLastWins) {
  std::vector<entity::WritePointField> f = {
      {"b", 2.0}, {"a", std::string("x\"y")}, {"b", 3.5}, {"B", 1e21}, {"a__invalid", 1e-7}};
  std::map<std::string, std::string> types = {{"z", "float"}, {"a", "string"}};
  entity::WritePoint w;
  w.ID = "d1";
  w.CID = "c";
  w.Fields = f;
  w.UnixTime = 1709618829000;
  std::string out = "prefix:";
  // AppendJson appends, so the prefix stays in front.
  ASSERT_TRUE(entity::AppendJson(out, w));
  EXPECT_EQ(out, R"(prefix:{"id":"d1","cid":"c","source":"device","fields":{"B":1e+21,"a":"x\"y",)"
                 R"("a__invalid":1e-7,"b":3.5},"time":1709618829000,"fieldTypes":null})");
  out.clear();
  w.FieldTypes = &types;
  // With one field and a FieldTypes map, fieldTypes is written in the map's ascending key order (a
  // before z), and 2.0 is written as 2.
  w.Fields = std::span(f).first(1);
  ASSERT_TRUE(entity::AppendJson(out, w));
  EXPECT_EQ(out, R"({"id":"d1","cid":"c","source":"device","fields":{"b":2},"time":1709618829000,)"
                 R"("fieldTypes":{"a":"string","z":"float"}})");

  f.push_back({"c", -std::numeric_limits<double>::infinity()});
  w.Fields = f;
  // The non-finite check runs before anything is appended, so out keeps its text when encoding
  // fails.
  out = "keep";
  auto r = entity::AppendJson(out, w);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "json: unsupported value: -Inf");
  EXPECT_EQ(out, "keep");

  // Past the few elements a sort handles by insertion: ten keys, each given
  // four times in turn, the last value of each wins.
  f.clear();
  // Keys run k9 down to k0, four times over. The last round is round 3, so each kN ends with the
  // value 30 + N.
  for (int round = 0; round < 4; ++round)
    for (int k = 9; k >= 0; --k) f.push_back({"k" + std::to_string(k), double(round * 10 + k)});
  // w.Fields views f's elements, so the writes into f below change what is encoded without
  // reassigning it. f keeps its 40 elements, so the view stays valid.
  w.Fields = f;
  w.FieldTypes = nullptr;
  out.clear();
  ASSERT_TRUE(entity::AppendJson(out, w));
  EXPECT_NE(out.find(R"("fields":{"k0":30,"k1":31,"k2":32,"k3":33,"k4":34,"k5":35,"k6":36,"k7":37,"k8":38,"k9":39})"),
            std::string::npos)
      << out;

  // As many fields again, in another order: the order of the call before no
  // longer holds. Then the same keys once more, with other values.
  for (int i = 0; i < 40; ++i) f[i] = {"k" + std::to_string(i % 10), double(i)};
  out.clear();
  // Same count, new order: the kept order no longer sorts the keys and must be rebuilt. Key i % 10
  // with value i still leaves 30 + N as the last value of each key.
  ASSERT_TRUE(entity::AppendJson(out, w));
  EXPECT_NE(out.find(R"("fields":{"k0":30,"k1":31,"k2":32,"k3":33,"k4":34,"k5":35,"k6":36,"k7":37,"k8":38,"k9":39})"),
            std::string::npos)
      << out;
  // Keys and positions are unchanged and only the values differ. The kept order still holds, and
  // the last value of each key is now -(30 + N).
  for (int i = 0; i < 40; ++i) f[i].Value = double(-i);
  out.clear();
  ASSERT_TRUE(entity::AppendJson(out, w));
  EXPECT_NE(out.find(R"("fields":{"k0":-30,"k1":-31,"k2":-32,"k3":-33,"k4":-34,"k5":-35,"k6":-36,"k7":-37,"k8":-38,"k9":-39})"),
            std::string::npos)
      << out;
}

// Tag texts made ahead stand in for the tags they were made for, in their
// positions only: a field list with a field missing, reordered or naming
// another tag reads exactly as without them.
TEST(FieldDescription, SameTextWithTagsMadeAhead) {
  // other shares a's ID but has a different name. So the expected texts tell a's own text apart
  // from one made for another tag with the same ID.
  entity::Tag a, b, c, other;
  a.ID = "a";
  a.Name = "A";
  b.ID = "b";
  b.Fixed = 2;
  c.ID = "c";
  c.Mod = 0.5;
  other.ID = "a";
  other.Name = "not A";
  const entity::Field fa{&a, base::Value(int64_t(1))}, fb{&b, base::Value(2.5)}, fc{&c, base::Value(true)},
      fo{&other, base::Value(int64_t(4))};
  // A field reads as {Tag:{...} Value:...} inside brackets, here with every tag setting shown as
  // <nil>.
  EXPECT_EQ(entity::Describe({fa}), "[{Tag:{ID:a Name:A TagValue:<nil> Fixed:<nil> Mod:<nil> Range:<nil>} Value:1}]");

  entity::TagDescriptions made;
  for (const entity::Tag* t : {&a, &b, &c}) made.Add(*t);
  // The lists are: all in order, one missing, reordered, a foreign tag first, a tag repeated, and
  // empty.
  const std::vector<std::vector<entity::Field>> lists = {
      {fa, fb, fc}, {fa, fc}, {fc, fa, fb}, {fo, fb, fc}, {fa, fb, fc, fa}, {}};
  for (const auto& fields : lists) {
    std::string with;
    // With texts made ahead, the result must match Describe exactly.
    entity::AppendDescription(with, fields, &made);
    EXPECT_EQ(with, entity::Describe(fields));
  }
}

// The escaped description reads as the description escaped whole, with tag
// texts made ahead or not, whatever the names and values hold.
TEST(FieldDescription, EscapedReadsAsTheWholeEscaped) {
  entity::Tag plain, odd, cut;
  plain.ID = "a";
  plain.Name = "A";
  odd.ID = "b";
  // Holds quotes, a backslash, a tab, non-ASCII text and a control byte, any of which escaping may
  // change.
  odd.Name = "say \"hi\" \\ tab\t 电压 \x01";
  cut.ID = "c";
  cut.Name = "bad \xe7\x94 end \xff";  // a UTF-8 sequence cut short, a byte that starts none
  const std::vector<entity::Field> fields = {{&plain, base::Value(int64_t(1))},
                                             {&odd, base::Value(std::string("q\"\\\n"))},
                                             {&cut, base::Value(std::string("\xe7\x94"))},
                                             {&odd, base::Value(2.5)}};
  entity::TagDescriptions made;
  for (const entity::Tag* t : {&plain, &odd, &cut}) made.Add(*t);
  std::string whole;
  // The reference escapes the finished description in one pass.
  base::json::AppendEscaped(whole, entity::Describe(fields));
  ASSERT_NE(whole, entity::Describe(fields));  // the case has something to escape
  // Runs once without prepared texts and once with them.
  const entity::TagDescriptions* const ways[] = {nullptr, &made};
  for (const entity::TagDescriptions* m : ways) {
    // The prefix checks that the escaped text is appended to out rather than written over it.
    std::string escaped = "prefix ";
    entity::AppendDescriptionEscaped(escaped, fields, m);
    EXPECT_EQ(escaped, "prefix " + whole) << (m ? "made ahead" : "described now");
  }
}

}  // namespace
