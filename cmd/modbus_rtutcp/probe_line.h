// One gateway connection as the commissioning probe uses it: the daemon's
// Modbus stack (RTU frames over one TCP connection, the stale-byte drain), the
// daemon's pause before every request and its close and re-dial by error
// class, one request at a time. Calls block the calling thread, which runs the
// connection's own reactor meanwhile, so the probe's logic stays plain code.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "base/error.h"

namespace probe {

class Line;

// Ctrl-C for the probe: once requested, every line gives up the request it is
// waiting for and answers every later one with Reply::Kind::Stopped.
class Stopper {
 public:
  bool Requested() const { return requested_.load(); }
  // Thread-safe.
  void Request();

 private:
  friend class Line;
  void Attach(Line* l);
  void Detach(Line* l);

  std::atomic<bool> requested_{false};
  std::mutex mu_;
  std::set<Line*> lines_;
};

struct LineOptions {
  std::string address;  // "host:port"
  std::chrono::milliseconds timeout{1000};  // dial limit and the deadline of one exchange
  std::chrono::milliseconds sleep{1};       // pause before every request
  std::chrono::milliseconds delay{1};       // pause before a re-dial
  Stopper* stopper = nullptr;
};

struct Reply {
  enum class Kind {
    Data,       // a normal answer
    Exception,  // an exception answer (`exception`)
    NoAnswer,   // nothing within the time-out
    Failed,     // anything else: a refused dial, a bad CRC, another slave's answer...
    Stopped,    // the probe was interrupted
  };
  Kind kind = Kind::Failed;
  std::vector<uint8_t> data;  // the answer's payload
  uint8_t exception = 0;
  std::string error;  // the stack's error text, for every kind but Data
  std::chrono::nanoseconds took{0};  // from sending the request to its outcome

  bool ok() const { return kind == Kind::Data; }
};

// "exception 2 (illegal data address)", "no answer", the error text...
std::string Describe(const Reply& r);

class Line {
 public:
  explicit Line(LineOptions options);
  ~Line();
  Line(const Line&) = delete;
  Line& operator=(const Line&) = delete;

  // Dials if not connected.
  base::Result<void> Connect();
  // Reads coils (area 1), discrete inputs (2), holding (3) or input registers (4).
  Reply Read(uint8_t unit, int64_t area, uint16_t start, uint16_t quantity);
  // Read Device Identification (function 43, MEI type 14); the payload reads
  // with modbus::ParseDeviceIdentification.
  Reply ReadDeviceIdentification(uint8_t unit, uint8_t readDeviceIdCode, uint8_t objectId);

  const LineOptions& options() const { return options_; }
  // Requests sent so far.
  uint64_t requests() const { return requests_; }

 private:
  friend class Stopper;
  struct Impl;
  // Thread-safe: makes the waiting call look at its stopper.
  void wake();

  LineOptions options_;
  uint64_t requests_ = 0;
  std::unique_ptr<Impl> impl_;
};

}  // namespace probe
