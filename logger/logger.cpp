#include "logger/logger.h"

#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <vector>

#include "base/format.h"
#include "logger/internal.h"
#include "logger/rotating_file.h"
#include "logger/sink.h"

namespace logger {

namespace {
const detail::LevelGate kProvisionalGate{};
}  // namespace
constinit std::atomic<const detail::LevelGate*> detail::g_default_gate{&kProvisionalGate};

namespace {

Logger MakeProvisional() {
  return Logger(std::make_shared<Sink>(Format::Provisional, StderrDestination()),
                std::make_shared<std::atomic<int>>(static_cast<int>(Level::Info)), Syslog{});
}

// The default logger slot. A mutex rather than std::atomic<std::shared_ptr>:
// libstdc++ 12 unlocks that one with relaxed order, a data race under
// ThreadSanitizer. Records below the level never get here (see LevelGate).
class DefaultSlot {
 public:
  std::shared_ptr<const Logger> load() {
    std::scoped_lock lk(mu_);
    return cur_;
  }
  void store(std::shared_ptr<const Logger> l) {
    {
      std::scoped_lock lk(mu_);
      cur_.swap(l);
    }
    // `l` now holds the previous logger; it (and maybe its file writer) goes
    // away here, outside the lock.
  }

 private:
  std::mutex mu_;
  std::shared_ptr<const Logger> cur_ = std::make_shared<const Logger>(MakeProvisional());
};

// Never destroyed: records written while static objects are torn down still
// find a logger.
DefaultSlot& Slot() {
  static auto* slot = new DefaultSlot();
  return *slot;
}

// Gates stay allocated (and reachable) for the life of the process: a reader
// may still hold the previous one.
const detail::LevelGate* KeepGate(std::shared_ptr<std::atomic<int>> level) {
  static std::mutex mu;
  static auto* all = new std::vector<std::unique_ptr<detail::LevelGate>>();
  std::scoped_lock lk(mu);
  all->push_back(std::make_unique<detail::LevelGate>(detail::LevelGate{std::move(level)}));
  return all->back().get();
}

std::shared_ptr<Destination> ChooseDestination(const Config& cfg) {
  if (cfg.Output == "file" && !cfg.OutputFile.empty()) return NewRotatingFile(cfg);
  if (cfg.Output == "stderr") return StderrDestination();
  return StdoutDestination();
}

}  // namespace

Level getLevel(LogLevel l) {
  switch (l) {
    case 0:
    case 1:
    case 2:
      return Level::Error;
    case 3:
      return Level::Warn;
    case 5:
      return Level::Debug;
    default:
      return Level::Info;
  }
}

std::shared_ptr<const Syslog> detail::DefaultSyslog() {
  std::shared_ptr<const Logger> d = Slot().load();
  return std::shared_ptr<const Syslog>(d, &d->syslog());  // keeps the logger, and so its Syslog, alive
}

Logger::Logger(std::shared_ptr<Sink> sink, std::shared_ptr<std::atomic<int>> level, Syslog syslog, Fields fields)
    : sink_(std::move(sink)),
      level_(std::move(level)),
      syslog_(std::make_shared<const Syslog>(std::move(syslog))),
      fields_(std::make_shared<const Fields>(std::move(fields))),
      provisional_(sink_->format() == Format::Provisional) {}

Logger::Logger(const Logger& origin, std::shared_ptr<const Fields> fields) : Logger(origin) {
  fields_ = std::move(fields);
}

void Logger::SetLevel(LogLevel l) const { level_->store(static_cast<int>(getLevel(l)), std::memory_order_relaxed); }

bool Logger::IsLevelEnabled(LogLevel l) const { return Enabled(getLevel(l)); }

Logger Logger::WithContext(const base::Context& ctx) const {
  Fields f = *fields_;
  size_t before = f.size();
  detail::AppendContextFields(ctx, f);
  if (f.size() == before) return *this;
  return Logger(*this, std::make_shared<const Fields>(std::move(f)));
}

Logger Logger::WithField(Fields pairs) const {
  if (pairs.empty()) return *this;
  Fields f;
  f.reserve(fields_->size() + pairs.size());
  f = *fields_;
  for (auto& p : pairs) f.push_back(std::move(p));
  return Logger(*this, std::make_shared<const Fields>(std::move(f)));
}

Logger Logger::NewData(std::string data) const { return WithField({{"data", FieldValue{std::move(data), false, 0}}}); }

void Logger::Write(Level l, std::string_view msg) const { sink_->Write(l, msg, *fields_, nullptr); }

void Logger::WriteContext(Level l, const base::Context& ctx, std::string_view msg) const {
  Fields extra;
  detail::AppendContextFields(ctx, extra);
  sink_->Write(l, msg, *fields_, &extra);
}

void Logger::FatalMessage(std::string_view msg) const {
  Log(Level::Error, msg);
  // Records are written with write(2) and are already with the kernel; stdio
  // output of others is flushed, and so is what the quick_exit handlers keep
  // (frame traces). No destructors run, as with any fatal exit.
  std::fflush(nullptr);
  std::quick_exit(1);
}

void InitLoggerWith(const Config& cfg, std::shared_ptr<Destination> dest) {
  auto sink = std::make_shared<Sink>(cfg.Format == "json" ? Format::Json : Format::Text, std::move(dest));
  auto level = std::make_shared<std::atomic<int>>(static_cast<int>(getLevel(cfg.Level)));
  const detail::LevelGate* gate = KeepGate(level);
  detail::ResetTimeCache();
  Slot().store(std::make_shared<const Logger>(Logger(std::move(sink), std::move(level), cfg.Syslog)));
  detail::g_default_gate.store(gate, std::memory_order_release);
}

void InitLogger(const Config& cfg) { InitLoggerWith(cfg, ChooseDestination(cfg)); }

void ResetToProvisional() {
  detail::ResetTimeCache();
  Slot().store(std::make_shared<const Logger>(MakeProvisional()));
  detail::g_default_gate.store(&kProvisionalGate, std::memory_order_release);
}

Logger Default() { return *Slot().load(); }

void SetLevel(LogLevel l) { Slot().load()->SetLevel(l); }

bool IsLevelEnabled(LogLevel l) { return detail::DefaultEnabled(getLevel(l)); }

Logger WithContext(const base::Context& ctx) { return Slot().load()->WithContext(ctx); }

void PrintLine(std::string_view line) {
  if (!line.empty() && line.back() == '\n') line.remove_suffix(1);
  std::shared_ptr<const Logger> d = Slot().load();
  if (!d->provisional_) {
    d->Log(Level::Info, line);
    return;
  }
  std::string s = base::LocalDateTime(detail::Now());
  s += ' ';
  s += line;
  s += '\n';
  d->sink_->destination().Write(s);
}

}  // namespace logger
