// The process's structured log. One process-wide default Logger; records are a
// level, a message and ordered key/value fields, most of them taken from the
// call context. Formats are fmt format strings ("{}" where the texts say %v/%s/%d,
// "{:.6f}" where they say %f).
#pragma once

#include <atomic>
#include <cstdint>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "base/context.h"
#include "base/error.h"
#include "base/fmt.h"

namespace logger {

using LogLevel = uint32_t;

enum class Level : int { Debug = 0, Info = 1, Warn = 2, Error = 3 };

// 0..2 error, 3 warning, 4 information, 5 debug, 6+ information.
Level getLevel(LogLevel l);

struct Syslog {
  std::string ServiceName;
  std::string ProjectId;
};

struct Config {
  LogLevel Level = 4;
  std::string Format;  // "json" or text
  std::string Output;  // "stdout", "stderr", "file"
  std::string OutputFile;
  int64_t MaxAge = 0;
  int64_t RotationTime = 0;
  int64_t RotationSize = 0;
  uint64_t RotationCount = 0;
  logger::Syslog Syslog;  // qualified: the member name hides the type
};

using Focus = int64_t;

// A field value: text, or a number (the focus).
struct FieldValue {
  std::string text;
  bool is_number = false;
  int64_t number = 0;
};
using Fields = std::vector<std::pair<std::string, FieldValue>>;

class Sink;  // the record writer (one lock per destination)

// Writes one plain log line from elsewhere in the process (a final line break is
// dropped): an information record once InitLogger has run, before that a
// "YYYY/MM/DD HH:MM:SS line" on standard error.
void PrintLine(std::string_view line);

namespace detail {
// Joins the arguments with single spaces, each in its default form ("{}").
template <typename... A>
std::string JoinLn(const A&... a) {
  std::string s;
  bool first = true;
  ((first ? void(first = false) : s.push_back(' '), fmt::format_to(std::back_inserter(s), "{}", a)), ...);
  return s;
}
}  // namespace detail

class Logger {
 public:
  Logger(std::shared_ptr<Sink> sink, std::shared_ptr<std::atomic<int>> level, Syslog syslog, Fields fields = {});

  void SetLevel(LogLevel l) const;
  bool IsLevelEnabled(LogLevel l) const;
  // The provisional logger writes information and above whatever the level cell says.
  bool Enabled(Level l) const {
    return provisional_ ? l >= Level::Info : static_cast<int>(l) >= level_->load(std::memory_order_relaxed);
  }

  // Derivations share the level cell and syslog.
  Logger WithContext(const base::Context& ctx) const;
  Logger WithField(Fields pairs) const;
  Logger NewData(std::string data) const;

  template <typename... A>
  void Debugf(fmt::format_string<A...> f, A&&... a) const {
    if (Enabled(Level::Debug)) Write(Level::Debug, fmt::format(f, std::forward<A>(a)...));
  }
  template <typename... A>
  void Infof(fmt::format_string<A...> f, A&&... a) const {
    if (Enabled(Level::Info)) Write(Level::Info, fmt::format(f, std::forward<A>(a)...));
  }
  template <typename... A>
  void Warnf(fmt::format_string<A...> f, A&&... a) const {
    if (Enabled(Level::Warn)) Write(Level::Warn, fmt::format(f, std::forward<A>(a)...));
  }
  template <typename... A>
  void Errorf(fmt::format_string<A...> f, A&&... a) const {
    if (Enabled(Level::Error)) Write(Level::Error, fmt::format(f, std::forward<A>(a)...));
  }
  template <typename... A>
  void Printf(fmt::format_string<A...> f, A&&... a) const {
    Infof(f, std::forward<A>(a)...);
  }
  // Writes an error record and ends the process with status 1.
  template <typename... A>
  [[noreturn]] void Fatalf(fmt::format_string<A...> f, A&&... a) const {
    FatalMessage(fmt::format(f, std::forward<A>(a)...));
  }
  // The ...ln forms: arguments joined by one space.
  void Debugln(std::string_view msg) const { Log(Level::Debug, msg); }
  void Infoln(std::string_view msg) const { Log(Level::Info, msg); }
  void Warnln(std::string_view msg) const { Log(Level::Warn, msg); }
  void Errorln(std::string_view msg) const { Log(Level::Error, msg); }
  void Println(std::string_view msg) const { Log(Level::Info, msg); }
  [[noreturn]] void Fatalln(std::string_view msg) const { FatalMessage(msg); }
  // Two or more arguments of any formattable type.
  template <typename A0, typename A1, typename... A>
  void Debugln(const A0& a0, const A1& a1, const A&... a) const {
    if (Enabled(Level::Debug)) Write(Level::Debug, detail::JoinLn(a0, a1, a...));
  }
  template <typename A0, typename A1, typename... A>
  void Infoln(const A0& a0, const A1& a1, const A&... a) const {
    if (Enabled(Level::Info)) Write(Level::Info, detail::JoinLn(a0, a1, a...));
  }
  template <typename A0, typename A1, typename... A>
  void Warnln(const A0& a0, const A1& a1, const A&... a) const {
    if (Enabled(Level::Warn)) Write(Level::Warn, detail::JoinLn(a0, a1, a...));
  }
  template <typename A0, typename A1, typename... A>
  void Errorln(const A0& a0, const A1& a1, const A&... a) const {
    if (Enabled(Level::Error)) Write(Level::Error, detail::JoinLn(a0, a1, a...));
  }
  template <typename A0, typename A1, typename... A>
  void Println(const A0& a0, const A1& a1, const A&... a) const {
    Infoln(a0, a1, a...);
  }
  template <typename A0, typename A1, typename... A>
  [[noreturn]] void Fatalln(const A0& a0, const A1& a1, const A&... a) const {
    FatalMessage(detail::JoinLn(a0, a1, a...));
  }

  // One record at `l` with the context's fields attached for this record only.
  template <typename... A>
  void DebugContext(const base::Context& ctx, fmt::format_string<A...> f, A&&... a) const {
    if (Enabled(Level::Debug)) WriteContext(Level::Debug, ctx, fmt::format(f, std::forward<A>(a)...));
  }
  template <typename... A>
  void InfoContext(const base::Context& ctx, fmt::format_string<A...> f, A&&... a) const {
    if (Enabled(Level::Info)) WriteContext(Level::Info, ctx, fmt::format(f, std::forward<A>(a)...));
  }
  template <typename... A>
  void WarnContext(const base::Context& ctx, fmt::format_string<A...> f, A&&... a) const {
    if (Enabled(Level::Warn)) WriteContext(Level::Warn, ctx, fmt::format(f, std::forward<A>(a)...));
  }
  template <typename... A>
  void ErrorContext(const base::Context& ctx, fmt::format_string<A...> f, A&&... a) const {
    if (Enabled(Level::Error)) WriteContext(Level::Error, ctx, fmt::format(f, std::forward<A>(a)...));
  }

  void Log(Level l, std::string_view msg) const {
    if (Enabled(l)) Write(l, msg);
  }
  [[noreturn]] void FatalMessage(std::string_view msg) const;

  const Syslog& syslog() const { return *syslog_; }
  // The fields attached to this logger, in attachment order.
  const Fields& fields() const { return *fields_; }

 private:
  friend void PrintLine(std::string_view line);
  Logger(const Logger& origin, std::shared_ptr<const Fields> fields);
  void Write(Level l, std::string_view msg) const;
  // One record with the context's fields after this logger's own.
  void WriteContext(Level l, const base::Context& ctx, std::string_view msg) const;
  std::shared_ptr<Sink> sink_;
  std::shared_ptr<std::atomic<int>> level_;
  std::shared_ptr<const Syslog> syslog_;  // shared: derivations and Default() copies stay cheap
  std::shared_ptr<const Fields> fields_;  // immutable once attached
  bool provisional_ = false;
};

// ---- set-up and the default logger ----
namespace detail {
// The default logger's level filter, readable without copying the logger, so
// that a package-level record below the level costs two loads. Gates are never
// freed (one per InitLogger).
struct LevelGate {
  std::shared_ptr<std::atomic<int>> level;  // null for the provisional logger: information and above
};
extern std::atomic<const LevelGate*> g_default_gate;
inline bool DefaultEnabled(Level l) {
  const LevelGate* g = g_default_gate.load(std::memory_order_acquire);
  return g->level ? static_cast<int>(l) >= g->level->load(std::memory_order_relaxed) : l >= Level::Info;
}
}  // namespace detail

void InitLogger(const Config& cfg);
Logger Default();
void SetLevel(LogLevel l);
bool IsLevelEnabled(LogLevel l);
Logger WithContext(const base::Context& ctx);

template <typename... A>
void Debugf(fmt::format_string<A...> f, A&&... a) {
  if (detail::DefaultEnabled(Level::Debug)) Default().Debugf(f, std::forward<A>(a)...);
}
template <typename... A>
void Infof(fmt::format_string<A...> f, A&&... a) {
  if (detail::DefaultEnabled(Level::Info)) Default().Infof(f, std::forward<A>(a)...);
}
template <typename... A>
void Warnf(fmt::format_string<A...> f, A&&... a) {
  if (detail::DefaultEnabled(Level::Warn)) Default().Warnf(f, std::forward<A>(a)...);
}
template <typename... A>
void Errorf(fmt::format_string<A...> f, A&&... a) {
  if (detail::DefaultEnabled(Level::Error)) Default().Errorf(f, std::forward<A>(a)...);
}
inline void Errorln(std::string_view msg) {
  if (detail::DefaultEnabled(Level::Error)) Default().Errorln(msg);
}
template <typename A0, typename A1, typename... A>
void Errorln(const A0& a0, const A1& a1, const A&... a) {
  if (detail::DefaultEnabled(Level::Error)) Default().Errorln(a0, a1, a...);
}
template <typename... A>
[[noreturn]] void Fatalf(fmt::format_string<A...> f, A&&... a) {
  Default().Fatalf(f, std::forward<A>(a)...);
}

// ---- context fields ----
base::Context NewModuleContext(const base::Context& ctx, std::string module);
base::Context NewGroupContext(const base::Context& ctx, std::string group);
base::Context NewTableContext(const base::Context& ctx, std::string tableId);
base::Context NewTableDataContext(const base::Context& ctx, std::string deviceId);
base::Context NewSuggestContext(const base::Context& ctx, std::string text);
base::Context NewFocusContext(const base::Context& ctx, Focus focus);
base::Context NewDetailContext(const base::Context& ctx, std::string text);
base::Context NewTDContext(const base::Context& ctx, std::string tableId, std::string deviceId);
base::Context NewTDMContext(const base::Context& ctx, std::string tableId, std::string deviceId, std::string module);
// Attaches the error's text as "detail"; when the error itself carries operator
// advice (NewErrorFocusNotice), also its suggestion and focus.
base::Context NewErrorContext(const base::Context& ctx, const base::Error& err);
inline base::Context NewErrorContext(const base::Context& ctx, const std::optional<base::Error>& err) {
  return err ? NewErrorContext(ctx, *err) : ctx;
}

std::string FromServiceContext(const base::Context& ctx);
std::string FromProjectContext(const base::Context& ctx);
std::string FromModuleContext(const base::Context& ctx);
std::string FromGroupContext(const base::Context& ctx);
std::string FromTableContext(const base::Context& ctx);
std::string FromTableDataContext(const base::Context& ctx);
std::string FromFlowContext(const base::Context& ctx);
std::string FromTagContext(const base::Context& ctx);
std::string FromSuggestContext(const base::Context& ctx);
std::string FromDetailContext(const base::Context& ctx);
std::string FromTraceIDContext(const base::Context& ctx);
std::string FromUserIDContext(const base::Context& ctx);
Focus FromFocusContext(const base::Context& ctx);
std::optional<base::Error> FromStackContext(const base::Context& ctx);

// Setters of the keys nothing in the daemon fills today; they exist so that the
// full field order can be exercised.
base::Context NewServiceContext(const base::Context& ctx, std::string service);
base::Context NewProjectContext(const base::Context& ctx, std::string projectId);
base::Context NewFlowContext(const base::Context& ctx, std::string flow);
base::Context NewTagContext(const base::Context& ctx, std::string tag);
base::Context NewTraceIDContext(const base::Context& ctx, std::string traceId);
base::Context NewUserIDContext(const base::Context& ctx, std::string userId);
base::Context NewStackContext(const base::Context& ctx, base::Error err);

// The context fields in their fixed record order (empty context: none).
Fields getFields(const base::Context& ctx);

// An error carrying operator advice: Suggest = suggest, Focus = 1, text unchanged.
base::Error NewErrorFocusNotice(std::string suggest, base::Error err);

}  // namespace logger
