// Reports and lookups with one request and one answer. Arguments are checked
// before any call; the caller's context is the only time limit.
#include <nlohmann/json.hpp>

#include "base/json.h"
#include "driver/client.h"
#include "driver/client_internal.h"
#include "driver/config.h"

namespace driver {

// The holder captures out by reference, so out must outlive every call of the holder; a parse
// error leaves out unchanged.
ResultHolder IntoJson(nlohmann::json& out) {
  return [&out](std::string_view json) -> base::Result<void> {
    auto j = base::json::Parse(json);
    if (!j) return std::unexpected(j.error());
    out = std::move(*j);
    return {};
  };
}

ResultHolder IntoMap(std::map<std::string, base::Value>& out) {
  return [&out](std::string_view json) -> base::Result<void> {
    auto j = base::json::Parse(json);
    if (!j) return std::unexpected(j.error());
    // A top level that is not an object fails with a type error naming result before the map read
    // is tried.
    if (!j->is_object()) return std::unexpected(base::json::TypeError(*j, "result", "object"));
    return base::json::Read(*j, "result", out);
  };
}

namespace {

// A Request call whose answer counts as success only with status true.
base::Result<void> report(const std::shared_ptr<Client::Conn>& conn, const base::Context& ctx,
                          grpc::Status (DriverService::Stub::*method)(grpc::ClientContext*, const Request&, Response*),
                          std::string data, Response& res) {
  // Both report kinds share this request shape: the configured project plus the record's JSON
  // text.
  Request req;
  req.set_project(Cfg().Project);
  req.set_data(std::move(data));
  MRT_TRY(Unary(conn, ctx, method, req, res));
  // A transport success still fails when the service answers status false; its info text becomes
  // the error.
  if (!res.status()) return base::Fail(res.info());
  return {};
}

}  // namespace

base::Result<void> Client::WriteEvent(const base::Context& ctx, const entity::Event& event) {
  // An empty table, device or event ID fails here, before ToJson runs.
  if (event.Table.empty() || event.ID.empty() || event.EventID.empty()) return base::Fail("表、设备或事件ID为空");
  auto data = entity::ToJson(event);
  if (!data) return std::unexpected(data.error());
  Response res;
  return report(current(), ctx, &DriverService::Stub::Event, std::move(*data), res);
}

base::Result<void> Client::RunLog(const base::Context& ctx, const entity::Log& log) {
  if (log.SerialNo.empty()) return base::Fail("流水号为空");
  auto data = entity::ToJson(log);
  if (!data) return std::unexpected(data.error());
  Response res;
  return report(current(), ctx, &DriverService::Stub::CommandLog, std::move(*data), res);
}

base::Result<void> Client::UpdateTableData(const base::Context& ctx, const entity::TableData& data,
                                           const ResultHolder& result) {
  if (data.TableID.empty() || data.ID.empty()) return base::Fail("表或记录id为空");
  auto json = entity::ToJson(data);
  if (!json) return std::unexpected(json.error());
  Response res;
  // The holder sees the result text only after the status check passes, and its error is returned
  // unwrapped, unlike in FindDevice.
  MRT_TRY(report(current(), ctx, &DriverService::Stub::UpdateTableData, std::move(*json), res));
  return result(res.result());
}

base::Result<void> Client::FindDevice(const base::Context& ctx, const std::string& tableId, const std::string& deviceId,
                                      const ResultHolder& result) {
  // Only the device ID is required; an empty tableId is sent as it is.
  if (deviceId.empty()) return base::Fail("设备ID为空");
  TableDataRequest req;
  // The lookup carries the project, service and driver ID from the configuration, where report
  // carries only the project.
  req.set_projectid(Cfg().Project);
  req.set_service(Cfg().ServiceID);
  req.set_driverid(Cfg().Driver.ID);
  req.set_tableid(tableId);
  req.set_tabledataid(deviceId);
  Response res;
  MRT_TRY(Unary(current(), ctx, &DriverService::Stub::FindTableData, req, res));
  if (!res.status()) return base::Fail(res.info());
  // A holder failure is rewrapped: Wrap gets the prefixed text together with the holder's own
  // error.
  if (auto r = result(res.result()); !r) {
    return base::Fail(base::Error::Wrap("解析请求结果错误: " + r.error().Text(), r.error()));
  }
  return {};
}

}  // namespace driver
