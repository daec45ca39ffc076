// The record writer: formats one record into one buffer and hands it to its
// destination in one piece. A destination serialises its own writes, so two
// sinks that share a destination (the provisional logger and a configured
// logger on standard error) never interleave either.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "logger/logger.h"

namespace logger {

enum class Format {
  Text,         // time=... level=... msg=... key=value
  Json,         // one JSON object per line
  Provisional,  // YYYY/MM/DD HH:MM:SS LEVEL msg key=value
};

// Where finished records go. Write receives one complete line and must be safe
// to call from any thread; failures are swallowed.
class Destination {
 public:
  virtual ~Destination() = default;
  virtual void Write(std::string_view record) = 0;
};

// The process's standard output and standard error (one lock each).
std::shared_ptr<Destination> StdoutDestination();
std::shared_ptr<Destination> StderrDestination();

class Sink {
 public:
  Sink(Format format, std::shared_ptr<Destination> dest) : format_(format), dest_(std::move(dest)) {}
  Format format() const { return format_; }
  Destination& destination() const { return *dest_; }

  // One record: the logger's own fields, then `extra` (may be null).
  void Write(Level l, std::string_view msg, const Fields& fields, const Fields* extra) const;

 private:
  Format format_;
  std::shared_ptr<Destination> dest_;
};

// "DEBUG", "INFO", "WARN", "ERROR".
std::string_view LevelName(Level l);

// A text-form value: as is, or double-quoted with escapes when it is empty or
// holds a space, '"', '=' or a character that does not print.
void AppendTextValue(std::string& out, std::string_view v);

// ---- hooks for tests (and for tools that want the log elsewhere) ----

// As InitLogger, but records go to `dest` in the format `cfg.Format` selects.
void InitLoggerWith(const Config& cfg, std::shared_ptr<Destination> dest);
// Back to the provisional logger of process start.
void ResetToProvisional();
// Replaces the record clock (nullptr: the system clock).
using ClockFunc = std::chrono::system_clock::time_point (*)();
void SetClockForTest(ClockFunc clock);

}  // namespace logger
