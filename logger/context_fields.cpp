// Log fields carried by the call context, and the order in which records show them.
#include <utility>

#include "logger/internal.h"
#include "logger/logger.h"

namespace logger {
namespace {

// Distinct objects, so distinct keys; a value of another type under a key reads as absent.
const base::ContextKey<std::string> serviceKey("service");
const base::ContextKey<std::string> projectKey("projectId");
const base::ContextKey<std::string> moduleKey("module");
const base::ContextKey<std::string> groupKey("group");
const base::ContextKey<std::string> tableKey("table");
const base::ContextKey<std::string> tableDataKey("tableData");
const base::ContextKey<std::string> flowKey("flow");
const base::ContextKey<std::string> tagKey("tag");
const base::ContextKey<std::string> suggestKey("suggest");
// Focus is keyed with its own type, not as text.
const base::ContextKey<Focus> focusKey("focus");
const base::ContextKey<std::string> detailKey("detail");
const base::ContextKey<std::string> traceIDKey("trace_id");
const base::ContextKey<std::string> userIDKey("user_id");
// The whole error is stored under this key, not only its text.
const base::ContextKey<base::Error> stackKey("stack");

// An absent key reads as an empty string, so absent and set-but-empty look the same.
std::string Text(const base::Context& ctx, const base::ContextKey<std::string>& key) {
  const std::string* v = ctx.Value(key);
  return v ? *v : std::string();
}

// The false flag marks the field as text. The focus field below sets the flag and carries a number
// instead.
FieldValue TextValue(const std::string& s) { return FieldValue{s, false, 0}; }

}  // namespace

base::Context NewModuleContext(const base::Context& ctx, std::string module) {
  return ctx.WithValue(moduleKey, std::move(module));
}
base::Context NewGroupContext(const base::Context& ctx, std::string group) {
  return ctx.WithValue(groupKey, std::move(group));
}
base::Context NewTableContext(const base::Context& ctx, std::string tableId) {
  return ctx.WithValue(tableKey, std::move(tableId));
}
base::Context NewTableDataContext(const base::Context& ctx, std::string deviceId) {
  return ctx.WithValue(tableDataKey, std::move(deviceId));
}
base::Context NewSuggestContext(const base::Context& ctx, std::string text) {
  return ctx.WithValue(suggestKey, std::move(text));
}
base::Context NewFocusContext(const base::Context& ctx, Focus focus) { return ctx.WithValue(focusKey, focus); }
base::Context NewDetailContext(const base::Context& ctx, std::string text) {
  return ctx.WithValue(detailKey, std::move(text));
}
// Sets the table first, then the device under tableData.
base::Context NewTDContext(const base::Context& ctx, std::string tableId, std::string deviceId) {
  return NewTableDataContext(NewTableContext(ctx, std::move(tableId)), std::move(deviceId));
}
// Adds the module on top of the table and device.
base::Context NewTDMContext(const base::Context& ctx, std::string tableId, std::string deviceId, std::string module) {
  return NewModuleContext(NewTDContext(ctx, std::move(tableId), std::move(deviceId)), std::move(module));
}

// Always records the error's text as detail. Suggest and focus are added only when the error
// carries its own log info.
base::Context NewErrorContext(const base::Context& ctx, const base::Error& err) {
  base::Context c = NewDetailContext(ctx, err.Text());
  // Only advice on the error itself counts: a wrapper around an advised error is
  // a new failure whose advice, if any, was not given.
  if (const base::LogErrorInfo* info = err.AsLogErrorDirect()) {
    c = NewSuggestContext(c, info->suggest);
    c = NewFocusContext(c, info->focus);
  }
  return c;
}

base::Context NewServiceContext(const base::Context& ctx, std::string service) {
  return ctx.WithValue(serviceKey, std::move(service));
}
base::Context NewProjectContext(const base::Context& ctx, std::string projectId) {
  return ctx.WithValue(projectKey, std::move(projectId));
}
base::Context NewFlowContext(const base::Context& ctx, std::string flow) {
  return ctx.WithValue(flowKey, std::move(flow));
}
base::Context NewTagContext(const base::Context& ctx, std::string tag) { return ctx.WithValue(tagKey, std::move(tag)); }
base::Context NewTraceIDContext(const base::Context& ctx, std::string traceId) {
  return ctx.WithValue(traceIDKey, std::move(traceId));
}
base::Context NewUserIDContext(const base::Context& ctx, std::string userId) {
  return ctx.WithValue(userIDKey, std::move(userId));
}
base::Context NewStackContext(const base::Context& ctx, base::Error err) {
  return ctx.WithValue(stackKey, std::move(err));
}

// Unlike the other readers, service and project fall back to the default syslog settings rather
// than to empty text.
std::string FromServiceContext(const base::Context& ctx) {
  if (const std::string* v = ctx.Value(serviceKey)) return *v;
  return detail::DefaultSyslog()->ServiceName;
}
std::string FromProjectContext(const base::Context& ctx) {
  if (const std::string* v = ctx.Value(projectKey)) return *v;
  return detail::DefaultSyslog()->ProjectId;
}
std::string FromModuleContext(const base::Context& ctx) { return Text(ctx, moduleKey); }
std::string FromGroupContext(const base::Context& ctx) { return Text(ctx, groupKey); }
std::string FromTableContext(const base::Context& ctx) { return Text(ctx, tableKey); }
std::string FromTableDataContext(const base::Context& ctx) { return Text(ctx, tableDataKey); }
std::string FromFlowContext(const base::Context& ctx) { return Text(ctx, flowKey); }
std::string FromTagContext(const base::Context& ctx) { return Text(ctx, tagKey); }
std::string FromSuggestContext(const base::Context& ctx) { return Text(ctx, suggestKey); }
std::string FromDetailContext(const base::Context& ctx) { return Text(ctx, detailKey); }
std::string FromTraceIDContext(const base::Context& ctx) { return Text(ctx, traceIDKey); }
std::string FromUserIDContext(const base::Context& ctx) { return Text(ctx, userIDKey); }
Focus FromFocusContext(const base::Context& ctx) {
  const Focus* v = ctx.Value(focusKey);
  // An absent focus reads as 0, which AppendContextFields never emits.
  return v ? *v : 0;
}
// Returns a copy of the stored error, or nothing when none is set.
std::optional<base::Error> FromStackContext(const base::Context& ctx) {
  const base::Error* v = ctx.Value(stackKey);
  if (!v) return std::nullopt;
  return *v;
}

// Appends fields in a fixed order: trace_id, user_id, tag, stack, then logType and service,
// module, projectId, table, group, suggest, focus, tableData, flow and detail. Empty text fields
// are left out.
void detail::AppendContextFields(const base::Context& ctx, Fields& out) {
  auto text = [&](const char* name, const std::string* v) {
    if (v && !v->empty()) out.emplace_back(name, TextValue(*v));
  };
  text("trace_id", ctx.Value(traceIDKey));
  text("user_id", ctx.Value(userIDKey));
  text("tag", ctx.Value(tagKey));
  // Errors carry no call stack here, so the stack field is the error's text.
  if (const base::Error* e = ctx.Value(stackKey)) out.emplace_back("stack", TextValue(e->Text()));
  // "traceId" / "spanId" would follow: the daemon runs no tracing, so there is no span to show.

  const std::string* service = ctx.Value(serviceKey);
  const std::string* project = ctx.Value(projectKey);
  std::shared_ptr<const Syslog> syslog;
  // The default syslog is fetched only when needed, and is held so that the pointers into it stay
  // valid until the function returns.
  if (!service || !project) {
    syslog = DefaultSyslog();
    if (!service) service = &syslog->ServiceName;
    if (!project) project = &syslog->ProjectId;
  }
  // logType and service are both written only when the service name is non-empty.
  if (!service->empty()) {
    out.emplace_back("logType", TextValue("__syslog__"));
    out.emplace_back("service", TextValue(*service));
  }
  text("module", ctx.Value(moduleKey));
  text("projectId", project);
  text("table", ctx.Value(tableKey));
  text("group", ctx.Value(groupKey));
  text("suggest", ctx.Value(suggestKey));
  // Focus is emitted only when it is positive, as a numeric field.
  if (const Focus* f = ctx.Value(focusKey); f && *f > 0) out.emplace_back("focus", FieldValue{{}, true, *f});
  text("tableData", ctx.Value(tableDataKey));
  text("flow", ctx.Value(flowKey));
  text("detail", ctx.Value(detailKey));
}

// Builds a fresh field list for the given context.
Fields getFields(const base::Context& ctx) {
  Fields f;
  detail::AppendContextFields(ctx, f);
  return f;
}

// Attaches the suggestion with focus 1 directly to `err`, so NewErrorContext picks it up from the
// returned error.
base::Error NewErrorFocusNotice(std::string suggest, base::Error err) {
  return base::Error::WithLogError(base::LogErrorInfo{std::move(suggest), 1}, std::move(err));
}

}  // namespace logger
