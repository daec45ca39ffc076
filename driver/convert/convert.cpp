/*
 * Turns raw numeric tag readings into engineering values and decides what each reading publishes.
 * Value scales, rounds and multiplies a Decimal. Range applies a simple MinValue/MaxValue range
 * when both bounds are set. Otherwise it hands the reading, by Method, to conditions (the
 * conditions describe valid values) or invalidConditions (they describe invalid ones). Both test
 * the quantity chosen by each condition's Mode and pick a replacement by Active. Arithmetic stays
 * in Decimal until results become doubles.
 */
#include "driver/convert/convert.h"

#include <cmath>

namespace convert {

namespace {

// A configured number; NaN and infinities count as not configured.
std::optional<double> setting(const std::optional<double>& v) {
  // NaN or infinite becomes nullopt, so such a setting behaves like a missing one.
  if (v && std::isfinite(*v)) return v;
  return std::nullopt;
}

std::optional<Decimal> dec(const std::optional<double>& v) {
  if (!v) return std::nullopt;
  return Decimal::FromDouble(*v);
}

const Decimal& hundred() {
  static const Decimal h = Decimal::FromInt64(100);
  return h;
}

// Change against the previous value in percent; nullopt without a usable previous value.
std::optional<Decimal> rate(const std::optional<Decimal>& pre, const Decimal& raw) {
  // Div returns 0 for a zero divisor, so a zero previous value skips the condition instead.
  // Example: pre 50, raw 54 gives (54 - 50) / 50 × 100 = 8.
  if (!pre || pre->ToDouble() == 0) return std::nullopt;
  return (raw - *pre).Div(*pre) * hundred();
}

// The quantity a condition tests; nullopt when the condition is skipped.
std::optional<Decimal> quantity(const entity::RangeCondition& c, const std::optional<Decimal>& pre, const Decimal& raw) {
  // Modes match exactly. An unknown mode, or delta without pre, skips the condition rather than
  // failing it.
  if (c.Mode == "number") return raw;
  if (c.Mode == "delta") {
    if (!pre) return std::nullopt;
    return raw - *pre;
  }
  if (c.Mode == "rate") return rate(pre, raw);
  return std::nullopt;
}

bool holds(const entity::RangeCondition& c, const Decimal& d) {
  // Range bounds are inclusive and thresholds are strict. A missing bound or threshold fails
  // rather than leaving that side open.
  if (c.Condition == "range") {
    auto lo = dec(c.MinValue);
    auto hi = dec(c.MaxValue);
    return lo && hi && *lo <= d && d <= *hi;
  }
  if (c.Condition == "greater") {
    auto v = dec(c.Value);
    return v && d > *v;
  }
  if (c.Condition == "less") {
    auto v = dec(c.Value);
    return v && d < *v;
  }
  return false;
}

bool isThreshold(const entity::RangeCondition& c) { return c.Condition == "greater" || c.Condition == "less"; }

// The boundary that replaces an invalid value, taken from the default condition.
// `shift` maps a bound of the tested quantity back to a value.
template <typename Shift>
std::optional<double> boundaryOf(const entity::RangeCondition& def, const Decimal& d, Shift shift) {
  // A range yields the bound on the side d left. A threshold yields itself whichever side d is on.
  if (def.Condition == "range") {
    auto lo = dec(def.MinValue);
    auto hi = dec(def.MaxValue);
    if (!lo || !hi) return std::nullopt;
    if (d < *lo) return shift(*lo);
    if (d > *hi) return shift(*hi);
    return std::nullopt;
  }
  if (isThreshold(def)) {
    auto v = dec(def.Value);
    if (!v) return std::nullopt;
    return shift(*v);
  }
  return std::nullopt;
}

std::optional<double> boundary(const entity::RangeCondition& def, const std::optional<Decimal>& pre, const Decimal& raw,
                               double value) {
  if (def.Mode == "number") {
    // The configured float itself, not a round trip through the decimal.
    if (def.Condition == "range") {
      auto lo = dec(def.MinValue);
      auto hi = dec(def.MaxValue);
      if (!lo || !hi) return std::nullopt;
      if (raw < *lo) return *def.MinValue;
      if (raw > *hi) return *def.MaxValue;
      return std::nullopt;
    }
    if (isThreshold(def)) return setting(def.Value);
    return std::nullopt;
  }
  if (def.Mode == "delta") {
    // Without a previous value the reading itself is kept.
    if (!pre) return value;
    // Example: range -5..5, pre 100, raw 110 gives delta 10, which exceeds 5, so the boundary is
    // 100 + 5 = 105.
    return boundaryOf(def, raw - *pre, [&](const Decimal& b) { return (b + *pre).ToDouble(); });
  }
  if (def.Mode == "rate") {
    auto pct = rate(pre, raw);
    if (!pct) return value;
    const Decimal one = Decimal::FromInt64(1);
    // Example: pre 50, raw 60 is +20% against -10..10, so the boundary is 50 × (1 + 10/100) = 55.
    return boundaryOf(def, *pct, [&](const Decimal& b) { return (*pre * (one + b.Div(hundred()))).ToDouble(); });
  }
  return std::nullopt;
}

}  // namespace

Decimal Value(const entity::Tag& tagTemp, const Decimal& raw) {
  Decimal v = raw;
  if (tagTemp.TagValue) {
    const entity::TagValue& tv = *tagTemp.TagValue;
    auto minRaw = dec(tv.MinRaw);
    auto maxRaw = dec(tv.MaxRaw);
    auto minValue = dec(tv.MinValue);
    auto maxValue = dec(tv.MaxValue);
    // Scaling needs all four settings and distinct raw bounds. Otherwise the raw bounds that are
    // present only clamp, so MaxRaw 100 turns 150 into 100.
    if (minRaw && maxRaw && minValue && maxValue && *maxRaw != *minRaw) {
      // Raw readings outside the raw range are extrapolated, not clamped.
      v = (raw - *minRaw).Div(*maxRaw - *minRaw) * (*maxValue - *minValue) + *minValue;
    } else {
      if (minRaw && v < *minRaw) v = *minRaw;
      if (maxRaw && v > *maxRaw) v = *maxRaw;
    }
  }
  // Rounding comes before Mod: Fixed 1 and Mod 10 turn 1.26 into 1.3, then 13.
  if (tagTemp.Fixed) v = v.Round(*tagTemp.Fixed);
  if (auto mod = dec(tagTemp.Mod)) v = v * *mod;
  return v;
}

ConditionsResult conditions(const entity::Range& tagRange, const std::optional<Decimal>& preVal, const Decimal& raw) {
  const double value = raw.ToDouble();
  const entity::RangeCondition* def = nullptr;
  for (const entity::RangeCondition& c : tagRange.Conditions) {
    // The loop stops early only on success, so on rejection def is the last default condition
    // listed.
    if (c.DefaultCondition) def = &c;
    auto d = quantity(c, preVal, raw);
    if (d && holds(c, *d)) return {value, std::nullopt, true};
  }
  if (tagRange.Conditions.empty()) return {value, std::nullopt, true};

  ConditionsResult out;
  out.isSave = true;
  // Only the exact string "save" publishes the rejected reading beside the replacement.
  if (tagRange.InvalidAction == "save") out.rawValue = value;
  const entity::Active& active = tagRange.Active;
  if (active == "fixed") {
    out.newValue = setting(tagRange.FixedValue);
  } else if (active == "latest") {
    out.newValue = preVal ? preVal->ToDouble() : value;
  } else if (active == "boundary" && def != nullptr) {
    // Other Active values, or boundary without a default condition, leave newValue empty while
    // isSave stays true.
    out.newValue = boundary(*def, preVal, raw, value);
  }
  return out;
}

InvalidConditionsResult invalidConditions(const entity::Range& tagRange, const std::optional<Decimal>& preVal,
                                          const Decimal& raw) {
  const double value = raw.ToDouble();
  const entity::RangeCondition* hit = nullptr;
  for (const entity::RangeCondition& c : tagRange.Conditions) {
    auto d = quantity(c, preVal, raw);
    if (d && holds(c, *d)) {
      // The first holding condition supplies invalidType; later ones are not examined.
      hit = &c;
      break;
    }
  }
  if (hit == nullptr) return {value, std::nullopt, "", true};

  InvalidConditionsResult out;
  out.isSave = true;
  out.invalidType = hit->InvalidType;
  if (tagRange.InvalidAction == "save") out.invalidValue = value;
  // boundary and any other Active publish nothing under the tag ID.
  if (tagRange.Active == "fixed") {
    out.newValue = setting(tagRange.FixedValue);
  } else if (tagRange.Active == "latest") {
    out.newValue = preVal ? preVal->ToDouble() : value;
  }
  return out;
}

RangeResult Range(const std::optional<entity::Range>& tagRange, const std::optional<Decimal>& preVal,
                  const std::optional<Decimal>& raw) {
  RangeResult out;
  if (!raw) return out;
  const double value = raw->ToDouble();
  if (!tagRange) {
    out.newValue = value;
    return out;
  }
  const entity::Range& r = *tagRange;

  auto lo = dec(r.MinValue);
  auto hi = dec(r.MaxValue);
  // Both bounds together form a simple range, which then ignores Method and Conditions.
  if (lo && hi) {
    // A simple range never records a previous value.
    if (*lo <= *raw && *raw <= *hi) {
      out.newValue = value;
    } else if (r.Active == "fixed") {
      // A missing or non-finite FixedValue falls back to the reading.
      out.newValue = setting(r.FixedValue).value_or(value);
    } else if (r.Active == "latest") {
      if (preVal) out.newValue = preVal->ToDouble();
    } else if (r.Active == "discard") {
      // nothing published
    } else if (r.Active == "boundary") {
      out.newValue = *raw < *lo ? *r.MinValue : *r.MaxValue;
    } else {
      out.newValue = value;
    }
    return out;
  }

  // Any other Method, matched case-sensitively, publishes the reading with isSave false.
  if (r.Method == "valid") {
    ConditionsResult c = conditions(r, preVal, *raw);
    out.newValue = c.newValue;
    out.rawValue = c.rawValue;
    out.isSave = c.isSave;
  } else if (r.Method == "invalid") {
    InvalidConditionsResult c = invalidConditions(r, preVal, *raw);
    out.newValue = c.newValue;
    out.rawValue = c.invalidValue;
    out.invalidType = std::move(c.invalidType);
    out.isSave = c.isSave;
  } else {
    out.newValue = value;
  }
  return out;
}

}  // namespace convert
