/*
 * Resolves each configured device into its effective record by folding settings level over level:
 * device over table over instance over defaults built from the bootstrap keys. It also picks tags
 * by id or takes the device's list whole, inherits commands, fills lengths and lowers addresses.
 * effectiveDevices drives the walk: it computes the instance settings once, the table settings
 * once per table that has devices, and calls deviceMerge for each device with them. mergeById is
 * shared by tagsMerge and tagOrigins, so both report the same order and the same winning
 * definitions. Inputs are only read; results are built as new values.
 */
#include "internal/services/device/merge.h"

#include <limits>
#include <string_view>
#include <unordered_map>
#include <utility>

#include <fmt/format.h>

#include "internal/utils/type2qua.h"

namespace services {

namespace {

// A zero value counts as not given, so the higher level's value wins.
template <typename T>
void take(std::optional<T>& out, const std::optional<T>& lower, const std::optional<T>& higher) {
  // Because settingGiven also treats false and empty text as not given, a lower level's false
  // never switches off a higher level's true.
  out = settingGiven(lower) ? lower : higher;
}

// The merge by tag id: where each effective tag comes from, and the table tags
// whose id is taken already, each filling that tag's missing entity keys.
struct ById {
  std::vector<TagOrigin> origins;
  std::vector<std::pair<size_t, size_t>> fallbacks;  // (effective position, table index)
};

// Device tags go in first so they claim their ids; a later device tag with a seen id overwrites
// the origin at that id's first position, so device tags a, b, a give origins (device 2), (device
// 1). The string_view keys point into the input tags' ids, which outlive the map.
ById mergeById(const std::vector<models::Tag>& table, const std::vector<models::Tag>& device) {
  ById m;
  m.origins.reserve(device.size() + table.size());
  std::unordered_map<std::string_view, size_t> byId;
  byId.reserve(device.size() + table.size());
  for (size_t i = 0; i < device.size(); ++i) {
    auto [it, fresh] = byId.try_emplace(device[i].ID, m.origins.size());
    if (fresh) {
      m.origins.push_back({true, i});
    } else {
      m.origins[it->second] = {true, i};
    }
  }
  for (size_t i = 0; i < table.size(); ++i) {
    // A table tag whose id is already taken, by the device or by an earlier table tag, adds no
    // tag; it becomes a fallback for the effective tag at that position, so table tags a, a give
    // one origin (table 0) and one fallback (0, 1).
    auto [it, fresh] = byId.try_emplace(table[i].ID, m.origins.size());
    if (fresh) {
      m.origins.push_back({false, i});
    } else {
      m.fallbacks.emplace_back(it->second, i);
    }
  }
  return m;
}

bool overWrites(const models::Settings& deviceEffective) { return deviceEffective.OverWrite.value_or(false); }

// Lowers a 1-based address; an address that cannot go lower stays (nothing
// configured that low is readable anyway).
int64_t lowerByOne(int64_t v) { return v == std::numeric_limits<int64_t>::min() ? v : v - 1; }

}  // namespace

models::Settings defaultSettings(const BootstrapDriverKeys& keys) {
  // Keys below 1 fall back: timeout -5 gives 10, sleep 250 stays 250.
  auto orDefault = [](int64_t v, int64_t d) { return v < 1 ? d : v; };
  models::Settings s;
  s.Ip = "127.0.0.1";
  s.Port = 502;
  s.Unit = 1;
  s.Interval = 60;
  s.Timeout = orDefault(keys.timeout, 10);
  s.Idle = orDefault(keys.idle, 30);
  s.Sleep = orDefault(keys.sleep, 1);
  s.Delay = orDefault(keys.delay, 1);
  s.AutoAddr = false;
  s.OverWrite = false;
  s.SingleRegisterRead = false;
  return s;
}

base::Result<models::Settings> settingsMerge(const models::Settings& lower, const models::Settings& higher) {
  models::Settings s;
  take(s.Ip, lower.Ip, higher.Ip);
  take(s.Port, lower.Port, higher.Port);
  take(s.Unit, lower.Unit, higher.Unit);
  take(s.Interval, lower.Interval, higher.Interval);
  take(s.Timeout, lower.Timeout, higher.Timeout);
  take(s.Sleep, lower.Sleep, higher.Sleep);
  take(s.Idle, lower.Idle, higher.Idle);
  take(s.Delay, lower.Delay, higher.Delay);
  take(s.AutoAddr, lower.AutoAddr, higher.AutoAddr);
  take(s.OverWrite, lower.OverWrite, higher.OverWrite);
  // Value is judged only by presence, so a present 0.0 at the lower level is kept.
  s.Value = lower.Value.IsAbsent() ? higher.Value : lower.Value;
  // Plain OR: either level's true makes the result true.
  s.SingleRegisterRead = lower.SingleRegisterRead || higher.SingleRegisterRead;
  return s;
}

base::Result<models::Settings> instanceSettings(const models::Settings& instance, const BootstrapDriverKeys& keys) {
  auto s = settingsMerge(instance, defaultSettings(keys));
  // Wraps the merge error with instance context, passing the original error along.
  if (!s) return base::Fail(base::Error::Wrap(fmt::format("实例配置合并错误: {}", s.error().Text()), s.error()));
  return s;
}

base::Result<models::Settings> tableSettings(const models::Table& table, const models::Settings& instance) {
  auto s = settingsMerge(table.Device.Settings, instance);
  if (!s)
    return base::Fail(
        base::Error::Wrap(fmt::format("表合并实例配置: 设备表={}. {}", table.ID, s.error().Text()), s.error()));
  return s;
}

std::vector<models::Tag> tagsMerge(const std::vector<models::Tag>& table, const std::vector<models::Tag>& device) {
  const ById m = mergeById(table, device);
  std::vector<models::Tag> out;
  out.reserve(m.origins.size());
  // Copies each winning definition in origin order: device tags at their first positions, then
  // table-only tags.
  for (const TagOrigin& o : m.origins) out.push_back(o.device ? device[o.index] : table[o.index]);
  // Fallbacks only fill fields the effective tag lacks, in table order, so when several fall back
  // on one tag the earliest that has a field supplies it; every other field, empty ones included,
  // stays the winner's.
  for (const auto& [pos, i] : m.fallbacks) {
    const models::Tag& t = table[i];
    models::Tag& d = out[pos];
    if (!d.Fixed) d.Fixed = t.Fixed;
    if (!d.Mod) d.Mod = t.Mod;
    if (!d.TagValue) d.TagValue = t.TagValue;
    if (!d.Range) d.Range = t.Range;
  }
  return out;
}

std::vector<TagOrigin> tagOrigins(const models::Table& table, const models::Device& device,
                                  const models::Settings& deviceEffective) {
  // Must take the same branch as deviceMerge on the same effective settings, or the origins stop
  // matching the effective tags.
  if (!overWrites(deviceEffective)) return mergeById(table.Device.Tags, device.Device.Tags).origins;
  std::vector<TagOrigin> out(device.Device.Tags.size());
  // With overWrite each device tag keeps its place, duplicate ids included.
  for (size_t i = 0; i < out.size(); ++i) out[i] = {true, i};
  return out;
}

base::Result<models::Device> deviceMerge(const models::Table& table, const models::Device& device,
                                         const models::Settings& tableEffective) {
  models::Device out;
  out.ID = device.ID;
  // The table that lists the device is recorded, whatever table the device names itself.
  out.Table = table.ID;

  auto s = settingsMerge(device.Device.Settings, tableEffective);
  if (!s)
    return base::Fail(base::Error::Wrap(
        fmt::format("设备合并表配置,设备表={},设备={}. {}", table.ID, device.ID, s.error().Text()), s.error()));
  out.Device.Settings = std::move(*s);
  // eff refers to out's own settings, so the overWrite and autoAddr checks below see the device's
  // effective values.
  const models::Settings& eff = out.Device.Settings;

  if (overWrites(eff)) {
    out.Device.Tags = device.Device.Tags;
  } else {
    out.Device.Tags = tagsMerge(table.Device.Tags, device.Device.Tags);
  }

  // A value copy: each device's list is its own, so lowering its op addresses
  // below never shows on another device or on the table.
  out.Device.Commands = device.Device.Commands.empty() ? table.Device.Commands : device.Device.Commands;

  for (models::Tag& t : out.Device.Tags) {
    // Runs after the tag choice, so replaced lists get lengths too; lengths already set, such as
    // 8, stay.
    if (t.Length == 0) t.Length = utils::TypeToQua(t.DataType);
  }

  // Lowering comes last and works on the copies in out, so the table's parsed tags and commands
  // keep their written offsets and each device is lowered exactly once.
  if (eff.AutoAddr.value_or(false)) {
    for (models::Tag& t : out.Device.Tags) t.Offset = lowerByOne(t.Offset);
    for (models::Command& c : out.Device.Commands)
      for (models::Op& op : c.Ops) op.Offset = lowerByOne(op.Offset);
  }
  return out;
}

base::Result<void> effectiveDevices(const models::Config& config, const BootstrapDriverKeys& keys,
                                    const std::function<void(models::Device&&)>& sink) {
  auto inst = instanceSettings(config.Device.Settings, keys);
  if (!inst) return std::unexpected(inst.error());
  for (const models::Table& table : config.Tables) {
    // A table without devices is skipped before its settings are merged, so its settings errors
    // never surface.
    if (table.Devices.empty()) continue;
    auto ts = tableSettings(table, *inst);
    if (!ts) return std::unexpected(ts.error());
    for (const models::Device& device : table.Devices) {
      auto d = deviceMerge(table, device, *ts);
      if (!d) return std::unexpected(d.error());
      // Each record is moved to the sink right after it is built; on a later failure the earlier
      // ones are already handed over.
      sink(std::move(*d));
    }
  }
  return {};
}

base::Result<std::vector<models::Device>> effectiveDevices(const models::Config& config,
                                                           const BootstrapDriverKeys& keys) {
  std::vector<models::Device> out;
  // Appends each record in the order the walk hands it over.
  MRT_TRY(effectiveDevices(config, keys, [&out](models::Device&& d) { out.push_back(std::move(d)); }));
  return out;
}

}  // namespace services
