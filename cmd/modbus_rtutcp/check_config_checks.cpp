/*
 * Builds the Review of one document. ReviewConfig parses it and resolves the instance settings.
 * Then, table by table, CheckTable merges each device with its table, checks settings, tags and
 * repeated ids, and plans one poll's block reads. CheckGateways then groups the devices by address
 * and checks each group. Every problem goes into the shared Findings under its JSON key path,
 * where repeats fold together. A parse failure or bad instance settings ends the review early.
 */
#include <algorithm>
#include <cstdint>
#include <limits>
#include <map>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <fmt/format.h>

#include "base/format.h"
#include "cmd/modbus_rtutcp/check_config_review.h"
#include "internal/models/address.h"
#include "internal/models/collect.h"
#include "internal/services/device/decode.h"
#include "internal/services/device/plan.h"

namespace cmd {

// Each problem is identified by key and text only; `where` is left out. The same problem from a
// second device therefore raises `more` on the first entry, which keeps the first device's `where`
// and error flag. The 0x1f separator keeps "a"+"bc" apart from "ab"+"c".
void Findings::Add(bool error, std::string key, std::string text, std::string where) {
  // A table's tag is checked once per device of the table: report it once.
  std::string id = key + '\x1f' + text;
  if (auto it = seen_.find(id); it != seen_.end()) {
    ++list_[it->second].more;
    return;
  }
  seen_.emplace(std::move(id), list_.size());
  list_.push_back({error, std::move(key), std::move(text), std::move(where), 0});
}

// Each entry counts once, whatever its `more`.
size_t Findings::Count(bool error) const {
  return static_cast<size_t>(
      std::count_if(list_.begin(), list_.end(), [&](const Problem& p) { return p.error == error; }));
}

namespace {

// Coils and discrete inputs are bit areas; the byte count in CheckTag gives them one byte per unit
// instead of two.
bool CoilArea(int64_t area) { return area == 1 || area == 2; }

std::string Units(int64_t n, bool coils) {
  // Examples: Units(1, true) is "1 coil" and Units(3, false) is "3 registers".
  return fmt::format("{} {}{}", n, coils ? "coil" : "register", n == 1 ? "" : "s");
}

// ---- checks of one device ----

// The three levels a device's settings come from, with their key paths.
struct Levels {
  // The references must outlive Levels; CheckTable builds it as a temporary for a single
  // CheckSettings call.
  const models::Settings& device;
  std::string devicePath;
  const models::Settings& table;
  std::string tablePath;
  // The instance level has no path member: its keys always live under "device.settings".
  const models::Settings& instance;

  // The key path of the level a setting's effective value was taken from.
  template <typename T>
  std::string Origin(std::optional<T> models::Settings::*field, std::string_view key) const {
    // settingOrigin names the level the merge took the value from. A default yields, for example,
    // "port (default)".
    switch (services::settingOrigin(field, device, table, instance)) {
      case services::SettingLevel::Device:
        return devicePath + ".settings." + std::string(key);
      case services::SettingLevel::Table:
        return tablePath + ".settings." + std::string(key);
      case services::SettingLevel::Instance:
        return "device.settings." + std::string(key);
      case services::SettingLevel::Default:
        break;
    }
    return std::string(key) + " (default)";
  }
};

void CheckSettings(const models::Settings& s, const Levels& levels, const std::string& where, Findings& f) {
  // A missing port counts as 0 and is reported as outside the range.
  if (int64_t p = s.Port.value_or(0); p < 1 || p > 65535)
    f.Error(levels.Origin(&models::Settings::Port, "port"), fmt::format("port {} is outside 1..65535", p), where);
  // The cast shows where the value wraps: unit 256 goes to slave 0, and unit 300 to slave 44.
  if (int64_t u = s.Unit.value_or(0); u < 0 || u > 255)
    f.Error(levels.Origin(&models::Settings::Unit, "unit"),
            fmt::format("unit {} does not fit in one byte (0..255): requests would go to slave {}", u,
                        static_cast<uint8_t>(u)),
            where);
  // A missing timeout counts as 0 and draws no warning; only negative values do.
  if (s.Timeout.value_or(0) < 0)
    f.Warning(levels.Origin(&models::Settings::Timeout, "timeout"),
              "a negative timeout means no time limit: a gateway that stops answering stalls every device behind it",
              where);
  if (s.Interval.value_or(0) < 0)
    f.Warning(levels.Origin(&models::Settings::Interval, "interval"),
              "a negative interval polls the device every millisecond", where);
}

// `tag` points into the table's or the device's written tag list, so those lists must not change
// while it is in use.
struct Source {
  const models::Tag* tag;
  std::string path;
};

// Where each effective tag was written, for the key paths of its problems.
std::vector<Source> TagSources(const models::Table& table, const std::string& tpath, const models::Device& dev,
                               const std::string& dpath, const models::Settings& eff) {
  std::vector<Source> sources;
  // Each origin says whether the effective tag came from the device or the table, and its index
  // there. CheckTable relies on this list being in the same order as the merged tags.
  for (const services::TagOrigin& o : services::tagOrigins(table, dev, eff)) {
    if (o.device) {
      sources.push_back({&dev.Device.Tags[o.index], fmt::format("{}.device.tags[{}]", dpath, o.index)});
    } else {
      sources.push_back({&table.Device.Tags[o.index], fmt::format("{}.device.tags[{}]", tpath, o.index)});
    }
  }
  return sources;
}

void CheckTag(const models::Tag& t, const Source& src, const models::Settings& eff, const std::string& where,
              Findings& f) {
  const bool coils = CoilArea(t.Area);
  // An invalid area is reported but checking goes on; CoilArea is false for it, so it is sized as
  // registers.
  if (t.Area < 1 || t.Area > 4)
    f.Error(src.path + ".area",
            fmt::format("area {} is not 1 (coils), 2 (discrete inputs), 3 (holding registers) or 4 (input registers)",
                        t.Area),
            where);

  // Addresses travel as 16-bit numbers: anything outside would wrap to another register.
  int64_t last = 0;
  // The last address is offset + max(length, 1) - 1, and overflow clamps it so it still fails. For
  // example, offset 65535 with length 2 gives 65536 and an error. A negative offset is reported as
  // itself.
  if (__builtin_add_overflow(t.Offset, std::max<int64_t>(t.Length, 1) - 1, &last))
    last = std::numeric_limits<int64_t>::max();
  if (t.Offset < 0 || last > 65535) {
    std::string text = fmt::format("address {} is outside 0..65535", t.Offset < 0 ? t.Offset : last);
    if (eff.AutoAddr.value_or(false))
      text += " (autoAddr is on: offsets are 1-based and lowered by one, so the first address is offset 1)";
    f.Error(src.path + ".offset", text, where);
  }

  // Returning here keeps an out-of-range length out of the byte count and the type checks below.
  if (t.Length < 0 || t.Length > 65536) {
    f.Error(src.path + ".length", fmt::format("length {} is outside 1..65536", t.Length), where);
    return;
  }
  if (!eff.SingleRegisterRead) {
    int64_t cap = services::maxReadQuantity(t.Area);
    // Only a positive cap from maxReadQuantity is enforced; otherwise the tag is not limited here.
    if (cap > 0 && t.Length > cap)
      f.Error(src.path + ".length",
              fmt::format("{} do not fit in one read request (at most {})", Units(t.Length, coils), cap), where);
  }
  // Example: 2 holding registers give 4 bytes, and 5 coils give 5 bytes.
  const uint64_t bytes = static_cast<uint64_t>(t.Length) * (coils ? 1 : 2);
  // A bit index must be below 8 × bytes, so one register allows 0..15. The upper bound in the text
  // special-cases 0 bytes to keep the unsigned value from wrapping.
  if (t.Index) {
    // A bit tag ignores its data type: only the bit number has to fit.
    if (*t.Index < 0 || static_cast<uint64_t>(*t.Index) >= 8 * bytes)
      f.Error(src.path + ".index",
              fmt::format("index {} is not a bit of the tag's {} byte{} (0..{})", *t.Index, bytes,
                          bytes == 1 ? "" : "s", bytes == 0 ? 0 : 8 * bytes - 1),
              where);
  } else if (auto type = services::ParseDataType(t.DataType); !type) {
    f.Error(src.path + ".dataType",
            fmt::format("unknown data type \"{}\" (names are matched exactly, letter case included)", t.DataType),
            where);
  } else {
    services::ByteNeed need = services::NeedOf(*type);
    // An exact type must match its byte count; any other type needs at least that many.
    bool bad = need.exact ? bytes != need.bytes : bytes < need.bytes;
    if (bad) {
      // The suggested length rounds bytes up to whole registers. A need of 4 bytes suggests length
      // 2, and 1 byte suggests 1. For coils the byte count is the length.
      int64_t fits = coils ? static_cast<int64_t>(need.bytes) : static_cast<int64_t>((need.bytes + 1) / 2);
      f.Error(src.path + ".length",
              fmt::format("{} needs {}{} byte{}, {} give{} {}: set \"length\": {}", t.DataType,
                          need.exact ? "exactly " : "", need.bytes, need.bytes == 1 ? "" : "s", Units(t.Length, coils),
                          t.Length == 1 ? "s" : "", bytes, fits),
              where);
    }
  }
}

// Tag ids name the published fields and key the merge: a repeated id loses one of the tags.
void CheckDuplicateTags(const std::vector<models::Tag>& tags, const std::string& path, bool bothRead,
                        const std::string& where, Findings& f) {
  // The string_view keys point into the tags' own ids. Each later repeat is reported against the
  // first index with that id.
  std::unordered_map<std::string_view, size_t> first;
  for (size_t i = 0; i < tags.size(); ++i) {
    auto [it, fresh] = first.try_emplace(tags[i].ID, i);
    if (fresh) continue;
    // The wording follows bothRead: CheckTable passes false for table lists and the device's
    // effective overWrite for device lists.
    f.Error(
        fmt::format("{}.tags[{}].id", path, i),
        fmt::format("tag id \"{}\" repeats {}.tags[{}]: {}", tags[i].ID, path, it->second,
                    bothRead ? "both are read and published under the same field name" : "only one of the two is read"),
        where);
  }
}

// The block reads of one poll, or the count of single reads.
void PlanReads(DeviceReview& d) {
  const auto& tags = d.eff.Device.Tags;
  if (tags.empty()) return;
  // Register by register there is one request per unit of length, and a negative length counts as
  // 0. For example, lengths 2 and 3 give 5 requests, and `reads` stays empty.
  if (d.eff.Device.Settings.SingleRegisterRead) {
    for (const models::Tag& t : tags) d.requests += static_cast<size_t>(std::clamp<int64_t>(t.Length, 0, 65536));
    return;
  }
  // Otherwise each block of tagsTrim's plan is one request, shown with its tags' ids joined by
  // spaces.
  services::ReadPlan plan = services::tagsTrim(d.eff);
  d.requests = plan.size();
  for (const services::ReadBlock& b : plan) {
    std::string ids;
    for (const models::Tag* tag : b.Tags) ids += (ids.empty() ? "" : " ") + tag->ID;
    d.reads.push_back({b.Area, b.Start, b.Quantity, std::string(b.DataType), std::move(ids)});
  }
}

// ---- gateways ----

GatewayReview CheckGateway(const std::string& address, const std::vector<const DeviceReview*>& devices, Findings& f) {
  // `devices` includes unpolled devices; only devices with requests count toward the shortest
  // interval.
  GatewayReview g{address, devices.size(), 0, 0, std::nullopt};
  for (const DeviceReview* d : devices) {
    const models::Settings& s = d->eff.Device.Settings;
    g.requests += d->requests;
    // Pauses of absurd settings must not overflow.
    g.floorMs += static_cast<double>(d->requests) * static_cast<double>(std::max<int64_t>(s.Sleep.value_or(0), 0));
    if (d->requests > 0 && (!g.shortest || s.Interval.value_or(0) < *g.shortest)) g.shortest = s.Interval.value_or(0);
  }
  const std::string where = "gateway " + address;
  // The connection is made with the settings of whichever device dials first.
  struct Key {
    const char* name;
    std::optional<int64_t> models::Settings::*field;
    const char* unit;
  };
  for (const Key& k : {Key{"timeout", &models::Settings::Timeout, "s"}, Key{"sleep", &models::Settings::Sleep, "ms"},
                       Key{"delay", &models::Settings::Delay, "ms"}, Key{"idle", &models::Settings::Idle, "s"}}) {
    std::map<int64_t, std::string> values;
    // A missing value counts as 0. try_emplace keeps the first device seen with each value, and
    // the map lists the values in ascending order.
    for (const DeviceReview* d : devices) values.try_emplace((d->eff.Device.Settings.*k.field).value_or(0), d->name);
    // All devices agree, so there is nothing to report for this key.
    if (values.size() < 2) continue;
    std::string list;
    for (const auto& [v, name] : values) list += fmt::format("{}{}{} on {}", list.empty() ? "" : ", ", v, k.unit, name);
    f.Warning("",
              fmt::format("devices disagree on {} ({}): the connection uses the settings of whichever device "
                          "dials first",
                          k.name, list),
              where);
  }
  // Intervals of zero or below are skipped. For example, a floor of 2000ms against a shortest
  // interval of 1s exceeds 1000 and warns.
  if (g.shortest && *g.shortest > 0 && g.floorMs > *g.shortest * 1000)
    f.Warning("",
              fmt::format("one round of {} requests pauses at least {}ms (sleep before every request), longer than "
                          "the shortest interval {}s: polls will fall behind",
                          g.requests, base::PlainNumber(g.floorMs), base::PlainNumber(*g.shortest)),
              where);
  return g;
}

void CheckGateways(Review& r) {
  // `order` keeps gateways in the order their first device appeared, while the map only groups
  // them.
  std::vector<std::string> order;
  std::map<std::string, std::vector<const DeviceReview*>> members;
  for (const DeviceReview& d : r.devices) {
    std::string address = models::AddressText(d.eff.Device.Settings);
    auto [it, fresh] = members.try_emplace(address);
    if (fresh) order.push_back(address);
    // These pointers point into r.devices, so devices must not be added after this; ReviewConfig
    // calls this last.
    it->second.push_back(&d);
  }
  for (const std::string& a : order) r.gateways.push_back(CheckGateway(a, members.at(a), r.findings));
}

void CheckTable(const models::Config& cfg, size_t ti, const models::Settings& inst, Review& r) {
  Findings& f = r.findings;
  const models::Table& table = cfg.Tables[ti];
  const std::string tpath = fmt::format("tables[{}]", ti);
  auto ts = services::tableSettings(table, inst);
  // If the table's settings do not resolve, the whole table is skipped, its devices included.
  if (!ts) {
    f.Error(tpath + ".device.settings", ts.error().Text());
    return;
  }
  // The table's own tags are checked once per table, not once per device.
  CheckDuplicateTags(table.Device.Tags, tpath + ".device", false, "table " + table.ID, f);
  std::unordered_map<std::string_view, size_t> deviceSeen;

  for (size_t di = 0; di < table.Devices.size(); ++di) {
    const models::Device& dev = table.Devices[di];
    const std::string dpath = fmt::format("{}.devices[{}]", tpath, di);
    const std::string name = table.ID + "/" + dev.ID;
    // A repeat is reported against the first device with that id, but it is still checked below.
    if (auto [it, fresh] = deviceSeen.try_emplace(dev.ID, di); !fresh)
      f.Error(dpath + ".id",
              fmt::format("device id \"{}\" repeats {}.devices[{}] in table \"{}\": only the last one is polled",
                          dev.ID, tpath, it->second, table.ID));
    auto eff = services::deviceMerge(table, dev, *ts);
    // A device whose merge fails is reported and gets no DeviceReview, so it appears in neither
    // the report nor the gateways.
    if (!eff) {
      f.Error(dpath, eff.error().Text(), name);
      continue;
    }
    const models::Settings& s = eff->Device.Settings;
    const bool overWrite = s.OverWrite.value_or(false);
    CheckDuplicateTags(dev.Device.Tags, dpath + ".device", overWrite, name, f);

    CheckSettings(
        s,
        Levels{dev.Device.Settings, dpath + ".device", table.Device.Settings, tpath + ".device", cfg.Device.Settings},
        name, f);
    DeviceReview d;
    d.name = name;
    for (const Source& src : TagSources(table, tpath, dev, dpath, s)) {
      // Using offsets.size() as the index walks the merged tags in step with their sources. The
      // offset kept is the one written in the document, while the merged tag holds the effective
      // address.
      CheckTag(eff->Device.Tags[d.offsets.size()], src, s, name, f);
      d.offsets.push_back(src.tag->Offset);
    }
    // The merged device is moved only after the loop, since the loop reads *eff.
    d.eff = std::move(*eff);
    // The key includes the device path, so this warning never folds across devices.
    if (d.eff.Device.Tags.empty()) f.Warning(dpath + ".device.tags", "no tags: the device is not polled", name);
    PlanReads(d);
    r.devices.push_back(std::move(d));
  }
}

}  // namespace

Review ReviewConfig(std::string_view document, const services::BootstrapDriverKeys& keys) {
  Review r;
  auto parsed = models::ParseConfig(document);
  if (!parsed) {
    // ConfigErrors may list every problem in the document. When it lists none, the parse error
    // itself is used, so a refused document always has at least one error.
    std::vector<base::Error> errs = models::ConfigErrors(document);
    if (errs.empty()) errs.push_back(parsed.error());
    for (const base::Error& e : errs) r.findings.Error("", e.Text());
    return r;
  }
  const models::Config& cfg = *parsed;
  // The header is set before the instance settings are resolved, so a failure there still shows
  // the document's names and defaults.
  r.header = Review::Header{cfg.ID, cfg.Name, cfg.DriverType, cfg.Tables.size(), services::defaultSettings(keys)};

  auto inst = services::instanceSettings(cfg.Device.Settings, keys);
  if (!inst) {
    r.findings.Error("device.settings", inst.error().Text());
    return r;
  }
  for (size_t ti = 0; ti < cfg.Tables.size(); ++ti) {
    // Tables without devices are never checked, so problems in their tags go unreported.
    if (!cfg.Tables[ti].Devices.empty()) CheckTable(cfg, ti, *inst, r);
  }
  if (r.devices.empty()) r.findings.Warning("tables", "no devices: nothing to poll");
  // Gateways come last because they need every DeviceReview.
  CheckGateways(r);
  return r;
}

}  // namespace cmd
