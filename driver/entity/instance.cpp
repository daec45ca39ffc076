/*
 * Decodes a start configuration into Instance: the text is parsed to a JSON tree, and ObjectReader
 * reads the known keys. Each FromJson overload handles one level of the document and gets a path
 * for naming where a failure occurred.
 */
#include "driver/entity/instance.h"

#include "base/json.h"

namespace entity {

using base::json::ObjectReader;

base::Result<void> FromJson(const nlohmann::json& j, const std::string& path, InstanceDevice& out) {
  ObjectReader r(j, path);
  if (!r.ok()) return r.error();
  MRT_TRY(r.Field("id", out.ID));
  return {};
}

base::Result<void> FromJson(const nlohmann::json& j, const std::string& path, InstanceTable& out) {
  ObjectReader r(j, path);
  if (!r.ok()) return r.error();
  MRT_TRY(r.Field("id", out.ID));
  MRT_TRY(r.Field("devices", out.Devices));
  return {};
}

base::Result<void> FromJson(const nlohmann::json& j, const std::string& path, Instance& out) {
  ObjectReader r(j, path);
  if (!r.ok()) return r.error();
  MRT_TRY(r.Field("id", out.ID));
  MRT_TRY(r.Field("debug", out.Debug));
  MRT_TRY(r.Field("groupId", out.GroupID));
  MRT_TRY(r.Field("tables", out.Tables));
  return {};
}

base::Result<Instance> DecodeInstance(std::string_view config) {
  auto j = base::json::Parse(config);
  // A parse failure's error is passed through unchanged.
  if (!j) return std::unexpected(j.error());
  Instance inst;
  MRT_TRY(FromJson(*j, "Instance", inst));
  return inst;
}

}  // namespace entity
