/*
 * Encodes the three report messages as JSON objects through base::json::Writer, with keys in the
 * order they are written here. Event data and each TableData value go through CheckEncodable
 * first, so a failing value returns its error before any text is built. Log holds only strings and
 * an integer, so it is written without that check.
 */
#include "driver/entity/report.h"

#include "base/json.h"
#include "driver/entity/grpc_result.h"

namespace entity {

base::Result<std::string> ToJson(const Event& e) {
  MRT_TRY(CheckEncodable(e.Data));
  std::string out;
  base::json::Writer w(out);
  w.BeginObject();
  w.Key("table").String(e.Table);
  w.Key("id").String(e.ID);
  w.Key("eventId").String(e.EventID);
  w.Key("time").Int(e.UnixTime);
  w.Key("data").Value(e.Data);
  w.EndObject();
  return out;
}

base::Result<std::string> ToJson(const Log& l) {
  std::string out;
  base::json::Writer w(out);
  w.BeginObject();
  w.Key("serialNo").String(l.SerialNo);
  w.Key("status").String(l.Status);
  w.Key("time").Int(l.UnixTime);
  w.Key("desc").String(l.Desc);
  w.EndObject();
  return out;
}

base::Result<std::string> ToJson(const TableData& t) {
  // Every value is checked before the object is opened. The std::map then yields the "data" keys
  // in ascending order.
  for (const auto& [k, v] : t.Data) MRT_TRY(CheckEncodable(v));
  std::string out;
  base::json::Writer w(out);
  w.BeginObject();
  w.Key("table").String(t.TableID);
  w.Key("id").String(t.ID);
  w.Key("data").BeginObject();
  for (const auto& [k, v] : t.Data) w.Key(k).Value(v);
  w.EndObject();
  w.EndObject();
  return out;
}

}  // namespace entity
