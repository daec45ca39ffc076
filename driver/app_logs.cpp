// Warnings, their recovery and driver log lines.
#include <chrono>
#include <ctime>
#include <string>

#include "base/json.h"
#include "driver/app.h"
#include "driver/config.h"

namespace driver {

namespace {

// "2024-03-05 14:07:09", local wall clock. Formatting the zone costs more than
// the rest of a log line, so each thread keeps the text of the current second.
const std::string& wallClockNow() {
  thread_local int64_t second = INT64_MIN;
  thread_local std::string text;
  int64_t now = std::chrono::duration_cast<std::chrono::seconds>(
                    std::chrono::system_clock::now().time_since_epoch())
                    .count();
  if (now != second) {
    second = now;
    time_t t = static_cast<time_t>(now);
    std::tm tm{};
    localtime_r(&t, &tm);
    char buf[64];
    std::snprintf(buf, sizeof buf, "%04d-%02d-%02d %02d:%02d:%02d", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                  tm.tm_hour, tm.tm_min, tm.tm_sec);
    text = buf;
  }
  return text;
}

// {"message": msg, "time": now}; nullopt when msg has no JSON form.
std::optional<std::string> logMessage(const base::Value& msg) {
  if (const double* d = msg.Get<double>(); d && !std::isfinite(*d)) return std::nullopt;
  if (const float* f = msg.Get<float>(); f && !std::isfinite(*f)) return std::nullopt;
  std::string out;
  base::json::Writer w(out);
  w.BeginObject().Key("message").Value(msg).Key("time").String(wallClockNow()).EndObject();
  return out;
}

// The same for a text message, written straight from it into `out` (a poll's
// description line is a few kilobytes: no copy into a dynamic value first).
// `escaped`: msg is already the body of a JSON string.
void writeLogText(std::string& out, std::string_view msg, bool escaped) {
  const std::string& now = wallClockNow();
  out.clear();
  out.reserve(msg.size() + now.size() + 32);
  out += "{\"message\":";
  if (escaped) {
    out += '"';
    out += msg;
    out += '"';
  } else {
    base::json::AppendQuoted(out, msg);
  }
  out += ",\"time\":";
  base::json::AppendQuoted(out, now);
  out += '}';
}

entity::ZonedTime orNow(const std::optional<entity::ZonedTime>& t) {
  return t ? *t : entity::ZonedTime::Local(std::chrono::system_clock::now());
}

}  // namespace

base::Result<void> app::publishNow(std::span<const std::string> topic, std::string_view payload) {
  auto [ctx, cancel] = base::Context().WithTimeout(mqTimeout_);
  auto r = mq_->Publish(ctx, topic, payload);
  cancel();
  (r ? nowPublished_ : nowFailed_).fetch_add(1, std::memory_order_relaxed);
  return r;
}

base::Result<void> app::WriteWarning(const base::Context&, const entity::Warn& w) {
  std::string table;
  {
    auto t = resolveTable(w.TableId, w.TableDataId);
    if (!t) return base::Fail(t.error());
    table = std::move(*t);
  }
  if (w.TableDataId.empty()) return base::Fail("设备id为空");
  if (table.empty()) return base::Fail("表id为空");

  entity::WarnSend send;
  send.ID = w.ID;
  send.TableID = table;
  send.TableDataID = w.TableDataId;
  send.Level = w.Level;
  send.Ruleid = w.Ruleid;
  send.Fields = w.Fields;
  send.WarningType = w.WarningType;
  send.Processed = w.Processed;
  send.Time = entity::FormatRfc3339Seconds(orNow(w.Time));
  send.Alert = w.Alert;
  send.Status = w.Status;
  send.Handle = w.Handle;
  send.Desc = w.Desc;
  auto json = entity::ToJson(send);
  if (!json) return base::Fail(json.error());
  const std::string topic[] = {"warningStorage", project_, table, w.TableDataId};
  return publishNow(topic, *json);
}

base::Result<void> app::WriteWarningRecovery(const base::Context&, const std::string& tableId,
                                             const std::string& dataId, const entity::WarnRecovery& w) {
  if (tableId.empty()) return base::Fail("表id为空");
  if (dataId.empty()) return base::Fail("设备id为空");
  if (w.ID.empty()) return base::Fail("报警id为空");

  entity::WarnRecoverySend send;
  send.ID = w.ID;
  send.Data.Time = entity::FormatRfc3339Seconds(orNow(w.Data.Time));
  send.Data.Fields = w.Data.Fields;
  auto json = entity::ToJson(send);
  if (!json) return base::Fail(json.error());
  const std::string topic[] = {"warningUpdate", project_, tableId, dataId};
  return publishNow(topic, *json);
}

void app::driverLog(std::string_view level, const std::string& tableId, const std::string& deviceId,
                    std::string_view msg, bool escaped) {
  // Filled in place: the queue hands back published messages, storage and all.
  thread_local PublishQueue::Message m;
  SetTopic(m.topic, {"logs", project_, level, tableId, deviceId});
  writeLogText(m.payload, msg, escaped);
  m.quiet = true;
  // Debug and info lines go with the point that usually follows them; a
  // failure's lines go at once.
  m.lazy = level == "debug" || level == "info";
  queue_.Push(std::move(m), &m);
}

void app::LogDebug(const std::string& tableId, const std::string& deviceId, const std::string& msg) {
  driverLog("debug", tableId, deviceId, msg);
}
void app::LogDebugEscaped(const std::string& tableId, const std::string& deviceId, std::string_view escaped) {
  driverLog("debug", tableId, deviceId, escaped, true);
}
void app::LogInfo(const std::string& tableId, const std::string& deviceId, const std::string& msg) {
  driverLog("info", tableId, deviceId, msg);
}
void app::LogWarn(const std::string& tableId, const std::string& deviceId, const std::string& msg) {
  driverLog("warn", tableId, deviceId, msg);
}
void app::LogError(const std::string& tableId, const std::string& deviceId, const std::string& msg) {
  driverLog("error", tableId, deviceId, msg);
}

void app::Log(const std::string& topic, const base::Value& msg) {
  auto json = logMessage(msg);
  if (!json) return;
  PublishQueue::Message m;
  m.topic = {"logs", topic};
  m.payload = std::move(*json);
  m.quiet = true;
  m.lazy = true;
  queue_.Push(std::move(m));
}

}  // namespace driver
