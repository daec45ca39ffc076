/*
 * Loads the driver's configuration at startup and keeps it for the whole process. LoadSettingsFrom
 * parses four command-line flags and finds and parses the YAML file in the directory the config
 * flag names. It merges that file with the environment and the built-in defaults in one settings
 * store. A lenient Decoder then copies the merged tree into a typed Config and collects every
 * conversion error rather than stopping at the first. LoadConfig feeds it the real argv and
 * environment and exits on failure; on success it hands the record and the store to UseSettings.
 * After that, Cfg() holds the record, and DriverKey and DriverFlag read raw keys from the store.
 */
#include "driver/config.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <limits>
#include <mutex>
#include <sstream>
#include <type_traits>

#include <fmt/format.h>

#include "base/format.h"
#include "base/quote.h"
#include "driver/settings.h"
#include "utils/numberx/parse.h"

// The process environment as a null-terminated array of "KEY=value" texts, walked by LoadConfig.
extern char** environ;

namespace driver {

using settings::Value;

// ---- the process-wide record ----

namespace {

// Guards Cfg() while GetGroupID, SetGroupID and UseSettings read or replace it. Function-local
// statics are built on first use, so the lock exists before any caller needs it.
std::mutex& GroupMutex() {
  static std::mutex m;
  return m;
}

std::mutex& StoreMutex() {
  static std::mutex m;
  return m;
}

// The store published by UseSettings. Readers copy the pointer under StoreMutex and read without
// the lock, so a store replaced meanwhile stays alive until the last copy is dropped.
std::shared_ptr<const settings::Store>& StoreSlot() {
  static std::shared_ptr<const settings::Store> s;
  return s;
}

}  // namespace

// The process-wide record. It keeps Config's own initial values until UseSettings replaces it.
Config& Cfg() {
  static Config c;
  return c;
}

// Returns a copy taken under the lock, so a concurrent SetGroupID can never hand back a
// half-written text.
std::string GetGroupID() {
  std::scoped_lock lock(GroupMutex());
  return Cfg().GroupID;
}

void SetGroupID(std::string id) {
  std::scoped_lock lock(GroupMutex());
  Cfg().GroupID = std::move(id);
}

// The record and the store are replaced under two separate locks, one after the other, never both
// held at once.
void UseSettings(Settings s) {
  {
    std::scoped_lock lock(GroupMutex());
    Cfg() = std::move(s.cfg);
  }
  std::scoped_lock lock(StoreMutex());
  StoreSlot() = std::move(s.store);
}

// Returns 0 before UseSettings has run, as well as whatever the store's GetInt gives for the key.
int64_t DriverKey(std::string_view key) {
  std::shared_ptr<const settings::Store> store;
  {
    std::scoped_lock lock(StoreMutex());
    store = StoreSlot();
  }
  return store ? store->GetInt(key) : 0;
}

// False before UseSettings, for an absent key, and for a text that ParseBool refuses. For example,
// "abc" gives false rather than an error.
bool DriverFlag(std::string_view key) {
  std::shared_ptr<const settings::Store> store;
  {
    std::scoped_lock lock(StoreMutex());
    store = StoreSlot();
  }
  if (!store) return false;
  std::optional<settings::Value> v = store->Get(key);
  if (!v) return false;
  // Texts go through ParseBool, so "true" or "1" give true. Every other kind falls to the store's
  // integer reading, where any non-zero value counts as true.
  if (v->kind == settings::Value::Kind::String) {
    auto b = numberx::ParseBool(v->s);
    return b && *b;
  }
  return store->GetInt(key) != 0;
}

// ---- the settings dump ----

namespace {

// Unset optionals print "<nil>", so a missing value can be told apart from a zero or from false.
std::string Opt(const std::optional<int32_t>& v) { return v ? std::to_string(*v) : "<nil>"; }
std::string Opt(const std::optional<bool>& v) { return v ? (*v ? "true" : "false") : "<nil>"; }

// Paths only: the files' contents (private keys) are never read here.
std::string TLSText(const mq::TLSConfig& t) {
  return fmt::format("TLS:{{Enable:{} CAFile:{} CertFile:{} KeyFile:{} InsecureSkipVerify:{}}}", t.Enable, t.CAFile,
                     t.CertFile, t.KeyFile, t.InsecureSkipVerify);
}

// Items are joined with spaces inside brackets, so {"a:1","b:2"} becomes "[a:1 b:2]", and an empty
// list becomes "[]".
std::string List(const std::vector<std::string>& v) {
  std::string s = "[";
  for (size_t i = 0; i < v.size(); i++) {
    if (i) s += " ";
    s += v[i];
  }
  return s + "]";
}

}  // namespace

// Renders the record as one line. The password fields and mq.queueCapacity are not part of the
// text, and durations go through FormatDuration.
std::string Describe(const Config& c) {
  const auto& l = c.Log;
  const auto& m = c.MQ;
  return fmt::format(
      "{{ServiceID:{} GroupID:{} Project:{} Driver:{{ID:{} Name:{}}} DriverGrpc:{} "
      "Log:{{Level:{} Format:{} Output:{} OutputFile:{} MaxAge:{} RotationTime:{} RotationSize:{} RotationCount:{} "
      "Syslog:{{ServiceName:{} ProjectId:{}}}}} "
      "MQ:{{Type:{} Timeout:{} "
      "MQTT:{{Host:{} Port:{} Username:{} KeepAlive:{} ConnectTimeout:{} ProtocolVersion:{} {}}} "
      "Rabbit:{{Host:{} Port:{} Username:{} VHost:{} Exchange:{} Queue:{} {}}} "
      "Kafka:{{Brokers:{} Version:{} GroupID:{} ClientID:{} MaxOpenRequests:{} Balancer:{} Partition:{} "
      "AutoCommit:{} {}}} "
      "Outbox:{{Dir:{} MaxBytes:{} ReplayRate:{} SyncInterval:{}}}}} "
      "Pprof:{{Enable:{} Host:{} Port:{}}}}}",
      c.ServiceID, c.GroupID, c.Project, c.Driver.ID, c.Driver.Name, rpc::Describe(c.DriverGrpc), l.Level, l.Format,
      l.Output, l.OutputFile, l.MaxAge, l.RotationTime, l.RotationSize, l.RotationCount, l.Syslog.ServiceName,
      l.Syslog.ProjectId, m.Type, base::FormatDuration(m.Timeout), m.MQTT.Host, m.MQTT.Port, m.MQTT.Username,
      m.MQTT.KeepAlive, m.MQTT.ConnectTimeout, m.MQTT.ProtocolVersion, TLSText(m.MQTT.TLS), m.Rabbit.Host,
      m.Rabbit.Port, m.Rabbit.Username, m.Rabbit.VHost, m.Rabbit.Exchange, m.Rabbit.Queue, TLSText(m.Rabbit.TLS),
      List(m.Kafka.Brokers), m.Kafka.Version, m.Kafka.GroupID, m.Kafka.ClientID, m.Kafka.MaxOpenRequests,
      m.Kafka.Balancer, Opt(m.Kafka.Partition), Opt(m.Kafka.AutoCommit), TLSText(m.Kafka.TLS), m.Outbox.Dir,
      m.Outbox.MaxBytes, m.Outbox.ReplayRate, base::FormatDuration(m.Outbox.SyncInterval), c.Pprof.Enable,
      c.Pprof.Host, c.Pprof.Port);
}

// ---- filling the record ----

namespace {

// Built-in defaults. The host names are the service names of a standard
// deployment: "driver-manager" (the driver manager), "mqtt-broker",
// "rabbitmq" and "kafka" (port 9092).
std::map<std::string, Value> BuiltInDefaults() {
  // Brokers must be a list value, not a text, so that the default has the same kind TextList
  // receives from a YAML sequence.
  Value brokers;
  brokers.kind = Value::Kind::List;
  brokers.list.push_back(Value::Text("kafka:9092"));
  // mq.outbox.maxBytes is 1 << 30, which is 1073741824 bytes. Durations are given as texts that
  // Decoder::Duration parses, for example "10s".
  return {
      {"driverGrpc.host", Value::Text("driver-manager")},
      {"driverGrpc.port", Value::Integer(9224)},
      {"driverGrpc.health.requestTime", Value::Text("10s")},
      {"driverGrpc.health.retry", Value::Integer(3)},
      {"driverGrpc.waitTime", Value::Text("5s")},
      {"driverGrpc.timeout", Value::Text("600s")},
      {"driverGrpc.limit", Value::Integer(100)},
      {"log.level", Value::Integer(4)},
      {"log.format", Value::Text("json")},
      {"log.output", Value::Text("stdout")},
      {"log.maxAge", Value::Integer(0)},
      {"log.rotationTime", Value::Integer(0)},
      {"log.rotationSize", Value::Integer(0)},
      {"log.rotationCount", Value::Integer(0)},
      {"mq.type", Value::Text("mqtt")},
      {"mq.timeout", Value::Text("60s")},
      {"mq.mqtt.host", Value::Text("mqtt-broker")},
      {"mq.mqtt.port", Value::Integer(1883)},
      {"mq.mqtt.username", Value::Text("admin")},
      {"mq.mqtt.keepAlive", Value::Integer(60)},
      {"mq.mqtt.connectTimeout", Value::Integer(20)},
      {"mq.mqtt.protocolVersion", Value::Integer(4)},
      {"mq.rabbit.host", Value::Text("rabbitmq")},
      {"mq.rabbit.port", Value::Integer(5672)},
      {"mq.rabbit.username", Value::Text("admin")},
      {"mq.kafka.brokers", brokers},
      {"mq.outbox.dir", Value::Text("")},
      {"mq.outbox.maxBytes", Value::Integer(int64_t{1} << 30)},
      {"mq.outbox.replayRate", Value::Integer(5000)},
      {"mq.outbox.syncInterval", Value::Text("1s")},
      // Listed so that the environment can set them (MQ.MQTT.TLS.ENABLE=true).
      {"mq.mqtt.tls.enable", Value::Boolean(false)},
      {"mq.mqtt.tls.caFile", Value::Text("")},
      {"mq.mqtt.tls.certFile", Value::Text("")},
      {"mq.mqtt.tls.keyFile", Value::Text("")},
      {"mq.mqtt.tls.insecureSkipVerify", Value::Boolean(false)},
      {"mq.rabbit.tls.enable", Value::Boolean(false)},
      {"mq.rabbit.tls.caFile", Value::Text("")},
      {"mq.rabbit.tls.certFile", Value::Text("")},
      {"mq.rabbit.tls.keyFile", Value::Text("")},
      {"mq.rabbit.tls.insecureSkipVerify", Value::Boolean(false)},
      {"mq.kafka.tls.enable", Value::Boolean(false)},
      {"mq.kafka.tls.caFile", Value::Text("")},
      {"mq.kafka.tls.certFile", Value::Text("")},
      {"mq.kafka.tls.keyFile", Value::Text("")},
      {"mq.kafka.tls.insecureSkipVerify", Value::Boolean(false)},
      {"pprof.enable", Value::Boolean(false)},
  };
}

// Lenient conversion of the merged values into typed fields: numbers from texts,
// texts from numbers, truth values from 1/0 and "true"/"false", lists from
// comma-separated texts. Errors are collected, one per field.
class Decoder {
 public:
  // One message per failed field, in decoding order. LoadSettingsFrom fails the whole load when
  // any are present.
  std::vector<std::string> errors;

  // A section below `m`, or nullptr when absent (a scalar there is an error).
  const Value* Section(const Value* m, std::string_view key, const std::string& path) {
    // A missing section skips all of its fields silently, and they keep whatever Config already
    // holds. A scalar in its place is recorded as one error, and its fields are skipped too.
    const Value* v = Find(m, key);
    if (v == nullptr) return nullptr;
    if (!v->IsMap()) {
      errors.push_back(fmt::format("'{}' expected a map, got '{}'", path, v->TypeName()));
      return nullptr;
    }
    return v;
  }

  // Each typed reader below leaves `out` untouched when the key is absent or null. It also leaves
  // `out` untouched when the conversion fails, and the failure is only recorded.
  void Text(const Value* m, std::string_view key, const std::string& path, std::string& out) {
    if (const Value* v = Find(m, key)) ToText(*v, path, out);
  }

  template <typename T>
  void Integer(const Value* m, std::string_view key, const std::string& path, T& out) {
    if (const Value* v = Find(m, key)) ToInteger(*v, path, out);
  }

  template <typename T>
  void OptionalInteger(const Value* m, std::string_view key, const std::string& path, std::optional<T>& out) {
    // `out` becomes set only after a successful conversion. An absent key or a bad value leaves it
    // nullopt, which Describe prints as "<nil>".
    if (const Value* v = Find(m, key)) {
      T x{};
      if (ToInteger(*v, path, x)) out = x;
    }
  }

  void Bool(const Value* m, std::string_view key, const std::string& path, bool& out) {
    if (const Value* v = Find(m, key)) ToBool(*v, path, out);
  }

  void OptionalBool(const Value* m, std::string_view key, const std::string& path, std::optional<bool>& out) {
    if (const Value* v = Find(m, key)) {
      bool x = false;
      if (ToBool(*v, path, x)) out = x;
    }
  }

  // `path` is the full dotted name of the tls section, for example "mq.mqtt.tls". It is used in
  // messages both for the section itself and for its fields.
  void TLS(const Value* m, const std::string& path, mq::TLSConfig& out) {
    const Value* t = Section(m, "tls", path);
    if (t == nullptr) return;
    Bool(t, "enable", path + ".enable", out.Enable);
    Text(t, "caFile", path + ".caFile", out.CAFile);
    Text(t, "certFile", path + ".certFile", out.CertFile);
    Text(t, "keyFile", path + ".keyFile", out.KeyFile);
    Bool(t, "insecureSkipVerify", path + ".insecureSkipVerify", out.InsecureSkipVerify);
  }

  void Duration(const Value* m, std::string_view key, const std::string& path, std::chrono::nanoseconds& out) {
    const Value* v = Find(m, key);
    if (v == nullptr) return;
    // A text is parsed as a duration such as "5s". A bare number is taken as nanoseconds, so
    // waitTime: 5 gives 5ns, not 5 seconds.
    if (v->kind == Value::Kind::String) {
      auto d = settings::ParseDuration(v->s);
      if (!d) {
        errors.push_back(fmt::format("error decoding '{}': {}", path, d.error().Text()));
        return;
      }
      out = *d;
      return;
    }
    int64_t n = 0;
    if (ToInteger(*v, path, n)) out = std::chrono::nanoseconds(n);
  }

  // Only a fully successful conversion replaces `out`. Any failure keeps the previous list,
  // default included.
  void TextList(const Value* m, std::string_view key, const std::string& path, std::vector<std::string>& out) {
    const Value* v = Find(m, key);
    if (v == nullptr) return;
    std::vector<std::string> r;
    switch (v->kind) {
      case Value::Kind::String: {
        // Splits on every comma and keeps empty pieces: "a,,b" gives {"a","","b"}, and "a," gives
        // {"a",""}. An empty text gives an empty list.
        if (!v->s.empty()) {
          size_t start = 0;
          while (true) {
            size_t comma = v->s.find(',', start);
            r.push_back(v->s.substr(start, comma == std::string::npos ? std::string::npos : comma - start));
            if (comma == std::string::npos) break;
            start = comma + 1;
          }
        }
        break;
      }
      case Value::Kind::List: {
        bool ok = true;
        for (size_t i = 0; i < v->list.size(); i++) {
          std::string item;
          // A null item becomes an empty text rather than an error.
          if (v->list[i].IsNull()) {
            r.emplace_back();
            continue;
          }
          // Keeps converting after a bad item so that each bad index gets its own message, such as
          // "mq.kafka.brokers[2]".
          ok = ToText(v->list[i], fmt::format("{}[{}]", path, i), item) && ok;
          r.push_back(std::move(item));
        }
        if (!ok) return;
        break;
      }
      // An empty map is read as an empty list. A map with members is refused.
      case Value::Kind::Map:
        if (!v->map.empty()) {
          errors.push_back(fmt::format("'{}': source data must be an array or slice, got map", path));
          return;
        }
        break;
      // A lone scalar becomes a one-item list: the number 9092 gives {"9092"}.
      default: {
        std::string item;
        if (!ToText(*v, fmt::format("{}[0]", path), item)) return;
        r.push_back(std::move(item));
      }
    }
    out = std::move(r);
  }

 private:
  static const Value* Find(const Value* m, std::string_view key) {
    if (m == nullptr) return nullptr;
    // Keys are looked up in lower case, so "vHost" and "vhost" find the same child. A null child
    // counts as absent.
    const Value* v = m->Child(settings::Lower(key));
    return (v == nullptr || v->IsNull()) ? nullptr : v;
  }

  bool Unconvertible(const Value& v, const std::string& path, const char* want) {
    errors.push_back(
        fmt::format("'{}' expected type '{}', got unconvertible type '{}'", path, want, v.TypeName()));
    return false;
  }

  // Truth values become "1" or "0", and floats are written in plain decimal form. Lists and maps
  // are refused.
  bool ToText(const Value& v, const std::string& path, std::string& out) {
    switch (v.kind) {
      case Value::Kind::String: out = v.s; return true;
      case Value::Kind::Bool: out = v.b ? "1" : "0"; return true;
      case Value::Kind::Int: out = std::to_string(v.i); return true;
      case Value::Kind::Uint: out = std::to_string(v.u); return true;
      case Value::Kind::Float: out = base::PlainNumber(v.f); return true;
      default: return Unconvertible(v, path, "string");
    }
  }

  template <typename T>
  bool ToInteger(const Value& v, const std::string& path, T& out) {
    // The width and signedness of T bound text parsing. "3000000000" fails for a 32-bit signed
    // field, while the same number given as an integer wraps.
    constexpr int kBits = static_cast<int>(sizeof(T) * 8);
    constexpr bool kSigned = std::is_signed_v<T>;
    const char* word = kSigned ? "int" : "uint";
    switch (v.kind) {
      case Value::Kind::Bool: out = v.b ? 1 : 0; return true;
      // Numbers of the wrong width wrap, as a plain conversion would.
      case Value::Kind::Int: out = static_cast<T>(v.i); return true;
      case Value::Kind::Uint: out = static_cast<T>(v.u); return true;
      case Value::Kind::Float:
        // Bounded just below the int64 limit, about 9.22e18, so the conversion below cannot
        // overflow. NaN and the infinities are refused.
        if (!std::isfinite(v.f) || std::fabs(v.f) >= 9.2e18) {
          errors.push_back(fmt::format("cannot parse '{}' as {}: {} out of range", path, word, base::GoNumber(v.f)));
          return false;
        }
        // Truncates toward zero: 2.9 gives 2 and -2.9 gives -2.
        out = static_cast<T>(static_cast<int64_t>(v.f));
        return true;
      case Value::Kind::String: {
        // An empty text reads as 0, the same as an absent number.
        std::string s = v.s.empty() ? "0" : v.s;
        if constexpr (kSigned) {
          auto n = settings::ParseInt(s, kBits);
          if (!n) {
            errors.push_back(fmt::format("cannot parse '{}' as int: {}", path, n.error().Text()));
            return false;
          }
          out = static_cast<T>(*n);
        } else {
          auto n = settings::ParseUint(s, kBits);
          if (!n) {
            errors.push_back(fmt::format("cannot parse '{}' as uint: {}", path, n.error().Text()));
            return false;
          }
          out = static_cast<T>(*n);
        }
        return true;
      }
      default: return Unconvertible(v, path, word);
    }
  }

  // Numbers count as true when non-zero. An empty text counts as false without calling ParseBool.
  bool ToBool(const Value& v, const std::string& path, bool& out) {
    switch (v.kind) {
      case Value::Kind::Bool: out = v.b; return true;
      case Value::Kind::Int: out = v.i != 0; return true;
      case Value::Kind::Uint: out = v.u != 0; return true;
      case Value::Kind::Float: out = v.f != 0; return true;
      case Value::Kind::String: {
        if (v.s.empty()) {
          out = false;
          return true;
        }
        auto b = numberx::ParseBool(v.s);
        if (!b) {
          errors.push_back(fmt::format("cannot parse '{}' as bool: strconv.ParseBool: parsing {}: invalid syntax", path,
                                       base::Quote(v.s, base::QuoteForm::Bytes)));
          return false;
        }
        out = *b;
        return true;
      }
      default: return Unconvertible(v, path, "bool");
    }
  }
};

// Each field's key and path are spelled out, so the error messages always name the full dotted
// path. The `r` pointer is never null, and sections below it may be.
void Decode(Decoder& d, const Value& root, Config& c) {
  const Value* r = &root;
  d.Text(r, "serviceId", "serviceId", c.ServiceID);
  d.Text(r, "groupId", "groupId", c.GroupID);
  d.Text(r, "project", "project", c.Project);
  if (const Value* s = d.Section(r, "driver", "driver")) {
    d.Text(s, "id", "driver.id", c.Driver.ID);
    d.Text(s, "name", "driver.name", c.Driver.Name);
  }
  if (const Value* s = d.Section(r, "driverGrpc", "driverGrpc")) {
    auto& g = c.DriverGrpc;
    d.Text(s, "host", "driverGrpc.host", g.Host);
    d.Integer(s, "port", "driverGrpc.port", g.Port);
    if (const Value* h = d.Section(s, "health", "driverGrpc.health")) {
      d.Duration(h, "requestTime", "driverGrpc.health.requestTime", g.Health.RequestTime);
      d.Integer(h, "retry", "driverGrpc.health.retry", g.Health.Retry);
    }
    d.Duration(s, "waitTime", "driverGrpc.waitTime", g.WaitTime);
    d.Duration(s, "timeout", "driverGrpc.timeout", g.Timeout);
    d.Integer(s, "limit", "driverGrpc.limit", g.Limit);
  }
  if (const Value* s = d.Section(r, "log", "log")) {
    auto& l = c.Log;
    d.Integer(s, "level", "log.level", l.Level);
    d.Text(s, "format", "log.format", l.Format);
    d.Text(s, "output", "log.output", l.Output);
    d.Text(s, "outputFile", "log.outputFile", l.OutputFile);
    d.Integer(s, "maxAge", "log.maxAge", l.MaxAge);
    d.Integer(s, "rotationTime", "log.rotationTime", l.RotationTime);
    d.Integer(s, "rotationSize", "log.rotationSize", l.RotationSize);
    d.Integer(s, "rotationCount", "log.rotationCount", l.RotationCount);
    if (const Value* y = d.Section(s, "syslog", "log.syslog")) {
      d.Text(y, "serviceName", "log.syslog.serviceName", l.Syslog.ServiceName);
      d.Text(y, "projectId", "log.syslog.projectId", l.Syslog.ProjectId);
    }
  }
  if (const Value* s = d.Section(r, "mq", "mq")) {
    auto& m = c.MQ;
    d.Text(s, "type", "mq.type", m.Type);
    d.Duration(s, "timeout", "mq.timeout", m.Timeout);
    d.Integer(s, "queueCapacity", "mq.queueCapacity", m.QueueCapacity);
    if (const Value* q = d.Section(s, "mqtt", "mq.mqtt")) {
      d.Text(q, "host", "mq.mqtt.host", m.MQTT.Host);
      d.Integer(q, "port", "mq.mqtt.port", m.MQTT.Port);
      d.Text(q, "username", "mq.mqtt.username", m.MQTT.Username);
      d.Text(q, "password", "mq.mqtt.password", m.MQTT.Password);
      d.Integer(q, "keepAlive", "mq.mqtt.keepAlive", m.MQTT.KeepAlive);
      d.Integer(q, "connectTimeout", "mq.mqtt.connectTimeout", m.MQTT.ConnectTimeout);
      d.Integer(q, "protocolVersion", "mq.mqtt.protocolVersion", m.MQTT.ProtocolVersion);
      d.TLS(q, "mq.mqtt.tls", m.MQTT.TLS);
    }
    if (const Value* q = d.Section(s, "rabbit", "mq.rabbit")) {
      d.Text(q, "host", "mq.rabbit.host", m.Rabbit.Host);
      d.Integer(q, "port", "mq.rabbit.port", m.Rabbit.Port);
      d.Text(q, "username", "mq.rabbit.username", m.Rabbit.Username);
      d.Text(q, "password", "mq.rabbit.password", m.Rabbit.Password);
      d.Text(q, "vHost", "mq.rabbit.vHost", m.Rabbit.VHost);
      d.Text(q, "exchange", "mq.rabbit.exchange", m.Rabbit.Exchange);
      d.Text(q, "queue", "mq.rabbit.queue", m.Rabbit.Queue);
      d.TLS(q, "mq.rabbit.tls", m.Rabbit.TLS);
    }
    if (const Value* q = d.Section(s, "kafka", "mq.kafka")) {
      d.TextList(q, "brokers", "mq.kafka.brokers", m.Kafka.Brokers);
      d.Text(q, "version", "mq.kafka.version", m.Kafka.Version);
      d.Text(q, "groupID", "mq.kafka.groupID", m.Kafka.GroupID);
      d.Text(q, "clientID", "mq.kafka.clientID", m.Kafka.ClientID);
      d.Integer(q, "maxOpenRequests", "mq.kafka.maxOpenRequests", m.Kafka.MaxOpenRequests);
      d.Text(q, "balancer", "mq.kafka.balancer", m.Kafka.Balancer);
      d.OptionalInteger(q, "partition", "mq.kafka.partition", m.Kafka.Partition);
      d.OptionalBool(q, "autoCommit", "mq.kafka.autoCommit", m.Kafka.AutoCommit);
      d.TLS(q, "mq.kafka.tls", m.Kafka.TLS);
    }
    if (const Value* q = d.Section(s, "outbox", "mq.outbox")) {
      d.Text(q, "dir", "mq.outbox.dir", m.Outbox.Dir);
      d.Integer(q, "maxBytes", "mq.outbox.maxBytes", m.Outbox.MaxBytes);
      d.Integer(q, "replayRate", "mq.outbox.replayRate", m.Outbox.ReplayRate);
      d.Duration(q, "syncInterval", "mq.outbox.syncInterval", m.Outbox.SyncInterval);
    }
  }
  if (const Value* s = d.Section(r, "pprof", "pprof")) {
    d.Bool(s, "enable", "pprof.enable", c.Pprof.Enable);
    d.Text(s, "host", "pprof.host", c.Pprof.Host);
    d.Text(s, "port", "pprof.port", c.Pprof.Port);
  }
}

}  // namespace

// The Flags step has no prefix because LoadConfig prints that step's text and usage directly. The
// final return covers values outside the four named steps.
std::string_view LoadError::Message() const {
  switch (step) {
    case LoadStep::Flags: return "";
    case LoadStep::BindFlags: return "读取命令行参数错误,";
    case LoadStep::ReadFile: return "读取配置错误,";
    case LoadStep::Decode: return "配置解析错误: ";
  }
  return "";
}

// The steps run in order, and the first failure returns at once. Decode errors are the exception:
// all of them are gathered into one LoadError.
std::expected<Settings, LoadError> LoadSettingsFrom(const std::vector<std::string>& args,
                                                     const std::map<std::string, std::string>& env,
                                                     std::string_view prog) {
  // 1. Flags.
  settings::FlagSet flags;
  flags.Define("project", "default", "项目id");
  flags.Define("serviceId", "", "服务id");
  flags.Define("groupId", "", "组id");
  flags.Define("config", "./etc/", "配置文件");
  // When help was asked for, the text is empty and only the usage is printed.
  if (auto r = flags.Parse(args); !r) {
    return std::unexpected(
        LoadError{LoadStep::Flags, flags.HelpRequested() ? std::string() : r.error().Text(), flags.Usage(prog)});
  }
  // 2.-5. Defaults, environment, the file in the directory of the config flag.
  auto path = settings::FindConfigFile(flags.Get("config"), "config", env);
  if (!path) return std::unexpected(LoadError{LoadStep::ReadFile, path.error().Text(), {}});
  std::ifstream in(*path, std::ios::binary);
  std::ostringstream text;
  if (in) text << in.rdbuf();
  // Checked after reading, so both a failed open and a read error are reported through errno with
  // the path.
  if (!in || in.bad()) {
    return std::unexpected(
        LoadError{LoadStep::ReadFile, fmt::format("open {}: {}", *path, std::strerror(errno)), {}});
  }
  auto file = settings::ParseYaml(text.str());
  if (!file) return std::unexpected(LoadError{LoadStep::ReadFile, file.error().Text(), {}});

  // The store takes the flags by move. Which source wins for a key is decided inside
  // settings::Store.
  auto store = std::make_shared<const settings::Store>(std::move(flags), env, BuiltInDefaults(), std::move(*file));
  // 6. Fill the record.
  Decoder d;
  Config cfg;
  Decode(d, store->AllSettings(), cfg);
  // All messages are joined on one line: two failures give "2 error(s) decoding: * first *
  // second".
  if (!d.errors.empty()) {
    std::string text_all = fmt::format("{} error(s) decoding:", d.errors.size());
    for (const auto& e : d.errors) text_all += " * " + e;
    return std::unexpected(LoadError{LoadStep::Decode, std::move(text_all), {}});
  }
  // The store is returned alongside the record so that DriverKey and DriverFlag can later reach
  // keys that Config has no field for.
  return Settings{std::move(cfg), std::move(store)};
}

// Runs the same load but keeps only the record and drops the store.
std::expected<Config, LoadError> LoadConfigFrom(const std::vector<std::string>& args,
                                                const std::map<std::string, std::string>& env) {
  auto s = LoadSettingsFrom(args, env);
  if (!s) return std::unexpected(std::move(s.error()));
  return std::move(s->cfg);
}

void LoadConfig(int argc, char** argv) {
  std::vector<std::string> args;
  for (int i = 1; i < argc; i++) args.emplace_back(argv[i]);
  std::map<std::string, std::string> env;
  // Splits at the first '=', so "A=b=c" gives key "A" and value "b=c". Entries without '=' are
  // skipped, and emplace keeps the first of any duplicate keys.
  for (char** e = environ; e != nullptr && *e != nullptr; e++) {
    std::string_view kv(*e);
    size_t eq = kv.find('=');
    if (eq == std::string_view::npos) continue;
    env.emplace(std::string(kv.substr(0, eq)), std::string(kv.substr(eq + 1)));
  }
  // argv[0] supplies the program name shown in the usage text, with a fixed name used when argc is
  // 0.
  auto s = LoadSettingsFrom(args, env, argc > 0 ? argv[0] : "modbus_rtutcp");
  if (!s) {
    const LoadError& e = s.error();
    std::string out;
    // Flag errors print the parser's text, if any, followed by the usage. Every other step prints
    // the local time, the step's prefix and the error text.
    if (e.step == LoadStep::Flags) {
      if (!e.text.empty()) out = e.text + "\n";
      out += e.usage;
    } else {
      out = fmt::format("{} {} {}\n", base::LocalDateTime(std::chrono::system_clock::now()), e.Message(), e.text);
    }
    std::fputs(out.c_str(), stderr);
    std::fflush(stderr);
    // The process ends here on any load failure, so callers after LoadConfig never see an unloaded
    // record from this path.
    std::exit(e.ExitStatus());
  }
  // Reached only after a complete load, so the record and the store are always published together.
  UseSettings(std::move(*s));
}

}  // namespace driver
