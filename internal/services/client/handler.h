// One gateway connection shared by every device behind that TCP address: it
// serialises their requests, paces them, maps read and write areas onto Modbus
// operations, and closes or re-dials after a failed exchange by error class.
// Every operation is a coroutine on the gateway reactor.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>

#include <asio/awaitable.hpp>

#include "base/context.h"
#include "base/error.h"
#include "base/reactor_only.h"
#include "base/value.h"
#include "internal/models/models.h"
#include "internal/services/client/gateway_stats.h"
#include "modbus/modbus.h"

namespace asio {
class io_context;
}
namespace base {
class AsyncMutex;
}

namespace services {

// What a command's requests go through on their way to the wire. Once the
// caller has abandoned the command (its deadline passed, or it was cancelled)
// none of its requests is sent any more; a request already on the wire is
// finished, and the caller waits for its real result.
class WireGate {
 public:
  // By the connection, just before a request goes out: false once abandoned.
  bool Enter() {
    int idle = kIdle;
    return state_.compare_exchange_strong(idle, kOnWire);
  }
  // By the connection, when the request's answer (or failure) is in.
  void Leave() {
    int on = kOnWire;
    state_.compare_exchange_strong(on, kIdle);
  }
  // By the caller: true when nothing is on the wire and nothing will be sent.
  bool Abandon() {
    int idle = kIdle;
    return state_.compare_exchange_strong(idle, kAbandoned) || idle == kAbandoned;
  }

 private:
  static constexpr int kIdle = 0, kOnWire = 1, kAbandoned = 2;
  std::atomic<int> state_{kIdle};
};

// Where a read-change-write of register bits stopped.
struct BitChangeError {
  enum Stage { Read, Index, Write } stage;
  base::Error err;
};

class ModbusRTUTCPHandler : public std::enable_shared_from_this<ModbusRTUTCPHandler> {
  struct Passkey {};

 public:
  ModbusRTUTCPHandler(Passkey, asio::io_context& io, models::Settings config);
  ~ModbusRTUTCPHandler();

  // A connected handler, or the classified connect error.
  friend asio::awaitable<base::Result<std::shared_ptr<ModbusRTUTCPHandler>>> NewModbusRTUTCPHandler(
      asio::io_context& io, models::Settings config);

  // Reads `quantity` coils (area 1), inputs (2), holding registers (3) or input
  // registers (4) from `slaveId`; the answer's payload bytes. With a `gate`,
  // the request is sent only while the gate lets it through.
  asio::awaitable<base::Result<modbus::Bytes>> Read(base::Context ctx, uint8_t slaveId, int64_t area,
                                                    uint16_t beginOffset, uint16_t quantity,
                                                    WireGate* gate = nullptr);
  // Writes to "coil" or "register"; the echoed bytes. The single form writes
  // one coil (function 5) or one register (function 6) per request, each from
  // its own bytes of `value`: one byte per coil, two per register.
  asio::awaitable<base::Result<base::Bytes>> Write(base::Context ctx, uint8_t slaveId, std::string area,
                                                   uint16_t beginOffset, uint16_t quantity, bool single,
                                                   base::Bytes value, WireGate* gate = nullptr);
  // Reads `quantity` holding registers, lets `change` make the new value of
  // them, and writes it back, without another request on this connection in
  // between: two commands changing different bits of one register both land.
  // `change` returns false when it cannot apply to what was read.
  using BitChange = std::function<bool(const modbus::Bytes& read, base::Bytes& out)>;
  asio::awaitable<std::expected<base::Bytes, BitChangeError>> ChangeRegisters(
      base::Context ctx, uint8_t slaveId, uint16_t beginOffset, uint16_t quantity, bool single, BitChange change,
      WireGate* gate = nullptr);
  // One read with a time-out of its own (at most the connection's): the probe
  // of a unit that stopped answering, which should cost the line little.
  asio::awaitable<base::Result<modbus::Bytes>> Probe(base::Context ctx, uint8_t slaveId, int64_t area,
                                                     uint16_t beginOffset, uint16_t quantity,
                                                     std::chrono::milliseconds timeout);
  // How long a probe waits: four times the 99th percentile of the round trips
  // this gateway has answered, at least 50 ms, at most the connection's time-out.
  std::chrono::milliseconds ProbeTimeout() const;

  // Closes the current connection within the handler's time limit; never takes the handler lock.
  asio::awaitable<base::Result<void>> Close(base::Context ctx);

  // (close, retry, error to hand on) for a failed exchange.
  static std::tuple<bool, bool, base::Error> suggest(const base::Error& err);

  // Taken by a poll around all its reads: the polls of one gateway then take
  // turns, so a device's blocks go out back to back and a poll waiting for the
  // gateway holds no exchange state. Writes do not take it and still
  // interleave with polls at the handler lock.
  base::AsyncMutex& PollTurn();

  // Where this connection counts its requests; set by the pool.
  void SetStats(std::shared_ptr<GatewayStats> stats) { stats_ = std::move(stats); }
  // True while the gateway connection is open.
  bool Connected() const;

  const std::string& host() const { return host_; }
  const models::Settings& config() const { return config_; }

  struct State;

 private:
  asio::awaitable<base::Result<void>> connect();
  asio::awaitable<void> reConnect(base::Context ctx);
  asio::awaitable<base::Error> recover(base::Context ctx, base::Error err, uint8_t slaveId);
  // True when a unit other than `slaveId` answered within `timeout` before
  // the exchange that just timed out.
  bool otherUnitAnswered(uint8_t slaveId) const;
  // When the pause before a request ends; nullopt: no pause.
  std::optional<std::chrono::steady_clock::time_point> pauseDue() const;
  // Read and Write with the lock held.
  asio::awaitable<base::Result<modbus::Bytes>> readLocked(base::Context ctx, uint8_t slaveId, int64_t area,
                                                          uint16_t beginOffset, uint16_t quantity, WireGate* gate);
  asio::awaitable<base::Result<base::Bytes>> writeLocked(base::Context ctx, uint8_t slaveId, const std::string& area,
                                                         uint16_t beginOffset, uint16_t quantity, bool single,
                                                         base::Bytes value, WireGate* gate);

  // Counts one request of the client; `start` is when the client call began.
  void count(RequestFunction f, const modbus::Response& r, std::chrono::steady_clock::time_point start);

  std::unique_ptr<State> st_;
  std::shared_ptr<GatewayStats> stats_;
  models::Settings config_;
  std::string host_;
  base::ReactorOnly reactor_;  // every operation runs on the gateway reactor
};

asio::awaitable<base::Result<std::shared_ptr<ModbusRTUTCPHandler>>> NewModbusRTUTCPHandler(asio::io_context& io,
                                                                                         models::Settings config);

}  // namespace services
