/*
 * Connects the broker connector chosen by cfg.Type, matched case-insensitively against a fixed
 * table of factories, after checking the queue capacity. Also gives the one-by-one default for
 * batch publishing, and helpers that split and join topic strings.
 */
#include "conn/mq/mq.h"

#include <cctype>

#include <fmt/format.h>

#include "conn/mq/kafka.h"
#include "conn/mq/mqtt.h"
#include "conn/mq/rabbit.h"

namespace mq {

namespace {

using Factory = base::Result<Connection> (*)(const Config& cfg);

base::Result<Connection> newMQTT(const Config& cfg) { return NewMQTT(cfg.MQTT); }
base::Result<Connection> newRabbit(const Config& cfg) { return NewRabbitMQ(cfg.Rabbit); }
base::Result<Connection> newKafka(const Config& cfg) { return NewKafka(cfg.Kafka); }

struct Kind {
  std::string_view name;  // upper case
  Factory make;
};
// Connectors slot in here.
constexpr Kind kKinds[] = {
    {"MQTT", newMQTT},
    {"RABBIT", newRabbit},
    {"KAFKA", newKafka},
};

}  // namespace

void MQ::PublishBatch(const base::Context& ctx, std::span<const Outgoing> msgs,
                      std::span<base::Result<void>> results) {
  // Stops at the shorter span, so messages without a result slot are not sent and extra slots stay
  // untouched.
  for (size_t i = 0; i < msgs.size() && i < results.size(); ++i)
    results[i] = Publish(ctx, msgs[i].topicParams, msgs[i].payload);
}

base::Result<Connection> NewMQ(const Config& cfg) {
  // Checked before the type, so a bad capacity is reported even for an unknown type.
  if (cfg.QueueCapacity < 1) return base::Fail(fmt::format("mq.queueCapacity 应至少为 1,实际为 {}", cfg.QueueCapacity));
  std::string type = cfg.Type;
  // The unsigned char cast avoids undefined toupper behaviour on negative chars; "Kafka" becomes
  // "KAFKA" to match kKinds.
  for (char& c : type) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  for (const Kind& k : kKinds)
    if (k.name == type) return k.make(cfg);
  return base::Fail("未知mq类型");
}

std::vector<std::string> SplitN(std::string_view s, std::string_view sep, int n) {
  std::vector<std::string> out;
  if (n == 0) return out;
  if (sep.empty()) {
    // Like splitting into characters: one part per byte, the last keeps the rest.
    for (size_t i = 0; i < s.size(); ++i) {
      // With n = 3 and "abcd" this yields "a", "b", "cd".
      if (n > 0 && out.size() + 1 == static_cast<size_t>(n)) {
        out.emplace_back(s.substr(i));
        return out;
      }
      out.emplace_back(s.substr(i, 1));
    }
    return out;
  }
  size_t start = 0;
  for (;;) {
    // Stops one part short of n so the final append keeps the rest: "a/b/c" with "/" and n = 2
    // gives "a", "b/c".
    if (n > 0 && out.size() + 1 == static_cast<size_t>(n)) break;
    size_t at = s.find(sep, start);
    if (at == std::string_view::npos) break;
    out.emplace_back(s.substr(start, at - start));
    start = at + sep.size();
  }
  // Always appended, so an empty s gives one empty part and a trailing separator gives an empty
  // last part.
  out.emplace_back(s.substr(start));
  return out;
}

std::string Join(std::span<const std::string> parts, std::string_view sep) {
  size_t n = 0;
  for (const auto& p : parts) n += p.size() + sep.size();
  std::string s;
  s.reserve(n);
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i) s.append(sep);
    s.append(parts[i]);
  }
  return s;
}

}  // namespace mq
