#include "internal/services/client/handler.h"

#include <algorithm>
#include <chrono>
#include <map>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>

#include "driver/error.h"
#include "internal/models/address.h"
#include "internal/services/client/pauses.h"
#include "logger/logger.h"
#include "base/async_mutex.h"
#include "modbus/client.h"
#include "modbus/line_logger.h"
#include "modbus/rtutcp_client.h"

namespace services {
namespace {

constexpr auto kTuple = asio::experimental::as_tuple(asio::use_awaitable);

int64_t SettingOr(const std::optional<int64_t>& v, int64_t dflt) { return v ? *v : dflt; }

}  // namespace

struct ModbusRTUTCPHandler::State {
  explicit State(asio::io_context& io_) : io(io_), pacer(io_), pause(io_) {}
  asio::io_context& io;
  base::AsyncMutex mu;  // the handler lock: one whole Read or Write at a time
  base::AsyncMutex pollTurn;
  asio::steady_timer pacer;  // the delay before a re-dial
  PauseWaiter pause;         // the pause before a request
  std::shared_ptr<modbus::RTUTCPClientHandler> handler;
  std::optional<modbus::Client> client;
  uint64_t lateSeen = 0;  // of the current transport's late answers, already counted
  // When each unit last answered on this connection (any answer, exceptions
  // included): a unit's time-out says little about the line while others answer.
  std::map<uint8_t, std::chrono::steady_clock::time_point> answered;
};

ModbusRTUTCPHandler::ModbusRTUTCPHandler(Passkey, asio::io_context& io, models::Settings config)
    : st_(std::make_unique<State>(io)), config_(std::move(config)) {}

ModbusRTUTCPHandler::~ModbusRTUTCPHandler() = default;

base::AsyncMutex& ModbusRTUTCPHandler::PollTurn() { return st_->pollTurn; }

bool ModbusRTUTCPHandler::Connected() const { return st_->handler && st_->handler->Connected(); }

void ModbusRTUTCPHandler::count(RequestFunction f, const modbus::Response& r,
                                std::chrono::steady_clock::time_point start) {
  const auto now = std::chrono::steady_clock::now();
  if (!r.err || ClassifyFailure(*r.err).cls == FailureClass::Exception) st_->answered[st_->handler->SlaveId] = now;
  if (!stats_) return;
  stats_->Count(f, r.err, now - start);
  const uint64_t late = st_->handler->LateAnswers();
  stats_->lateAnswers += late - st_->lateSeen;
  st_->lateSeen = late;
}

bool ModbusRTUTCPHandler::otherUnitAnswered(uint8_t slaveId) const {
  // Within `timeout` before the exchange that timed out, which itself lasted `timeout`.
  const auto since = std::chrono::steady_clock::now() - 2 * std::chrono::seconds(SettingOr(config_.Timeout, 0));
  for (const auto& [unit, at] : st_->answered)
    if (unit != slaveId && at >= since) return true;
  return false;
}

std::chrono::milliseconds ModbusRTUTCPHandler::ProbeTimeout() const {
  using namespace std::chrono;
  const milliseconds full = seconds(std::max<int64_t>(SettingOr(config_.Timeout, 0), 1));
  if (!stats_) return full;
  const auto& h = stats_->rtt;
  const uint64_t total = h.Count();
  if (total == 0) return full;
  // The upper bound of the bucket that holds the 99th percentile.
  uint64_t seen = 0;
  nanoseconds p99 = full;
  for (size_t i = 0; i < h.counts.size(); ++i) {
    seen += h.counts[i];
    if (seen * 100 >= total * 99) {
      p99 = i < driver::kRoundTripBounds.size() ? nanoseconds(driver::kRoundTripBounds[i]) : full;
      break;
    }
  }
  return std::clamp(duration_cast<milliseconds>(4 * p99), milliseconds(50), full);
}

asio::awaitable<base::Result<std::shared_ptr<ModbusRTUTCPHandler>>> NewModbusRTUTCPHandler(asio::io_context& io,
                                                                                         models::Settings config) {
  auto h = std::make_shared<ModbusRTUTCPHandler>(ModbusRTUTCPHandler::Passkey{}, io, std::move(config));
  auto r = co_await h->connect();
  if (!r) co_return base::Fail(r.error());
  co_return h;
}

asio::awaitable<base::Result<void>> ModbusRTUTCPHandler::connect() {
  std::string address = AddressText(config_);
  auto h = modbus::NewRTUTCPClientHandler(st_->io, address);
  h->Timeout = std::chrono::seconds(SettingOr(config_.Timeout, 0));
  h->IdleTimeout = std::chrono::seconds(SettingOr(config_.Idle, 0));
  h->SlaveId = 255;
  h->Logger = std::make_shared<modbus::StdLineLogger>("host=" + address);
  h->LateWindow = 2 * h->Timeout;
  auto r = co_await h->Connect();
  if (!r) {
    auto [close, retry, e] = suggest(r.error());
    co_return base::Fail(e);
  }
  st_->handler = h;
  st_->client.emplace(h);
  st_->lateSeen = 0;
  host_ = address;
  co_return base::Ok();
}

std::tuple<bool, bool, base::Error> ModbusRTUTCPHandler::suggest(const base::Error& err) {
  using driver::Suggestion;
  auto [code, e] = driver::ModbusErrSuggest(err);
  switch (code) {
    case Suggestion::Timeout:
    case Suggestion::MaxConnections:
    case Suggestion::Transaction:
      return {true, true, e};
    case Suggestion::Refused:
    case Suggestion::Closed:
      return {false, true, e};
    case Suggestion::None:
    case Suggestion::IllegalAddress:
      break;
  }
  return {false, false, e};
}

std::optional<std::chrono::steady_clock::time_point> ModbusRTUTCPHandler::pauseDue() const {
  int64_t ms = SettingOr(config_.Sleep, 0);
  if (ms <= 0) return std::nullopt;
  return std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
}

asio::awaitable<void> ModbusRTUTCPHandler::reConnect(base::Context ctx) {
  int64_t ms = SettingOr(config_.Delay, 0);
  if (ms > 0) {
    st_->pacer.expires_after(std::chrono::milliseconds(ms));
    co_await st_->pacer.async_wait(kTuple);
  }
  auto r = co_await connect();
  if (stats_) {
    ++stats_->reconnects;
    if (!r) ++stats_->dialFailures;
  }
  if (!r) logger::WithContext(ctx).Errorf("重连服务器,{}", r.error());
}

asio::awaitable<base::Error> ModbusRTUTCPHandler::recover(base::Context ctx, base::Error err, uint8_t slaveId) {
  auto [close, retry, e] = suggest(err);
  // On a line shared by several units, one unit's silence while another
  // answered within the time-out is that unit's, not the link's: closing would
  // cost every other unit a re-dial and its stale-byte drain protects the next
  // exchange anyway. A connection of one unit keeps close and re-dial.
  if (close && ClassifyFailure(err).cls == FailureClass::Timeout && otherUnitAnswered(slaveId)) {
    close = retry = false;
    if (stats_) ++stats_->keptOpen;
  }
  if (close) {
    auto r = co_await Close(ctx);
    if (!r) logger::WithContext(logger::NewErrorContext(ctx, r.error())).Errorf("关闭连接: host={}", host_);
  }
  if (retry) co_await reConnect(ctx);
  co_return e;
}

asio::awaitable<base::Result<modbus::Bytes>> ModbusRTUTCPHandler::Read(base::Context ctx, uint8_t slaveId,
                                                                       int64_t area, uint16_t beginOffset,
                                                                       uint16_t quantity, WireGate* gate) {
  reactor_.Check();
  auto self = shared_from_this();  // a pool clear must not free us mid-exchange
  if (!st_->mu.try_lock()) co_await st_->mu.lock();  // no coroutine frame when free
  base::AsyncLockGuard unlock(st_->mu);
  // The exchange lives in its own frame: the many polls queued at this lock
  // then hold only this small one.
  co_return co_await readLocked(std::move(ctx), slaveId, area, beginOffset, quantity, gate);
}

namespace {

// Lets a gated request through, or says why not.
std::optional<base::Error> Refused(const base::Context& ctx, WireGate* gate) {
  if (gate == nullptr) return std::nullopt;
  if (auto err = ctx.Err()) return err;
  if (!gate->Enter()) return base::DeadlineExceeded();
  return std::nullopt;
}

// Leaves the gate on every way out of a request.
struct GateLeave {
  WireGate* gate;
  ~GateLeave() {
    if (gate) gate->Leave();
  }
};

}  // namespace

asio::awaitable<base::Result<modbus::Bytes>> ModbusRTUTCPHandler::readLocked(base::Context ctx, uint8_t slaveId,
                                                                             int64_t area, uint16_t beginOffset,
                                                                             uint16_t quantity, WireGate* gate) {
  if (!st_->handler) co_return base::Fail("连接未创建,不可读");
  // Awaited here, not in a coroutine of its own: one frame less per request.
  if (const auto due = pauseDue()) co_await st_->pause.Until(*due);
  if (area < 1 || area > 4) co_return base::Fail("读取区域配置错误");
  if (auto refused = Refused(ctx, gate)) co_return base::Fail(std::move(*refused));
  GateLeave leave{gate};
  st_->handler->SlaveId = slaveId;
  const modbus::Client& c = *st_->client;
  // One awaited operation, so the frame holds one answer.
  asio::awaitable<modbus::Response> op = area == 1   ? c.ReadCoils(beginOffset, quantity)
                                         : area == 2 ? c.ReadDiscreteInputs(beginOffset, quantity)
                                         : area == 3 ? c.ReadHoldingRegisters(beginOffset, quantity)
                                                     : c.ReadInputRegisters(beginOffset, quantity);
  // Areas 1 to 4 are the read functions in the same order.
  static_assert(static_cast<int>(RequestFunction::ReadInputRegisters) == 3);
  const auto function = static_cast<RequestFunction>(area - 1);
  const auto start = std::chrono::steady_clock::now();
  modbus::Response r = co_await std::move(op);
  count(function, r, start);
  if (!r.ok()) co_return base::Fail(co_await recover(ctx, *r.err, slaveId));
  co_return std::move(r.data);
}

asio::awaitable<base::Result<modbus::Bytes>> ModbusRTUTCPHandler::Probe(base::Context ctx, uint8_t slaveId,
                                                                        int64_t area, uint16_t beginOffset,
                                                                        uint16_t quantity,
                                                                        std::chrono::milliseconds timeout) {
  reactor_.Check();
  auto self = shared_from_this();
  if (!st_->mu.try_lock()) co_await st_->mu.lock();
  base::AsyncLockGuard unlock(st_->mu);
  auto transport = st_->handler;
  if (!transport) co_return base::Fail("连接未创建,不可读");
  const auto full = transport->Timeout;
  transport->Timeout = std::min<std::chrono::nanoseconds>(timeout, full);
  auto r = co_await readLocked(std::move(ctx), slaveId, area, beginOffset, quantity, nullptr);
  transport->Timeout = full;  // a re-dial meanwhile made a new transport with its own
  co_return r;
}

asio::awaitable<base::Result<base::Bytes>> ModbusRTUTCPHandler::Write(base::Context ctx, uint8_t slaveId,
                                                                      std::string area, uint16_t beginOffset,
                                                                      uint16_t quantity, bool single,
                                                                      base::Bytes value, WireGate* gate) {
  reactor_.Check();
  auto self = shared_from_this();
  co_await st_->mu.lock();
  base::AsyncLockGuard unlock(st_->mu);
  co_return co_await writeLocked(std::move(ctx), slaveId, area, beginOffset, quantity, single, std::move(value), gate);
}

asio::awaitable<std::expected<base::Bytes, BitChangeError>> ModbusRTUTCPHandler::ChangeRegisters(
    base::Context ctx, uint8_t slaveId, uint16_t beginOffset, uint16_t quantity, bool single, BitChange change,
    WireGate* gate) {
  reactor_.Check();
  auto self = shared_from_this();
  co_await st_->mu.lock();
  base::AsyncLockGuard unlock(st_->mu);
  auto read = co_await readLocked(ctx, slaveId, 3, beginOffset, quantity, gate);
  if (!read) co_return std::unexpected(BitChangeError{BitChangeError::Read, read.error()});
  base::Bytes value;
  if (!change(*read, value)) co_return std::unexpected(BitChangeError{BitChangeError::Index, base::Error("")});
  auto w = co_await writeLocked(std::move(ctx), slaveId, "register", beginOffset, quantity, single, std::move(value),
                                gate);
  if (!w) co_return std::unexpected(BitChangeError{BitChangeError::Write, w.error()});
  co_return std::move(*w);
}

asio::awaitable<base::Result<base::Bytes>> ModbusRTUTCPHandler::writeLocked(base::Context ctx, uint8_t slaveId,
                                                                            const std::string& area,
                                                                            uint16_t beginOffset, uint16_t quantity,
                                                                            bool single, base::Bytes value,
                                                                            WireGate* gate) {
  if (!st_->handler) co_return base::Fail("连接未创建,不可写");
  // A value of an odd number of bytes is padded to whole registers.
  if (area == "register" && value.size() % 2 == 1) value.push_back(0);
  const bool coil = area == "coil";
  if (!coil && area != "register") {
    if (const auto due = pauseDue()) co_await st_->pause.Until(*due);
    co_return base::Fail("写入区域配置错误");
  }
  const modbus::Client& c = *st_->client;
  modbus::Response r;
  if (single) {
    // One request per coil or register, each paced; the first failure ends
    // the loop and is returned as the client gave it, without recovery.
    base::Bytes echoed;
    const uint32_t n = coil ? std::max<uint32_t>(quantity, 1) : quantity;
    for (uint32_t i = 0; i < n; ++i) {
      if (const auto due = pauseDue()) co_await st_->pause.Until(*due);
      if (auto refused = Refused(ctx, gate)) co_return base::Fail(std::move(*refused));
      GateLeave leave{gate};
      st_->handler->SlaveId = slaveId;
      const auto address = static_cast<uint16_t>(beginOffset + i);
      const auto start = std::chrono::steady_clock::now();
      if (coil) {
        const uint16_t state = i < value.size() && value[i] != 0 ? 0xFF00 : 0x0000;
        r = co_await c.WriteSingleCoil(address, state);
        count(RequestFunction::WriteSingleCoil, r, start);
      } else {
        const size_t hi = 2 * i, lo = hi + 1;
        const auto word = static_cast<uint16_t>((hi < value.size() ? value[hi] : 0) << 8 |
                                                (lo < value.size() ? value[lo] : 0));
        r = co_await c.WriteSingleRegister(address, word);
        count(RequestFunction::WriteSingleRegister, r, start);
      }
      if (!r.ok()) co_return base::Fail(*r.err);
      echoed.insert(echoed.end(), r.data.begin(), r.data.end());
    }
    co_return echoed;
  }
  // Awaited here, not in a coroutine of its own: one frame less per request.
  if (const auto due = pauseDue()) co_await st_->pause.Until(*due);
  if (auto refused = Refused(ctx, gate)) co_return base::Fail(std::move(*refused));
  GateLeave leave{gate};
  st_->handler->SlaveId = slaveId;
  const auto start = std::chrono::steady_clock::now();
  if (coil) {
    // One value byte per coil, sent packed as bits, least significant bit first.
    base::Bytes packed((quantity + 7u) / 8u, 0);
    for (size_t i = 0; i < quantity && i < value.size(); ++i)
      if (value[i] != 0) packed[i / 8] |= static_cast<uint8_t>(1u << (i % 8));
    r = co_await c.WriteMultipleCoils(beginOffset, quantity, packed);
    count(RequestFunction::WriteMultipleCoils, r, start);
  } else {
    r = co_await c.WriteMultipleRegisters(beginOffset, quantity, value);
    count(RequestFunction::WriteMultipleRegisters, r, start);
  }
  if (!r.ok()) co_return base::Fail(co_await recover(ctx, *r.err, slaveId));
  co_return base::Bytes(r.data.begin(), r.data.end());
}

asio::awaitable<base::Result<void>> ModbusRTUTCPHandler::Close(base::Context) {
  reactor_.Check();
  auto transport = st_->handler;
  if (!transport) co_return base::Ok();
  int64_t secs = SettingOr(config_.Timeout, 0);
  auto limit = std::chrono::seconds(secs > 0 ? secs : 10);
  // The close waits for an exchange in progress; it may outlive our time limit
  // and then finishes on its own.
  struct Slot {
    explicit Slot(asio::io_context& io) : wake(io) {}
    asio::steady_timer wake;
    std::optional<base::Result<void>> result;
  };
  auto slot = std::make_shared<Slot>(st_->io);
  slot->wake.expires_after(limit);
  asio::co_spawn(
      st_->io,
      [transport, slot]() -> asio::awaitable<void> {
        slot->result = co_await transport->Close();
        slot->wake.cancel();
      },
      asio::detached);
  if (!slot->result) co_await slot->wake.async_wait(kTuple);
  if (!slot->result) co_return base::Fail("关闭连接超时: timeout after " + std::to_string(limit.count()) + "s");
  co_return *slot->result;
}

}  // namespace services
