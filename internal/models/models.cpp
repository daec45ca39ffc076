#include "internal/models/models.h"

#include <optional>
#include <vector>

#include "base/json.h"
#include "internal/models/collect.h"

namespace models {

using base::json::ObjectReader;

base::Result<void> FromJson(const nlohmann::json& j, const std::string& path, Settings& out) {
  ObjectReader r(j, path);
  if (!r.ok()) return r.error();
  MRT_TRY(r.Field("ip", out.Ip));
  MRT_TRY(r.Field("port", out.Port));
  MRT_TRY(r.Field("unit", out.Unit));
  MRT_TRY(r.Field("interval", out.Interval));
  // A period past any sane one would overflow into a period of nothing and
  // poll back to back.
  if (out.Interval && *out.Interval > kMaxIntervalSeconds)
    return base::Fail(base::json::TypeError(*r.Member("interval"), r.Join("interval"),
                                            "poll interval of at most 31536000 seconds (a year)"));
  MRT_TRY(r.Field("timeout", out.Timeout));
  MRT_TRY(r.Field("sleep", out.Sleep));
  MRT_TRY(r.Field("idle", out.Idle));
  MRT_TRY(r.Field("delay", out.Delay));
  MRT_TRY(r.Field("autoAddr", out.AutoAddr));
  MRT_TRY(r.Field("value", out.Value));
  MRT_TRY(r.Field("overWrite", out.OverWrite));
  MRT_TRY(r.Field("singleRegisterRead", out.SingleRegisterRead));
  return {};
}

base::Result<void> FromJson(const nlohmann::json& j, const std::string& path, Tag& out) {
  // The entity part stands at the same level as the driver's own keys.
  MRT_TRY(entity::ReadTagFields(j, path, out));
  ObjectReader r(j, path);
  if (!r.ok()) return r.error();
  MRT_TRY(r.Field("single", out.Single));
  MRT_TRY(r.Field("value", out.Value));
  MRT_TRY(r.Field("params", out.Params));
  MRT_TRY(r.Field("offset", out.Offset));
  MRT_TRY(r.Field("area", out.Area));
  MRT_TRY(r.Field("dataType", out.DataType));
  MRT_TRY(r.Field("length", out.Length));
  MRT_TRY(r.Field("index", out.Index));
  // ValueBytes is computed for writes and never taken from the document.
  return {};
}

base::Result<void> FromJson(const nlohmann::json& j, const std::string& path, Op& out) {
  ObjectReader r(j, path);
  if (!r.ok()) return r.error();
  MRT_TRY(r.Field("index", out.Index));
  MRT_TRY(r.Field("offset", out.Offset));
  MRT_TRY(r.Field("area", out.Area));
  MRT_TRY(r.Field("dataType", out.DataType));
  MRT_TRY(r.Field("single", out.Single));
  MRT_TRY(r.Field("param", out.Param));
  MRT_TRY(r.Field("Value", out.Value));
  // Length and ValueBytes are computed before a write, whatever the document says.
  return {};
}

base::Result<void> FromJson(const nlohmann::json& j, const std::string& path, Command& out) {
  ObjectReader r(j, path);
  if (!r.ok()) return r.error();
  MRT_TRY(r.Field("id", out.ID));
  MRT_TRY(r.Field("name", out.Name));
  MRT_TRY(r.Field("ops", out.Ops));
  MRT_TRY(r.Field("params", out.Params));
  return {};
}

namespace {

using base::json::Json;

// Where the reader's errors go: the daemon's read stops at the first one; the
// configuration check keeps every one and reads on, so that one bad tag does
// not hide the next.
struct Sink {
  std::vector<base::Error>* all = nullptr;  // null: stop at the first error
  std::optional<base::Error> first;

  // False when the walk stops here.
  bool Take(const base::Result<void>& r) {
    if (r) return true;
    if (all != nullptr) {
      all->push_back(r.error());
      return true;
    }
    first = r.error();
    return false;
  }
  base::Result<void> Outcome() const {
    if (first) return base::Fail(*first);
    return {};
  }
};

// The records that hold lists of records are walked here, so that the list
// items are read one by one; every other value is read whole by the house
// rules and reports its first error only.
bool Walk(const Json& j, const std::string& path, DeviceConfig& out, Sink& sink);
bool Walk(const Json& j, const std::string& path, Device& out, Sink& sink);
bool Walk(const Json& j, const std::string& path, Table& out, Sink& sink);
bool Walk(const Json& j, const std::string& path, Config& out, Sink& sink);

template <typename T>
bool Walk(const Json& j, const std::string& path, T& out, Sink& sink) {
  return sink.Take(base::json::Read(j, path, out));
}

// As base::json's list reading: null leaves the list untouched, and the list
// is replaced only when read to its end.
template <typename T>
bool Walk(const Json& j, const std::string& path, std::vector<T>& out, Sink& sink) {
  if (j.is_null()) return true;
  if (!j.is_array()) return sink.Take(base::Fail(base::json::TypeError(j, path, "array")));
  std::vector<T> v;
  v.reserve(j.size());
  for (size_t i = 0; i < j.size(); ++i) {
    T item{};
    if (!Walk(j[i], path + "[" + std::to_string(i) + "]", item, sink)) return false;
    v.push_back(std::move(item));
  }
  out = std::move(v);
  return true;
}

template <typename T>
bool Field(const ObjectReader& r, std::string_view key, T& out, Sink& sink) {
  const Json* m = r.Member(key);
  return m == nullptr || Walk(*m, r.Join(key), out, sink);
}

bool Walk(const Json& j, const std::string& path, DeviceConfig& out, Sink& sink) {
  ObjectReader r(j, path);
  if (!r.ok()) return sink.Take(r.error());
  return Field(r, "tags", out.Tags, sink) && Field(r, "commands", out.Commands, sink) &&
         Field(r, "settings", out.Settings, sink);
}

bool Walk(const Json& j, const std::string& path, Device& out, Sink& sink) {
  ObjectReader r(j, path);
  if (!r.ok()) return sink.Take(r.error());
  return Field(r, "id", out.ID, sink) && Field(r, "table", out.Table, sink) && Field(r, "device", out.Device, sink);
}

bool Walk(const Json& j, const std::string& path, Table& out, Sink& sink) {
  ObjectReader r(j, path);
  if (!r.ok()) return sink.Take(r.error());
  return Field(r, "id", out.ID, sink) && Field(r, "project", out.Project, sink) &&
         Field(r, "device", out.Device, sink) && Field(r, "devices", out.Devices, sink);
}

bool Walk(const Json& j, const std::string& path, Config& out, Sink& sink) {
  ObjectReader r(j, path);
  if (!r.ok()) return sink.Take(r.error());
  return Field(r, "id", out.ID, sink) && Field(r, "name", out.Name, sink) &&
         Field(r, "driverType", out.DriverType, sink) && Field(r, "device", out.Device, sink) &&
         Field(r, "tables", out.Tables, sink);
}

template <typename T>
base::Result<void> FirstError(const Json& j, const std::string& path, T& out) {
  Sink sink;
  Walk(j, path, out, sink);
  return sink.Outcome();
}

}  // namespace

base::Result<void> FromJson(const nlohmann::json& j, const std::string& path, DeviceConfig& out) {
  return FirstError(j, path, out);
}
base::Result<void> FromJson(const nlohmann::json& j, const std::string& path, Device& out) {
  return FirstError(j, path, out);
}
base::Result<void> FromJson(const nlohmann::json& j, const std::string& path, Table& out) {
  return FirstError(j, path, out);
}
base::Result<void> FromJson(const nlohmann::json& j, const std::string& path, Config& out) {
  return FirstError(j, path, out);
}

namespace {
template <typename T>
base::Result<T> ParseDocument(std::string_view bytes) {
  auto j = base::json::Parse(bytes);
  if (!j) return std::unexpected(j.error());
  T out{};
  MRT_TRY(FromJson(*j, "", out));
  return out;
}
}  // namespace

base::Result<Config> ParseConfig(std::string_view bytes) { return ParseDocument<Config>(bytes); }
base::Result<Command> ParseCommand(std::string_view bytes) { return ParseDocument<Command>(bytes); }
base::Result<Tag> ParseTag(std::string_view bytes) { return ParseDocument<Tag>(bytes); }

std::vector<base::Error> ConfigErrors(std::string_view bytes) {
  auto j = base::json::Parse(bytes);
  if (!j) return {j.error()};
  std::vector<base::Error> all;
  Sink sink{&all, std::nullopt};
  Config ignored;
  Walk(*j, "", ignored, sink);
  return all;
}

}  // namespace models
