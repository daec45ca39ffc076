#include "internal/models/models.h"

#include "base/json.h"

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

base::Result<void> FromJson(const nlohmann::json& j, const std::string& path, DeviceConfig& out) {
  ObjectReader r(j, path);
  if (!r.ok()) return r.error();
  MRT_TRY(r.Field("tags", out.Tags));
  MRT_TRY(r.Field("commands", out.Commands));
  MRT_TRY(r.Field("settings", out.Settings));
  return {};
}

base::Result<void> FromJson(const nlohmann::json& j, const std::string& path, Device& out) {
  ObjectReader r(j, path);
  if (!r.ok()) return r.error();
  MRT_TRY(r.Field("id", out.ID));
  MRT_TRY(r.Field("table", out.Table));
  MRT_TRY(r.Field("device", out.Device));
  return {};
}

base::Result<void> FromJson(const nlohmann::json& j, const std::string& path, Table& out) {
  ObjectReader r(j, path);
  if (!r.ok()) return r.error();
  MRT_TRY(r.Field("id", out.ID));
  MRT_TRY(r.Field("project", out.Project));
  MRT_TRY(r.Field("device", out.Device));
  MRT_TRY(r.Field("devices", out.Devices));
  return {};
}

base::Result<void> FromJson(const nlohmann::json& j, const std::string& path, Config& out) {
  ObjectReader r(j, path);
  if (!r.ok()) return r.error();
  MRT_TRY(r.Field("id", out.ID));
  MRT_TRY(r.Field("name", out.Name));
  MRT_TRY(r.Field("driverType", out.DriverType));
  MRT_TRY(r.Field("device", out.Device));
  MRT_TRY(r.Field("tables", out.Tables));
  return {};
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

}  // namespace models
