/*
 * Turns the asynchronous Modbus RTU-over-TCP client into blocking calls for the probe. Each Line
 * owns an io_context and a client handler bound to it; Connect, Read and ReadDeviceIdentification
 * spawn a coroutine on that context and pump it with run_one on the calling thread until it
 * finishes. A Stopper shared by several lines can be triggered from another thread: it sets a flag
 * and posts an empty handler to every attached line, so a blocked run_one returns and the loop
 * sees the flag. A call given up this way marks the line abandoned, and its context is never run
 * again after that, not even to close.
 */
#include "cmd/modbus_rtutcp/probe_line.h"

#include <optional>

#include <asio/co_spawn.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "internal/services/client/failure_class.h"
#include "internal/services/client/handler.h"
#include "modbus/client.h"
#include "modbus/rtutcp_client.h"

namespace probe {
namespace {
constexpr auto kTuple = asio::experimental::as_tuple(asio::use_awaitable);
using Clock = std::chrono::steady_clock;
}  // namespace

// The flag is set before the wake-ups, so a woken line, or one that starts a call later, sees it;
// the lock keeps a line from being detached and destroyed while it is being woken.
void Stopper::Request() {
  requested_ = true;
  std::scoped_lock l(mu_);
  for (Line* line : lines_) line->wake();
}

void Stopper::Attach(Line* l) {
  std::scoped_lock lock(mu_);
  lines_.insert(l);
}

void Stopper::Detach(Line* l) {
  std::scoped_lock lock(mu_);
  lines_.erase(l);
}

std::string Describe(const Reply& r) {
  switch (r.kind) {
    case Reply::Kind::Data:
      return "ok";
    case Reply::Kind::Exception:
      return fmt::format("exception {} ({})", r.exception, modbus::ExceptionName(r.exception));
    case Reply::Kind::NoAnswer:
      return "no answer";
    case Reply::Kind::Stopped:
      return "interrupted";
    case Reply::Kind::Failed:
      break;
  }
  return r.error;
}

struct Line::Impl {
  // First member: destroyed last, with any exchange a Ctrl-C left waiting.
  asio::io_context io;
  asio::steady_timer pause{io};
  std::shared_ptr<modbus::RTUTCPClientHandler> handler;
  std::optional<modbus::Client> client;
  bool abandoned = false;  // a call was given up: the reactor is not run again

  // Runs `op` to its end on this thread, unless the stopper asks first.
  template <typename R>
  std::optional<R> run(asio::awaitable<R> op, Stopper* stopper) {
    // Checked before spawning, so nothing is sent once a stop has been requested or a call
    // abandoned.
    if (abandoned || (stopper != nullptr && stopper->Requested())) return std::nullopt;
    std::optional<R> result;
    bool done = false;
    // The completion handler writes into this frame's locals by reference, and those are gone once
    // a call is abandoned, which is why abandoned keeps the context from ever running that
    // handler.
    asio::co_spawn(io, std::move(op), [&](std::exception_ptr e, R r) {
      if (!e) result = std::move(r);
      done = true;
    });
    // A context that ran out of work in an earlier call stays stopped, and run_one would return at
    // once without restart.
    io.restart();
    while (!done) {
      // Checked before each run_one, so the empty handler posted by Stopper::Request is enough to
      // end the wait.
      if (stopper != nullptr && stopper->Requested()) {
        abandoned = true;
        return std::nullopt;
      }
      io.run_one();
    }
    return result;
  }

  // The daemon's recovery after a failed exchange: close and re-dial by the
  // error's class. The failed request is not repeated.
  asio::awaitable<void> recover(const base::Error& err, std::chrono::milliseconds delay) {
    // suggest decides from the error whether to close the connection and whether to dial again;
    // its third value is not used here.
    auto [close, retry, e] = services::ModbusRTUTCPHandler::suggest(err);
    (void)e;
    if (close) (void)co_await handler->Close();
    // The re-dial waits delay first, and its own outcome is ignored here.
    if (retry) {
      if (delay.count() > 0) {
        pause.expires_after(delay);
        co_await pause.async_wait(kTuple);
      }
      (void)co_await handler->Connect();
    }
  }

  asio::awaitable<Reply> exchange(uint8_t unit, modbus::Request req, std::chrono::milliseconds sleep,
                                  std::chrono::milliseconds delay) {
    // The pause before each request comes before the clock starts, so took measures only the
    // exchange.
    if (sleep.count() > 0) {
      pause.expires_after(sleep);
      co_await pause.async_wait(kTuple);
    }
    // One handler serves every unit, so the unit id is set on it before each exchange.
    handler->SlaveId = unit;
    const auto start = Clock::now();
    modbus::Response r = co_await handler->Exchange(std::move(req));
    Reply out;
    out.took = Clock::now() - start;
    if (r.ok()) {
      out.kind = Reply::Kind::Data;
      out.data = r.data.ToVector();
      co_return out;
    }
    const base::Error err = *r.err;
    out.error = err.Text();
    const services::Failure f = services::ClassifyFailure(err);
    // Exceptions and time-outs get their own kinds, and every other failure class becomes Failed.
    out.kind = f.cls == services::FailureClass::Exception ? Reply::Kind::Exception
               : f.cls == services::FailureClass::Timeout ? Reply::Kind::NoAnswer
                                                          : Reply::Kind::Failed;
    out.exception = f.exceptionCode;
    // Recovery runs after took is measured, so its close, pause and re-dial are not in the
    // reported time, though they delay the call's return.
    co_await recover(err, delay);
    co_return out;
  }
};

// The handler is created on impl's context, so all its work runs inside this line's pumping loop;
// the line joins the stopper only once impl exists, since wake posts to that context.
Line::Line(LineOptions options) : options_(std::move(options)), impl_(std::make_unique<Impl>()) {
  impl_->handler = modbus::NewRTUTCPClientHandler(impl_->io, options_.address);
  impl_->handler->Timeout = options_.timeout;
  impl_->handler->IdleTimeout = std::chrono::nanoseconds(0);  // the probe ends soon enough
  impl_->client.emplace(impl_->handler);
  if (options_.stopper != nullptr) options_.stopper->Attach(this);
}

Line::~Line() {
  // Detaching first stops a concurrent Request from reaching this line during teardown. The close
  // runs with no stopper so a Ctrl-C does not skip it, unless a call was abandoned.
  if (options_.stopper != nullptr) options_.stopper->Detach(this);
  if (!impl_->abandoned) (void)impl_->run(impl_->handler->Close(), nullptr);
}

void Line::wake() {
  // An empty handler is enough: it makes the blocked run_one return so run checks the stopper
  // again.
  asio::post(impl_->io, [] {});
}

base::Result<void> Line::Connect() {
  auto r = impl_->run(impl_->handler->Connect(), options_.stopper);
  if (!r) return base::Fail("interrupted");
  return *r;
}

Reply Line::Read(uint8_t unit, int64_t area, uint16_t start, uint16_t quantity) {
  modbus::Request req = area == 1   ? modbus::NewReadCoilsRequest(start, quantity)
                        : area == 2 ? modbus::NewReadDiscreteInputsRequest(start, quantity)
                        : area == 3 ? modbus::NewReadHoldingRegistersRequest(start, quantity)
                        : area == 4 ? modbus::NewReadInputRegistersRequest(start, quantity)
                                    : modbus::Request{};
  // An unknown area is refused before anything is sent and is not counted as a request.
  if (area < 1 || area > 4) return Reply{Reply::Kind::Failed, {}, 0, "读取区域配置错误", {}};
  if (req.error) return Reply{Reply::Kind::Failed, {}, 0, req.error->Text(), {}};
  // Counted before the exchange runs, so a read given up by the stopper still counts as a request.
  ++requests_;
  auto r = impl_->run(impl_->exchange(unit, std::move(req), options_.sleep, options_.delay), options_.stopper);
  // No result means the stopper ended or prevented the exchange.
  if (!r) return Reply{Reply::Kind::Stopped, {}, 0, "interrupted", {}};
  return std::move(*r);
}

Reply Line::ReadDeviceIdentification(uint8_t unit, uint8_t readDeviceIdCode, uint8_t objectId) {
  ++requests_;
  auto r = impl_->run(impl_->exchange(unit, modbus::NewReadDeviceIdentificationRequest(readDeviceIdCode, objectId),
                                      options_.sleep, options_.delay),
                      options_.stopper);
  if (!r) return Reply{Reply::Kind::Stopped, {}, 0, "interrupted", {}};
  return std::move(*r);
}

}  // namespace probe
