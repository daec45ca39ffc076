#include "driver/entity/tag.h"

#include "base/format.h"
#include "base/json.h"

namespace entity {

using base::json::ObjectReader;

base::Result<void> FromJson(const nlohmann::json& j, const std::string& path, TagValue& out) {
  ObjectReader r(j, path);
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
std::string Opt(const std::optional<double>& v) { return v ? base::GoNumber(*v) : "<nil>"; }
}  // namespace

std::string Describe(const Tag& t) {
  std::string s = "{ID:" + t.ID + " Name:" + t.Name + " TagValue:";
  if (t.TagValue) {
    s += "{MinValue:" + Opt(t.TagValue->MinValue) + " MaxValue:" + Opt(t.TagValue->MaxValue) +
         " MinRaw:" + Opt(t.TagValue->MinRaw) + " MaxRaw:" + Opt(t.TagValue->MaxRaw) + "}";
  } else {
    s += "<nil>";
  }
  s += " Fixed:" + (t.Fixed ? std::to_string(*t.Fixed) : std::string("<nil>"));
  s += " Mod:" + Opt(t.Mod);
  s += " Range:";
  if (t.Range) {
    const Range& r = *t.Range;
    s += "{Method:" + r.Method + " MinValue:" + Opt(r.MinValue) + " MaxValue:" + Opt(r.MaxValue) + " Conditions:[";
    for (size_t i = 0; i < r.Conditions.size(); ++i) {
      const RangeCondition& c = r.Conditions[i];
      if (i) s += " ";
      s += "{Mode:" + c.Mode + " Condition:" + c.Condition + " MinValue:" + Opt(c.MinValue) +
           " MaxValue:" + Opt(c.MaxValue) + " Value:" + Opt(c.Value) +
           " DefaultCondition:" + (c.DefaultCondition ? "true" : "false") + " InvalidType:" + c.InvalidType + "}";
    }
    s += "] Active:" + r.Active + " FixedValue:" + Opt(r.FixedValue) + " InvalidAction:" + r.InvalidAction + "}";
  } else {
    s += "<nil>";
  }
  return s + "}";
}

}  // namespace entity
