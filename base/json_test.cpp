/*
 * Tests the house JSON rules with two small records, Inner and Outer, whose FromJson functions are
 * found by argument-dependent lookup and read fields through ObjectReader. ParseOuter parses text
 * and reads it at the root path, so each error names its field with the path that Read and
 * ObjectReader::Join build. The tests cover key matching, type errors, dynamic values, string
 * escaping and the Writer's layout.
 */
#include "base/json.h"

#include <gtest/gtest.h>

namespace base::json {
namespace {

struct Inner {
  int32_t n = 0;
  std::optional<double> f;
};
// MRT_TRY returns on the first failing field, so fields after it keep the values they had.
Result<void> FromJson(const Json& j, const std::string& path, Inner& out) {
  ObjectReader r(j, path);
  if (!r.ok()) return r.error();
  MRT_TRY(r.Field("n", out.n));
  MRT_TRY(r.Field("f", out.f));
  return {};
}
struct Outer {
  std::string id;
  std::vector<Inner> items;
  base::Value any;
};
Result<void> FromJson(const Json& j, const std::string& path, Outer& out) {
  ObjectReader r(j, path);
  if (!r.ok()) return r.error();
  MRT_TRY(r.Field("id", out.id));
  MRT_TRY(r.Field("items", out.items));
  MRT_TRY(r.Field("value", out.any));
  return {};
}

// The empty root path makes top-level fields appear as bare names, such as items[0].n with no
// leading dot.
Result<Outer> ParseOuter(std::string_view s) {
  auto j = Parse(s);
  if (!j) return Fail(j.error());
  Outer o;
  MRT_TRY(Read(*j, "", o));
  return o;
}

TEST(Json, CaseInsensitiveKeysAndUnknownIgnored) {
  auto o = ParseOuter(R"({"ID":"a","Items":[{"N":3,"F":1.5},{"n":-2}],"junk":{"x":1},"VALUE":"t"})");
  ASSERT_TRUE(o) << o.error().Text();
  EXPECT_EQ(o->id, "a");
  ASSERT_EQ(o->items.size(), 2u);
  EXPECT_EQ(o->items[0].n, 3);
  EXPECT_EQ(*o->items[0].f, 1.5);
  EXPECT_FALSE(o->items[1].f.has_value());  // absent stays absent
  EXPECT_EQ(*o->any.Get<std::string>(), "t");
}

// Find tries the exact key first, so "id" wins even though "Id" comes earlier in the text.
TEST(Json, ExactKeyWinsOverCaseVariant) {
  auto o = ParseOuter(R"({"Id":"x","id":"y"})");
  ASSERT_TRUE(o);
  EXPECT_EQ(o->id, "y");
}

// Each fragment must appear in the error text. 1.5 and "3" are not integers, and 3000000000 is
// above the int32 maximum. An object fails where an array is wanted, and 7 fails at items[0]
// because Inner's reader sees a number where it wants an object.
TEST(Json, TypeErrorsNameTheField) {
  struct Case {
    const char* doc;
    const char* fragment;
  } cases[] = {
      {R"({"items":[{"n":1.5}]})", "items[0].n"},
      {R"({"items":[{"n":"3"}]})", "items[0].n"},
      {R"({"items":[{"n":3000000000}]})", "items[0].n"},
      {R"({"id":5})", "\"id\""},
      {R"({"items":{"n":1}})", "items"},
      {R"({"items":[7]})", "items[0]"},
  };
  for (const auto& c : cases) {
    auto o = ParseOuter(c.doc);
    ASSERT_FALSE(o) << c.doc;
    EXPECT_NE(o.error().Text().find(c.fragment), std::string::npos) << o.error().Text();
  }
  auto bad = ParseOuter("{not json");
  ASSERT_FALSE(bad);
  // rfind from position 0 checks only that the error text starts with the prefix.
  EXPECT_EQ(bad.error().Text().rfind("json: ", 0), 0u);
}

// The assertions show that a number read into a Value comes out as a double, null leaves it
// absent, and an array keeps its mixed elements.
TEST(Json, NumbersAreDoublesInAnyValues) {
  auto o = ParseOuter(R"({"value":7})");
  ASSERT_TRUE(o);
  ASSERT_TRUE(o->any.Is<double>());
  EXPECT_EQ(*o->any.Get<double>(), 7.0);
  o = ParseOuter(R"({"value":null})");
  EXPECT_TRUE(o->any.IsAbsent());
  o = ParseOuter(R"({"value":[1,"a"]})");
  EXPECT_EQ(std::string(o->any.TypeName()), "[]interface {}");
  EXPECT_EQ(FormatValue(o->any), "[1 a]");
}

TEST(Json, QuotingKeepsTextAndEscapesOnlyWhatItMust) {
  const struct {
    std::string in, out;
  } cases[] = {
      {"", R"("")"},
      {"plain_text_13", R"("plain_text_13")"},  // grows the string past its inline buffer
      {"读取数据,返回值: [h0 数值=1]", R"("读取数据,返回值: [h0 数值=1]")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"\x01x\n\t", R"("\u0001x\n\t")"},
      {"ok \xff 数\xe6", R"("ok \ufffd 数\ufffd")"},  // a stray byte, a cut sequence at the end
      {std::string("x\0y", 3), R"("x\u0000y")"},
      // Past the 16-byte blocks the scan takes at once: a quote, a backslash,
      // text, a stray byte and a control byte, each in a later block.
      {std::string(20, 'a') + "\"" + std::string(15, 'b') + "\\数据\xff" + std::string(16, 'c') + "\x1f" +
           std::string(31, 'd'),
       "\"" + std::string(20, 'a') + R"(\")" + std::string(15, 'b') + R"(\\数据\ufffd)" + std::string(16, 'c') +
           R"(\u001f)" + std::string(31, 'd') + "\""},
  };
  for (const auto& c : cases) {
    // The prefix checks that AppendQuoted appends to the existing text rather than replacing it.
    std::string out = "prefix:";
    AppendQuoted(out, c.in);
    EXPECT_EQ(out, "prefix:" + c.out) << c.in;
  }
}

TEST(Json, WriterLaysOutKeysInOrderWithShortNumbers) {
  std::string s;
  Writer w(s);
  // Keys come out in call order, so z comes before a. Numbers take their shortest form, and the
  // bytes 1, 2, 3 are written as Base64.
  w.BeginObject().Key("z").Number(12).Key("a").Number(0.5).Key("b").Bytes({1, 2, 3});
  w.Key("t").String("a\"b\n<\x01").Key("l").BeginArray().Int(-1).Uint(2).Bool(true).Null().EndArray();
  // Tree writes the parsed object with its keys ascending and writes 1.0 as 1.
  w.Key("m").Tree(Json::parse(R"({"y":1.0,"x":[2]})"));
  w.Key("bad").String("\xff ok").EndObject();
  EXPECT_EQ(s, R"({"z":12,"a":0.5,"b":"AQID","t":"a\"b\n<\u0001","l":[-1,2,true,null],"m":{"x":[2],"y":1},"bad":"\ufffd ok"})");
}

}  // namespace
}  // namespace base::json
