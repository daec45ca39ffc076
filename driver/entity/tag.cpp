/*
 * Reads the tag definition and its nested settings from JSON, and renders a tag as text with
 * member names and values. Each FromJson opens the object with ObjectReader and reads its keys in
 * a fixed order through MRT_TRY. The first failing key ends the read, and members read after it
 * keep their earlier values. FromJson for Tag only forwards to ReadTagFields. AppendDescription
 * builds the text in place, and Describe wraps it to give a fresh string.
 */
#include "driver/entity/tag.h"

#include "base/format.h"
#include "base/json.h"

namespace entity {

using base::json::ObjectReader;

base::Result<void> FromJson(const nlohmann::json& j, const std::string& path, TagValue& out) {
  ObjectReader r(j, path);
  // If the reader could not open j, its error is returned before any member of out is set.
  if (!r.ok()) return r.error();
  MRT_TRY(r.Field("minValue", out.MinValue));
  MRT_TRY(r.Field("maxValue", out.MaxValue));
  MRT_TRY(r.Field("minRaw", out.MinRaw));
  MRT_TRY(r.Field("maxRaw", out.MaxRaw));
  return {};
}

base::Result<void> FromJson(const nlohmann::json& j, const std::string& path, RangeCondition& out) {
  ObjectReader r(j, path);
  if (!r.ok()) return r.error();
  MRT_TRY(r.Field("mode", out.Mode));
  MRT_TRY(r.Field("condition", out.Condition));
  MRT_TRY(r.Field("minValue", out.MinValue));
  MRT_TRY(r.Field("maxValue", out.MaxValue));
  MRT_TRY(r.Field("value", out.Value));
  MRT_TRY(r.Field("defaultCondition", out.DefaultCondition));
  MRT_TRY(r.Field("invalidType", out.InvalidType));
  return {};
}

base::Result<void> FromJson(const nlohmann::json& j, const std::string& path, Range& out) {
  ObjectReader r(j, path);
  if (!r.ok()) return r.error();
  MRT_TRY(r.Field("method", out.Method));
  MRT_TRY(r.Field("minValue", out.MinValue));
  MRT_TRY(r.Field("maxValue", out.MaxValue));
  MRT_TRY(r.Field("conditions", out.Conditions));
  MRT_TRY(r.Field("active", out.Active));
  MRT_TRY(r.Field("fixedValue", out.FixedValue));
  MRT_TRY(r.Field("invalidAction", out.InvalidAction));
  return {};
}

base::Result<void> ReadTagFields(const nlohmann::json& j, const std::string& path, Tag& out) {
  ObjectReader r(j, path);
  if (!r.ok()) return r.error();
  MRT_TRY(r.Field("id", out.ID));
  MRT_TRY(r.Field("name", out.Name));
  MRT_TRY(r.Field("tagValue", out.TagValue));
  MRT_TRY(r.Field("fixed", out.Fixed));
  MRT_TRY(r.Field("mod", out.Mod));
  MRT_TRY(r.Field("range", out.Range));
  return {};
}

base::Result<void> FromJson(const nlohmann::json& j, const std::string& path, Tag& out) {
  return ReadTagFields(j, path, out);
}

namespace {
// Writes a set number in base::GoNumber's form and an absent one as <nil>. Every absent member of
// the description uses that same text.
void AppendOpt(std::string& s, const std::optional<double>& v) {
  if (v)
    s += base::GoNumber(*v);
  else
    s += "<nil>";
}
}  // namespace

// Appends piecewise: a poll describes every tag it read, so no temporaries.
void AppendDescription(std::string& s, const Tag& t) {
  // Example: a tag with ID a, Name A and nothing else set gives {ID:a Name:A TagValue:<nil>
  // Fixed:<nil> Mod:<nil> Range:<nil>}. ID and Name are appended raw, without quoting or escaping.
  s.append("{ID:").append(t.ID).append(" Name:").append(t.Name).append(" TagValue:");
  if (t.TagValue) {
    s += "{MinValue:";
    AppendOpt(s, t.TagValue->MinValue);
    s += " MaxValue:";
    AppendOpt(s, t.TagValue->MaxValue);
    s += " MinRaw:";
    AppendOpt(s, t.TagValue->MinRaw);
    s += " MaxRaw:";
    AppendOpt(s, t.TagValue->MaxRaw);
    s += "}";
  } else {
    s += "<nil>";
  }
  s += " Fixed:";
  if (t.Fixed)
    s += std::to_string(*t.Fixed);
  else
    s += "<nil>";
  s += " Mod:";
  AppendOpt(s, t.Mod);
  s += " Range:";
  if (t.Range) {
    const Range& r = *t.Range;
    s.append("{Method:").append(r.Method).append(" MinValue:");
    AppendOpt(s, r.MinValue);
    s += " MaxValue:";
    AppendOpt(s, r.MaxValue);
    s += " Conditions:[";
    // Conditions are separated by single spaces inside the brackets, as in [{Mode:number ...}
    // {Mode:delta ...}]. An empty list gives [].
    for (size_t i = 0; i < r.Conditions.size(); ++i) {
      const RangeCondition& c = r.Conditions[i];
      if (i) s += " ";
      s.append("{Mode:").append(c.Mode).append(" Condition:").append(c.Condition).append(" MinValue:");
      AppendOpt(s, c.MinValue);
      s += " MaxValue:";
      AppendOpt(s, c.MaxValue);
      s += " Value:";
      AppendOpt(s, c.Value);
      // DefaultCondition is a plain bool, so it is written as true or false and never as <nil>.
      s.append(" DefaultCondition:").append(c.DefaultCondition ? "true" : "false");
      s.append(" InvalidType:").append(c.InvalidType).append("}");
    }
    s.append("] Active:").append(r.Active).append(" FixedValue:");
    AppendOpt(s, r.FixedValue);
    s.append(" InvalidAction:").append(r.InvalidAction).append("}");
  } else {
    s += "<nil>";
  }
  s += "}";
}

// Gives the same text as AppendDescription, for a caller with no string to append to.
std::string Describe(const Tag& t) {
  std::string s;
  AppendDescription(s, t);
  return s;
}

}  // namespace entity
