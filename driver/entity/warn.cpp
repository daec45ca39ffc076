/*
 * Formats warning times as RFC 3339 with whole seconds, and encodes warnings, recoveries and their
 * tags as JSON. The private Encoder wraps a Writer and sends every floating-point number through
 * one check. A non-finite number is written as null so the writer's nesting stays intact, and only
 * the first such error is kept. Each ToJson builds its whole object into a local string and then
 * calls finish, which drops that text and returns the kept error if there is one. Empty lists are
 * written as null rather than [].
 */
#include "driver/entity/warn.h"

#include <cmath>
#include <cstdio>
#include <ctime>

#include "base/format.h"
#include "base/json.h"

namespace entity {

std::string FormatRfc3339Seconds(const ZonedTime& t) {
  // With no offset, the process's local zone applies, and the whole result comes from
  // base::Rfc3339Local.
  if (!t.Offset) return base::Rfc3339Local(t.At, 0);
  using namespace std::chrono;
  // floor, unlike a cast, handles times before the epoch: 23:59:59.5 on 1969-12-31 is -0.5 s,
  // which floors to -1 s and gives 23:59:59, while truncation would give 1970-01-01T00:00:00.
  // Adding the offset lets the UTC breakdown below show the wall-clock time of that zone.
  int64_t secs = floor<seconds>(t.At.time_since_epoch()).count() + *t.Offset;
  time_t tt = static_cast<time_t>(secs);
  std::tm tm{};
  // The shifted seconds are broken down as UTC. For example, 06:07:09 plus 28800 gives 14:07:09.
  gmtime_r(&tt, &tm);
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                tm.tm_hour, tm.tm_min, tm.tm_sec);
  std::string s = buf;
  int32_t off = *t.Offset;
  // A zero offset is written as Z, never as +00:00.
  if (off == 0) return s + "Z";
  char sign = off < 0 ? '-' : '+';
  // The offset is widened before it is negated. Its magnitude gives hours and minutes: -12600
  // gives 3 and 210 % 60 = 30, written -03:30. Any seconds below a whole minute are dropped.
  int64_t a = off < 0 ? -static_cast<int64_t>(off) : off;
  std::snprintf(buf, sizeof buf, "%c%02d:%02d", sign, static_cast<int>(a / 3600), static_cast<int>(a / 60 % 60));
  return s + buf;
}

namespace {

using base::json::Writer;

// Writes numbers and remembers the first one JSON cannot carry.
class Encoder {
 public:
  explicit Encoder(std::string& out) : w(out) {}
  Writer w;
  // Holds the first non-finite number met; later ones do not replace it.
  std::optional<base::Error> err;

  void Number(double v) {
    if (!std::isfinite(v)) {
      if (!err) err = base::Error("json: unsupported value: " + base::PlainNumber(v));
      // Writing null keeps the slot filled, so the JSON stays well formed until finish drops it.
      w.Null();
      return;
    }
    w.Number(v);
  }
  void OptNumber(const std::optional<double>& v) {
    if (v)
      Number(*v);
    else
      w.Null();
  }
  void Value(const base::Value& v) {
    // Floats are widened and checked like doubles. Every other kind of value goes to the writer
    // unchanged.
    if (const double* d = v.Get<double>()) return Number(*d);
    if (const float* f = v.Get<float>()) return Number(static_cast<double>(*f));
    w.Value(v);
  }
  void Strings(const std::vector<std::string>& l) {
    // An empty list is written as null, not [], both for ID lists and for warning types.
    if (l.empty()) {
      w.Null();
      return;
    }
    w.BeginArray();
    for (const auto& s : l) w.String(s);
    w.EndArray();
  }
  // Writes the tag's keys without braces, so the caller owns the enclosing object. WarnTagObject
  // uses this to put "value" beside the tag's keys. Each absent optional becomes null.
  void TagFields(const Tag& t) {
    w.Key("id").String(t.ID);
    w.Key("name").String(t.Name);
    w.Key("tagValue");
    if (t.TagValue) {
      w.BeginObject();
      w.Key("minValue"); OptNumber(t.TagValue->MinValue);
      w.Key("maxValue"); OptNumber(t.TagValue->MaxValue);
      w.Key("minRaw"); OptNumber(t.TagValue->MinRaw);
      w.Key("maxRaw"); OptNumber(t.TagValue->MaxRaw);
      w.EndObject();
    } else {
      w.Null();
    }
    w.Key("fixed");
    if (t.Fixed)
      w.Int(*t.Fixed);
    else
      w.Null();
    w.Key("mod"); OptNumber(t.Mod);
    w.Key("range");
    if (!t.Range) {
      w.Null();
      return;
    }
    const Range& r = *t.Range;
    w.BeginObject();
    w.Key("method").String(r.Method);
    w.Key("minValue"); OptNumber(r.MinValue);
    w.Key("maxValue"); OptNumber(r.MaxValue);
    w.Key("conditions");
    // An empty condition list is written as null, like the other lists.
    if (r.Conditions.empty()) {
      w.Null();
    } else {
      w.BeginArray();
      for (const RangeCondition& c : r.Conditions) {
        w.BeginObject();
        w.Key("mode").String(c.Mode);
        w.Key("condition").String(c.Condition);
        w.Key("minValue"); OptNumber(c.MinValue);
        w.Key("maxValue"); OptNumber(c.MaxValue);
        w.Key("value"); OptNumber(c.Value);
        w.Key("defaultCondition").Bool(c.DefaultCondition);
        w.Key("invalidType").String(c.InvalidType);
        w.EndObject();
      }
      w.EndArray();
    }
    w.Key("active").String(r.Active);
    w.Key("fixedValue"); OptNumber(r.FixedValue);
    w.Key("invalidAction").String(r.InvalidAction);
    w.EndObject();
  }
  void WarnTagObject(const WarnTag& t) {
    w.BeginObject();
    TagFields(t.Tag);
    w.Key("value"); Value(t.Value);
    w.EndObject();
  }
  void WarnTags(const std::vector<WarnTag>& l) {
    if (l.empty()) {
      w.Null();
      return;
    }
    w.BeginArray();
    for (const auto& t : l) WarnTagObject(t);
    w.EndArray();
  }
};

// The text is returned only if no number failed. Otherwise the partial JSON is dropped and the
// first error is returned.
base::Result<std::string> finish(std::string s, const Encoder& e) {
  if (e.err) return base::Fail(*e.err);
  return s;
}

}  // namespace

base::Result<std::string> ToJson(const WarnTag& t) {
  std::string s;
  Encoder e(s);
  e.WarnTagObject(t);
  return finish(std::move(s), e);
}

base::Result<std::string> ToJson(const WarnSend& x) {
  std::string s;
  Encoder e(s);
  Writer& w = e.w;
  w.BeginObject();
  w.Key("id").String(x.ID);
  w.Key("table").BeginObject().Key("id").String(x.TableID).EndObject();
  w.Key("tableData").BeginObject();
  // tableData always has an empty table and null data; only its id comes from the warning.
  w.Key("table").String("").Key("id").String(x.TableDataID).Key("data").Null();
  w.EndObject();
  w.Key("level").String(x.Level);
  w.Key("ruleid").String(x.Ruleid);
  w.Key("fields"); e.WarnTags(x.Fields);
  w.Key("type"); e.Strings(x.WarningType);
  w.Key("processed").String(x.Processed);
  w.Key("time").String(x.Time);
  w.Key("alert").Bool(x.Alert);
  w.Key("status").String(x.Status);
  w.Key("handle").Bool(x.Handle);
  w.Key("desc").String(x.Desc);
  w.EndObject();
  return finish(std::move(s), e);
}

base::Result<std::string> ToJson(const WarnRecoverySend& x) {
  std::string s;
  Encoder e(s);
  Writer& w = e.w;
  w.BeginObject();
  w.Key("id"); e.Strings(x.ID);
  w.Key("data").BeginObject();
  w.Key("recoveryTime").String(x.Data.Time);
  w.Key("recoveryFields"); e.WarnTags(x.Data.Fields);
  w.EndObject();
  w.EndObject();
  return finish(std::move(s), e);
}

}  // namespace entity
