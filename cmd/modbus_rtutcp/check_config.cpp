#include "cmd/modbus_rtutcp/check_config.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <limits>
#include <set>
#include <sstream>
#include <unordered_map>

#include <fmt/format.h>

#include "base/format.h"
#include "cmd/modbus_rtutcp/text_table.h"
#include "driver/config.h"
#include "driver/settings.h"
#include "internal/models/address.h"
#include "internal/models/collect.h"
#include "internal/models/models.h"
#include "internal/services/device/decode.h"
#include "internal/services/device/plan.h"

extern char** environ;

namespace cmd {
namespace {

// ---- what is found ----

struct Problem {
  bool error = true;
  std::string key;    // JSON key path, or "" when the problem has no single key
  std::string text;
  std::string where;  // "table/device" or "gateway host:port"; "" for the document
  int more = 0;       // further devices with the same problem at the same key
};

class Findings {
 public:
  void Add(bool error, std::string key, std::string text, std::string where = {}) {
    // A table's tag is checked once per device of the table: report it once.
    std::string id = key + '\x1f' + text;
    if (auto it = seen_.find(id); it != seen_.end()) {
      ++list_[it->second].more;
      return;
    }
    seen_.emplace(std::move(id), list_.size());
    list_.push_back({error, std::move(key), std::move(text), std::move(where), 0});
  }
  void Error(std::string key, std::string text, std::string where = {}) {
    Add(true, std::move(key), std::move(text), std::move(where));
  }
  void Warning(std::string key, std::string text, std::string where = {}) {
    Add(false, std::move(key), std::move(text), std::move(where));
  }
  size_t Count(bool error) const {
    return static_cast<size_t>(std::count_if(list_.begin(), list_.end(), [&](const Problem& p) { return p.error == error; }));
  }
  void Print(std::string& out) const {
    for (bool error : {true, false}) {
      for (const Problem& p : list_) {
        if (p.error != error) continue;
        out += error ? "error: " : "warning: ";
        if (!p.key.empty()) out += p.key + ": ";
        out += p.text;
        if (!p.where.empty()) {
          out += " (" + p.where;
          if (p.more > 0) out += fmt::format(" and {} more device{}", p.more, p.more == 1 ? "" : "s");
          out += ")";
        }
        out += '\n';
      }
    }
  }

 private:
  std::vector<Problem> list_;
  std::unordered_map<std::string, size_t> seen_;
};

// ---- text forms ----

std::string Num(double v) { return base::PlainNumber(v); }
std::string Bool(bool v) { return v ? "true" : "false"; }

std::string AreaText(int64_t area) {
  switch (area) {
    case 1:
      return "1 coils";
    case 2:
      return "2 discrete inputs";
    case 3:
      return "3 holding registers";
    case 4:
      return "4 input registers";
    default:
      return std::to_string(area) + " (invalid)";
  }
}

bool CoilArea(int64_t area) { return area == 1 || area == 2; }

std::string Units(int64_t n, bool coils) {
  return fmt::format("{} {}{}", n, coils ? "coil" : "register", n == 1 ? "" : "s");
}

std::string SettingsText(const models::Settings& s) {
  return fmt::format("ip {}  port {}  unit {}  interval {}s  timeout {}s  sleep {}ms  delay {}ms  idle {}s",
                     s.Ip.value_or(""), s.Port.value_or(0), s.Unit.value_or(0), Num(s.Interval.value_or(0)),
                     s.Timeout.value_or(0), s.Sleep.value_or(0), s.Delay.value_or(0), s.Idle.value_or(0));
}

// ---- checks of one device ----

// The three levels a device's settings come from, with their key paths.
struct Levels {
  const models::Settings& device;
  std::string devicePath;
  const models::Settings& table;
  std::string tablePath;
  const models::Settings& instance;

  // The key path of the level a setting's effective value was taken from.
  template <typename T>
  std::string Origin(std::optional<T> models::Settings::*field, std::string_view key) const {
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
  if (int64_t p = s.Port.value_or(0); p < 1 || p > 65535)
    f.Error(levels.Origin(&models::Settings::Port, "port"), fmt::format("port {} is outside 1..65535", p), where);
  if (int64_t u = s.Unit.value_or(0); u < 0 || u > 255)
    f.Error(levels.Origin(&models::Settings::Unit, "unit"),
            fmt::format("unit {} does not fit in one byte (0..255): requests would go to slave {}", u,
                        static_cast<uint8_t>(u)),
            where);
  if (s.Timeout.value_or(0) < 0)
    f.Warning(levels.Origin(&models::Settings::Timeout, "timeout"),
              "a negative timeout means no time limit: a gateway that stops answering stalls every device behind it",
              where);
  if (s.Interval.value_or(0) < 0)
    f.Warning(levels.Origin(&models::Settings::Interval, "interval"),
              "a negative interval polls the device every millisecond", where);
}

struct DeviceReport {
  std::string name;  // "table/device"
  models::Device eff;
  size_t requests = 0;  // per poll
};

struct Source {
  const models::Tag* tag;
  std::string path;
};

// Where each effective tag was written, for the key paths of its problems.
std::vector<Source> TagSources(const models::Table& table, const std::string& tpath, const models::Device& dev,
                               const std::string& dpath, const models::Settings& eff) {
  std::vector<Source> sources;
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
  if (t.Area < 1 || t.Area > 4)
    f.Error(src.path + ".area",
            fmt::format("area {} is not 1 (coils), 2 (discrete inputs), 3 (holding registers) or 4 (input registers)",
                        t.Area),
            where);

  // Addresses travel as 16-bit numbers: anything outside would wrap to another register.
  int64_t last = 0;
  if (__builtin_add_overflow(t.Offset, std::max<int64_t>(t.Length, 1) - 1, &last))
    last = std::numeric_limits<int64_t>::max();
  if (t.Offset < 0 || last > 65535) {
    std::string text = fmt::format("address {} is outside 0..65535", t.Offset < 0 ? t.Offset : last);
    if (eff.AutoAddr.value_or(false))
      text += " (autoAddr is on: offsets are 1-based and lowered by one, so the first address is offset 1)";
    f.Error(src.path + ".offset", text, where);
  }

  if (t.Length < 0 || t.Length > 65536) {
    f.Error(src.path + ".length", fmt::format("length {} is outside 1..65536", t.Length), where);
    return;
  }
  if (!eff.SingleRegisterRead) {
    int64_t cap = services::maxReadQuantity(t.Area);
    if (cap > 0 && t.Length > cap)
      f.Error(src.path + ".length",
              fmt::format("{} do not fit in one read request (at most {})", Units(t.Length, coils), cap), where);
  }
  const uint64_t bytes = static_cast<uint64_t>(t.Length) * (coils ? 1 : 2);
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
    bool bad = need.exact ? bytes != need.bytes : bytes < need.bytes;
    if (bad) {
      int64_t fits = coils ? static_cast<int64_t>(need.bytes) : static_cast<int64_t>((need.bytes + 1) / 2);
      f.Error(src.path + ".length",
              fmt::format("{} needs {}{} byte{}, {} give{} {}: set \"length\": {}", t.DataType,
                          need.exact ? "exactly " : "", need.bytes, need.bytes == 1 ? "" : "s",
                          Units(t.Length, coils), t.Length == 1 ? "s" : "", bytes, fits),
              where);
    }
  }
}

// Tag ids name the published fields and key the merge: a repeated id loses one of the tags.
void CheckDuplicateTags(const std::vector<models::Tag>& tags, const std::string& path, bool bothRead,
                        const std::string& where, Findings& f) {
  std::unordered_map<std::string_view, size_t> first;
  for (size_t i = 0; i < tags.size(); ++i) {
    auto [it, fresh] = first.try_emplace(tags[i].ID, i);
    if (fresh) continue;
    f.Error(fmt::format("{}.tags[{}].id", path, i),
            fmt::format("tag id \"{}\" repeats {}.tags[{}]: {}", tags[i].ID, path, it->second,
                        bothRead ? "both are read and published under the same field name"
                                 : "only one of the two is read"),
            where);
  }
}

void PrintDevice(std::string& out, const DeviceReport& d, const std::vector<Source>& sources,
                 const services::ReadPlan* plan) {
  const models::Settings& s = d.eff.Device.Settings;
  out += d.name + "\n";
  out += "  " + SettingsText(s) + "\n";
  out += fmt::format("  autoAddr {}  overWrite {}  singleRegisterRead {}\n", Bool(s.AutoAddr.value_or(false)),
                     Bool(s.OverWrite.value_or(false)), Bool(s.SingleRegisterRead));
  const auto& tags = d.eff.Device.Tags;
  if (tags.empty()) {
    out += "  tags: none, not polled\n";
  } else {
    out += fmt::format("  tags ({}):\n", tags.size());
    TextTable t({"id", "area", "offset", "address", "dataType", "length", "index"});
    for (size_t i = 0; i < tags.size(); ++i) {
      const models::Tag& tag = tags[i];
      t.Row({tag.ID, AreaText(tag.Area), std::to_string(sources[i].tag->Offset), std::to_string(tag.Offset),
             tag.DataType, std::to_string(tag.Length), tag.Index ? std::to_string(*tag.Index) : "-"});
    }
    t.Print(out, "    ");
    if (plan == nullptr) {
      out += fmt::format("  reads: register by register, {} request{} per poll\n", d.requests,
                         d.requests == 1 ? "" : "s");
    } else {
      out += fmt::format("  reads ({} request{} per poll):\n", plan->size(), plan->size() == 1 ? "" : "s");
      TextTable r({"area", "start", "quantity", "dataType", "tags"});
      for (const services::ReadBlock& b : *plan) {
        std::string ids;
        for (const models::Tag* tag : b.Tags) ids += (ids.empty() ? "" : " ") + tag->ID;
        r.Row({AreaText(b.Area), std::to_string(b.Start), std::to_string(b.Quantity), std::string(b.DataType), ids});
      }
      r.Print(out, "    ");
    }
  }
  if (!d.eff.Device.Commands.empty()) {
    std::string names;
    for (const models::Command& c : d.eff.Device.Commands)
      names += fmt::format("{}{} ({} op{})", names.empty() ? "" : ", ", c.Name.empty() ? c.ID : c.Name, c.Ops.size(),
                           c.Ops.size() == 1 ? "" : "s");
    out += "  commands: " + names + "\n";
  }
  out += "\n";
}

// ---- gateways ----

struct Gateway {
  std::string address;
  std::vector<const DeviceReport*> devices;
};

void CheckGateway(const Gateway& g, TextTable& table, Findings& f) {
  size_t requests = 0;
  double floorMs = 0;  // pauses of absurd settings must not overflow
  double shortest = 0;
  bool any = false;
  for (const DeviceReport* d : g.devices) {
    const models::Settings& s = d->eff.Device.Settings;
    requests += d->requests;
    floorMs += static_cast<double>(d->requests) * static_cast<double>(std::max<int64_t>(s.Sleep.value_or(0), 0));
    if (d->requests > 0 && (!any || s.Interval.value_or(0) < shortest)) {
      shortest = s.Interval.value_or(0);
      any = true;
    }
  }
  const std::string where = "gateway " + g.address;
  // The connection is made with the settings of whichever device dials first.
  struct Key {
    const char* name;
    std::optional<int64_t> models::Settings::*field;
    const char* unit;
  };
  for (const Key& k : {Key{"timeout", &models::Settings::Timeout, "s"}, Key{"sleep", &models::Settings::Sleep, "ms"},
                       Key{"delay", &models::Settings::Delay, "ms"}, Key{"idle", &models::Settings::Idle, "s"}}) {
    std::map<int64_t, std::string> values;
    for (const DeviceReport* d : g.devices) values.try_emplace((d->eff.Device.Settings.*k.field).value_or(0), d->name);
    if (values.size() < 2) continue;
    std::string list;
    for (const auto& [v, name] : values) list += fmt::format("{}{}{} on {}", list.empty() ? "" : ", ", v, k.unit, name);
    f.Warning("", fmt::format("devices disagree on {} ({}): the connection uses the settings of whichever device "
                              "dials first",
                              k.name, list),
              where);
  }
  if (any && shortest > 0 && floorMs > shortest * 1000)
    f.Warning("",
              fmt::format("one round of {} requests pauses at least {}ms (sleep before every request), longer than "
                          "the shortest interval {}s: polls will fall behind",
                          requests, Num(floorMs), Num(shortest)),
              where);
  table.Row({g.address, std::to_string(g.devices.size()), std::to_string(requests), Num(floorMs) + "ms",
             any ? Num(shortest) + "s" : "-"});
}

}  // namespace

int CheckConfig(std::string_view document, std::FILE* out, const services::BootstrapDriverKeys& keys) {
  std::string text;
  Findings f;
  auto finish = [&](size_t devices, size_t polled, size_t tags, size_t requests, size_t gateways) {
    f.Print(text);
    size_t errors = f.Count(true), warnings = f.Count(false);
    text += fmt::format("{}: {} device{} ({} polled), {} tag{}, {} read request{} per round, {} gateway{}, {} error{}, "
                        "{} warning{}\n",
                        errors == 0 ? "ok" : "FAILED", devices, devices == 1 ? "" : "s", polled, tags,
                        tags == 1 ? "" : "s", requests, requests == 1 ? "" : "s", gateways, gateways == 1 ? "" : "s",
                        errors, errors == 1 ? "" : "s", warnings, warnings == 1 ? "" : "s");
    std::fwrite(text.data(), 1, text.size(), out);
    std::fflush(out);
    return errors == 0 ? 0 : 1;
  };

  auto parsed = models::ParseConfig(document);
  if (!parsed) {
    std::vector<base::Error> errs = models::ConfigErrors(document);
    if (errs.empty()) errs.push_back(parsed.error());
    text += "the daemon refuses this document: nothing of it is applied\n";
    for (const base::Error& e : errs) f.Error("", e.Text());
    return finish(0, 0, 0, 0, 0);
  }
  const models::Config& cfg = *parsed;

  auto defaults = services::defaultSettings(keys);
  text += fmt::format("configuration \"{}\" (name \"{}\", driverType \"{}\"): {} table{}\n", cfg.ID, cfg.Name,
                      cfg.DriverType, cfg.Tables.size(), cfg.Tables.size() == 1 ? "" : "s");
  text += "defaults: " + SettingsText(defaults) + "\n\n";

  auto inst = services::instanceSettings(cfg.Device.Settings, keys);
  if (!inst) {
    f.Error("device.settings", inst.error().Text());
    return finish(0, 0, 0, 0, 0);
  }

  std::vector<DeviceReport> reports;
  size_t tagCount = 0, polled = 0, requests = 0;
  std::vector<std::string> gatewayOrder;
  std::map<std::string, Gateway> gateways;
  for (size_t ti = 0; ti < cfg.Tables.size(); ++ti) {
    const models::Table& table = cfg.Tables[ti];
    if (table.Devices.empty()) continue;
    const std::string tpath = fmt::format("tables[{}]", ti);
    auto ts = services::tableSettings(table, *inst);
    if (!ts) {
      f.Error(tpath + ".device.settings", ts.error().Text());
      continue;
    }
    CheckDuplicateTags(table.Device.Tags, tpath + ".device", false, "table " + table.ID, f);
    std::unordered_map<std::string_view, size_t> deviceSeen;

    for (size_t di = 0; di < table.Devices.size(); ++di) {
      const models::Device& dev = table.Devices[di];
      const std::string dpath = fmt::format("{}.devices[{}]", tpath, di);
      const std::string name = table.ID + "/" + dev.ID;
      if (auto [it, fresh] = deviceSeen.try_emplace(dev.ID, di); !fresh)
        f.Error(dpath + ".id",
                fmt::format("device id \"{}\" repeats {}.devices[{}] in table \"{}\": only the last one is polled",
                            dev.ID, tpath, it->second, table.ID));
      auto eff = services::deviceMerge(table, dev, *ts);
      if (!eff) {
        f.Error(dpath, eff.error().Text(), name);
        continue;
      }
      const models::Settings& s = eff->Device.Settings;
      const bool overWrite = s.OverWrite.value_or(false);
      CheckDuplicateTags(dev.Device.Tags, dpath + ".device", overWrite, name, f);

      CheckSettings(s, Levels{dev.Device.Settings, dpath + ".device", table.Device.Settings, tpath + ".device",
                              cfg.Device.Settings},
                    name, f);
      auto sources = TagSources(table, tpath, dev, dpath, s);
      for (size_t k = 0; k < eff->Device.Tags.size(); ++k) CheckTag(eff->Device.Tags[k], sources[k], s, name, f);

      DeviceReport report{name, std::move(*eff), 0};
      std::optional<services::ReadPlan> plan;
      if (!report.eff.Device.Tags.empty()) {
        ++polled;
        if (report.eff.Device.Settings.SingleRegisterRead) {
          for (const models::Tag& t : report.eff.Device.Tags)
            report.requests += static_cast<size_t>(std::clamp<int64_t>(t.Length, 0, 65536));
        } else {
          plan = services::tagsTrim(report.eff);
          report.requests = plan->size();
        }
      } else {
        f.Warning(dpath + ".device.tags", "no tags: the device is not polled", name);
      }
      tagCount += report.eff.Device.Tags.size();
      requests += report.requests;
      PrintDevice(text, report, sources, plan ? &*plan : nullptr);
      reports.push_back(std::move(report));
    }
  }
  if (reports.empty()) f.Warning("tables", "no devices: nothing to poll");

  // Built after the list stops growing: gateways point into it.
  for (const DeviceReport& d : reports) {
    std::string address = models::AddressText(d.eff.Device.Settings);
    auto [it, fresh] = gateways.try_emplace(address, Gateway{address, {}});
    if (fresh) gatewayOrder.push_back(address);
    it->second.devices.push_back(&d);
  }
  if (!gatewayOrder.empty()) {
    text += fmt::format("gateways ({}):\n", gatewayOrder.size());
    TextTable t({"address", "devices", "requests per round", "least pause per round", "shortest interval"});
    for (const std::string& a : gatewayOrder) CheckGateway(gateways.at(a), t, f);
    t.Print(text, "  ");
    text += "\n";
  }
  return finish(reports.size(), polled, tagCount, requests, gatewayOrder.size());
}

// ---- the command line ----

bool WantsCheckConfig(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    std::string_view a = argv[i];
    if (a == "--") break;
    if (a == "--check-config" || a.starts_with("--check-config=")) return true;
  }
  return false;
}

int CheckConfigCommand(const std::vector<std::string>& args, const std::map<std::string, std::string>& env,
                       std::FILE* out, std::FILE* err) {
  std::optional<std::string> file, dir;
  auto usage = [&](const std::string& why) {
    std::fprintf(err, "%s\nusage: modbus_rtutcp --check-config FILE [--config DIR]\n", why.c_str());
    return 2;
  };
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    std::optional<std::string>* slot = nullptr;
    std::string name;
    for (auto [flag, target] : {std::pair{"--check-config", &file}, std::pair{"--config", &dir}}) {
      if (a == flag || a.starts_with(std::string(flag) + "=")) {
        slot = target;
        name = flag;
      }
    }
    if (slot == nullptr) return usage("unknown argument " + a);
    if (a.size() > name.size()) {
      *slot = a.substr(name.size() + 1);
    } else if (i + 1 < args.size()) {
      *slot = args[++i];
    } else {
      return usage(name + " needs a value");
    }
  }
  if (!file || file->empty()) return usage("--check-config needs a file");

  auto document = ReadDocument(*file);
  if (!document) {
    std::fprintf(err, "%s\n", document.error().c_str());
    return 1;
  }
  auto keys = LoadDriverKeys(dir, env);
  if (!keys) {
    std::fprintf(err, "%s\n", keys.error().c_str());
    return 1;
  }
  return CheckConfig(*document, out, *keys);
}

base::Result<std::string> ReadDocument(const std::string& file) {
  std::ostringstream ss;
  if (file == "-") {
    char buf[65536];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, stdin)) > 0) ss.write(buf, static_cast<std::streamsize>(n));
    return ss.str();
  }
  std::ifstream in(file, std::ios::binary);
  if (!in) return base::Fail(fmt::format("cannot read {}: {}", file, std::strerror(errno)));
  ss << in.rdbuf();
  return ss.str();
}

base::Result<services::BootstrapDriverKeys> LoadDriverKeys(const std::optional<std::string>& dir,
                                                           const std::map<std::string, std::string>& env) {
  std::shared_ptr<const driver::settings::Store> store;
  if (dir) {
    auto loaded = driver::LoadSettingsFrom({"--config", *dir}, env);
    if (!loaded) return base::Fail(fmt::format("{} {}", loaded.error().Message(), loaded.error().text));
    store = loaded->store;
  } else {
    store = std::make_shared<driver::settings::Store>(driver::settings::FlagSet{}, env,
                                                      std::map<std::string, driver::settings::Value>{},
                                                      driver::settings::Value::Map());
  }
  return services::BootstrapDriverKeys{store->GetInt("driver.timeout"), store->GetInt("driver.idle"),
                                       store->GetInt("driver.sleep"), store->GetInt("driver.delay")};
}

std::map<std::string, std::string> Environment() {
  std::map<std::string, std::string> env;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    std::string_view kv = *e;
    auto eq = kv.find('=');
    if (eq != std::string_view::npos) env.emplace(kv.substr(0, eq), kv.substr(eq + 1));
  }
  return env;
}

std::optional<int> RunCheckConfig(int argc, char** argv) {
  if (!WantsCheckConfig(argc, argv)) return std::nullopt;
  std::vector<std::string> args(argv + 1, argv + argc);
  return CheckConfigCommand(args, Environment(), stdout, stderr);
}

}  // namespace cmd
