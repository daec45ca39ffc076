// Data-point publishing: one device's values of one poll become one message.
#include <chrono>
#include <cmath>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "base/format.h"
#include "driver/app.h"
#include "driver/config.h"
#include "driver/convert/convert.h"
#include "driver/entity/write_point.h"
#include "logger/logger.h"
#include "utils/numberx/numberx.h"

namespace driver {

namespace {

// A tag ID of nothing but white space (ASCII and the Unicode spaces) names no tag.
bool blankID(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c == ' ' || (c >= '\t' && c <= '\r')) {
      ++i;
      continue;
    }
    auto next = [&](size_t k) { return i + k < s.size() ? static_cast<unsigned char>(s[i + k]) : 0u; };
    if (c == 0xC2 && (next(1) == 0x85 || next(1) == 0xA0)) {  // U+0085, U+00A0
      i += 2;
      continue;
    }
    if (c == 0xE1 && next(1) == 0x9A && next(2) == 0x80) {  // U+1680
      i += 3;
      continue;
    }
    if (c == 0xE2 && next(1) == 0x80 &&
        (next(2) <= 0x8A || next(2) == 0xA8 || next(2) == 0xA9 || next(2) == 0xAF)) {  // U+2000..200A, 2028, 2029, 202F
      i += 3;
      continue;
    }
    if (c == 0xE2 && next(1) == 0x81 && next(2) == 0x9F) {  // U+205F
      i += 3;
      continue;
    }
    if (c == 0xE3 && next(1) == 0x80 && next(2) == 0x80) {  // U+3000
      i += 3;
      continue;
    }
    return false;
  }
  return true;
}

// "%f": six decimals, and the special values spelled out.
std::string percentF(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  return fmt::format("{:.6f}", v);
}

// The logger of one WritePoints call, built on first use: a clean poll never
// pays for it.
class pointLog {
 public:
  pointLog(const base::Context& ctx, std::string_view table) : ctx_(ctx), table_(table) {}

  const base::Context& ctx() {
    if (!derived_) {
      base::Context c = logger::NewTableContext(ctx_, std::string(table_));
      std::string group = GetGroupID();
      if (!group.empty()) c = logger::NewGroupContext(c, std::move(group));
      derived_ = std::move(c);
    }
    return *derived_;
  }
  const logger::Logger& log() {
    if (!log_) log_ = logger::WithContext(ctx());
    return *log_;
  }

 private:
  const base::Context& ctx_;
  std::string_view table_;
  std::optional<base::Context> derived_;
  std::optional<logger::Logger> log_;
};

// Buffers reused by every call on the same thread, so that a steady stream of
// polls allocates almost nothing.
struct scratch {
  std::vector<entity::WritePointField> fields;
  size_t n = 0;
  std::string key;
  size_t lastJson = 256;  // size of the previous message: the next one is alike

  entity::WritePointField& next() {
    if (n == fields.size()) fields.emplace_back();
    return fields[n++];
  }
  void add(std::string_view key, double v) {
    auto& f = next();
    f.Key.assign(key);
    f.Value = v;
  }
  void add(std::string_view key, std::string_view suffix, double v) {
    auto& f = next();
    f.Key.assign(key);
    f.Key.append(suffix);
    f.Value = v;
  }
  void addText(std::string_view key, std::string_view suffix, std::string_view text) {
    auto& f = next();
    f.Key.assign(key);
    f.Key.append(suffix);
    if (auto* s = std::get_if<std::string>(&f.Value))
      s->assign(text);
    else
      f.Value = std::string(text);
  }
};

// How a value is published: numbers are converted and range-checked, bytes
// become hex text, the rest is coerced as it is.
enum class kind { absent, bytes, number, other };

kind kindOf(const base::Value& v) {
  switch (v.index()) {
    case 0:
      return kind::absent;
    case 2:
    case 3:
    case 4:
    case 5:
    case 6:
    case 7:
    case 8:
    case 9:
    case 10:
    case 11:
      return kind::number;
    case 13:
      return kind::bytes;
    default:
      return kind::other;  // bool, text, lists and maps
  }
}
static_assert(std::is_same_v<std::variant_alternative_t<2, base::ValueVariant>, int8_t> &&
              std::is_same_v<std::variant_alternative_t<11, base::ValueVariant>, double> &&
              std::is_same_v<std::variant_alternative_t<13, base::ValueVariant>, base::Bytes>);

}  // namespace

base::Result<void> app::WritePoints(const base::Context& ctx, const entity::Point& p) {
  std::string table;
  {
    auto t = resolveTable(p.Table, p.ID);
    if (!t) return base::Fail(t.error());
    table = std::move(*t);
  }
  if (p.ID.empty()) return base::Fail("设备id为空");
  if (p.Fields.empty()) return base::Fail("采集数据有空值");

  pointLog plog(ctx, table);
  thread_local scratch s;
  s.n = 0;

  for (const entity::Field& f : p.Fields) {
    const base::Value& v = f.Value;
    const kind k = kindOf(v);
    if (k == kind::absent) {
      plog.log().Warnf("存数据点: 设备表={},设备={}. 设备数据点值为空", table, p.ID);
      continue;
    }
    const std::string& id = f.Tag->ID;
    if (blankID(id)) {
      plog.log().Errorf("存数据点: 设备表={},设备={}. 设备数据点标识为空", table, p.ID);
      continue;
    }

    if (k == kind::bytes) {
      const base::Bytes& b = *v.Get<base::Bytes>();
      auto& out = s.next();
      out.Key.assign(id);
      std::string text = "hex__";
      text += base::HexLower(std::string_view(reinterpret_cast<const char*>(b.data()), b.size()));
      out.Value = std::move(text);
      continue;
    }
    if (k == kind::other) {
      auto r = numberx::GetValueByType("", v);
      if (!r) {
        logger::WithContext(logger::NewErrorContext(plog.ctx(), r.error()))
            .Errorf("存数据点: 设备表={},设备={},数据点={}. 设备数据点转类型失败", table, p.ID, id);
        continue;
      }
      if (const std::string* text = r->Get<std::string>())
        s.addText(id, "", *text);
      else
        s.add(id, *r->Get<double>());
      continue;
    }

    std::optional<convert::Decimal> raw;
    if (const double* d = v.Get<double>()) {
      if (std::isfinite(*d)) raw = convert::Decimal::FromDouble(*d);
      if (!raw) {
        plog.log().Errorf("存数据点: 设备表={},设备={},数据点={},值={}. 设备数据点值不合法", table, p.ID, id,
                          percentF(*d));
        continue;
      }
    } else if (const float* fl = v.Get<float>()) {
      if (std::isfinite(*fl)) raw = convert::Decimal::FromFloat(*fl);
      if (!raw) {
        plog.log().Errorf("存数据点: 设备表={},设备={},数据点={},值={}. 设备数据点值不合法", table, p.ID, id,
                          percentF(*fl));
        continue;
      }
    } else {
      // Every integer kind, read as a signed 64-bit value (2^63 and above wrap).
      raw = convert::Decimal::FromInt64(std::visit(
          [](const auto& x) -> int64_t {
            if constexpr (std::is_integral_v<std::decay_t<decltype(x)>>)
              return static_cast<int64_t>(x);
            else
              return 0;
          },
          v.variant()));
    }

    convert::Decimal d = convert::Value(*f.Tag, *raw);
    // Only range rules look at the previous value (and only they record one).
    std::optional<convert::Decimal> previous;
    if (f.Tag->Range) {
      s.key.assign(table).append("__").append(p.ID).append("__").append(id);
      if (auto prev = cacheValue_.Get(s.key)) previous = convert::Decimal::FromDouble(*prev);
    }
    convert::RangeResult rr = convert::Range(f.Tag->Range, previous, d);

    // Beyond the double range (a large multiplier) a value has no JSON form:
    // it costs its own field, like any other invalid value, not the whole poll.
    if (rr.newValue) {
      if (!std::isfinite(*rr.newValue)) {
        plog.log().Errorf("存数据点: 设备表={},设备={},数据点={},值={}. 设备数据点值不合法", table, p.ID, id,
                          percentF(*rr.newValue));
      } else {
        s.add(id, *rr.newValue);
        if (rr.isSave) cacheValue_.Put(s.key, *rr.newValue);
      }
    }
    if (rr.rawValue) {
      if (!std::isfinite(*rr.rawValue)) {
        plog.log().Errorf("存数据点: 设备表={},设备={},数据点={},值={}. 设备数据点值不合法", table, p.ID, id,
                          percentF(*rr.rawValue));
      } else {
        s.add(id, "__invalid", *rr.rawValue);
      }
    }
    if (!rr.invalidType.empty()) s.addText(id, "__invalid__type", rr.invalidType);
  }

  if (s.n == 0) return base::Fail("数据点为空值");

  int64_t time = p.UnixTime;
  if (time == 0)
    time = std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::system_clock::now().time_since_epoch())
               .count();

  entity::WritePoint w;
  w.ID = p.ID;
  w.CID = p.CID;
  w.Fields = std::span<const entity::WritePointField>(s.fields.data(), s.n);
  w.UnixTime = time;
  w.FieldTypes = p.FieldTypes ? &*p.FieldTypes : nullptr;
  // Filled in place: the queue hands back published messages, storage and all.
  thread_local PublishQueue::Message m;
  std::string& json = m.payload;
  json.clear();
  json.reserve(s.lastJson + s.lastJson / 8);
  MRT_TRY(entity::AppendJson(json, w));
  s.lastJson = json.size();

  if (logger::IsLevelEnabled(5))
    plog.log().Debugf("存数据点: 设备表={},设备={},数据={}. 保存数据成功", table, p.ID, json);

  SetTopic(m.topic, {"data", project_, table, p.ID});
  m.quiet = m.lazy = false;
  m.durable = true;
  m.deadline = std::chrono::steady_clock::now() + mqTimeout_;
  m.tick = p.Tick;
  m.outcome = p.Outcome;
  switch (queue_.Push(std::move(m), &m)) {
    case PublishQueue::Refusal::none:
      return base::Ok();
    case PublishQueue::Refusal::full:
      return base::Fail("发布队列已满,数据点未发布");
    case PublishQueue::Refusal::stopped:
      break;
  }
  return base::Fail("发布队列已停止,数据点未发布");
}

}  // namespace driver
