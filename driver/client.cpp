/*
 * Keeps the gRPC link to the driver manager alive from a runner thread that Start launches. Each
 * round of run builds a channel in connDriver, opens the streams, then blocks in healthCheck until
 * a check fails or the context ends. It then closes the connection, waits for the streams and
 * sleeps WaitTime before the next round. Conn tracks in-flight calls so Close can cancel them, and
 * CallBinding ties one call to a base::Context's deadline and cancellation. lock_ guards conn_:
 * connDriver and close write it, current reads it. Stop cancels the runner, closes the connection,
 * cuts handlers short and joins.
 */
#include "driver/client.h"

#include <algorithm>
#include <climits>
#include <utility>

#include <fmt/format.h>

#include "driver/client_internal.h"
#include "driver/config.h"
#include "logger/logger.h"

namespace driver {

using Clock = std::chrono::steady_clock;

// ---- the connection ----

bool Client::Conn::Track(grpc::ClientContext* call) {
  // Refused after Close, so a call starting late is never left uncancelled; a caller that tracked
  // a call must Untrack it before destroying its ClientContext.
  base::MutexLock l(mu_);
  if (closed_) return false;
  calls_.insert(call);
  return true;
}

void Client::Conn::Untrack(grpc::ClientContext* call) {
  base::MutexLock l(mu_);
  calls_.erase(call);
}

// Each call tracked at this moment is cancelled; the set is kept, and calls leave it through
// Untrack.
void Client::Conn::Close() {
  base::MutexLock l(mu_);
  closed_ = true;
  for (auto* c : calls_) c->TryCancel();
}

bool Client::Conn::Closed() const {
  base::MutexLock l(mu_);
  return closed_;
}

namespace {

// Maps a status code to the name used in StatusError text; any code not listed is named "Unknown".
const char* codeName(grpc::StatusCode c) {
  switch (c) {
    case grpc::StatusCode::OK:
      return "OK";
    case grpc::StatusCode::CANCELLED:
      return "Canceled";
    case grpc::StatusCode::UNKNOWN:
      return "Unknown";
    case grpc::StatusCode::INVALID_ARGUMENT:
      return "InvalidArgument";
    case grpc::StatusCode::DEADLINE_EXCEEDED:
      return "DeadlineExceeded";
    case grpc::StatusCode::NOT_FOUND:
      return "NotFound";
    case grpc::StatusCode::ALREADY_EXISTS:
      return "AlreadyExists";
    case grpc::StatusCode::PERMISSION_DENIED:
      return "PermissionDenied";
    case grpc::StatusCode::RESOURCE_EXHAUSTED:
      return "ResourceExhausted";
    case grpc::StatusCode::FAILED_PRECONDITION:
      return "FailedPrecondition";
    case grpc::StatusCode::ABORTED:
      return "Aborted";
    case grpc::StatusCode::OUT_OF_RANGE:
      return "OutOfRange";
    case grpc::StatusCode::UNIMPLEMENTED:
      return "Unimplemented";
    case grpc::StatusCode::INTERNAL:
      return "Internal";
    case grpc::StatusCode::UNAVAILABLE:
      return "Unavailable";
    case grpc::StatusCode::DATA_LOSS:
      return "DataLoss";
    case grpc::StatusCode::UNAUTHENTICATED:
      return "Unauthenticated";
    default:
      return "Unknown";
  }
}

// The link's contexts carry the group whenever one is configured.
base::Context withGroup(const base::Context& ctx) {
  // With no group configured the context is returned unchanged.
  std::string g = GetGroupID();
  return g.empty() ? ctx : logger::NewGroupContext(ctx, std::move(g));
}

}  // namespace

// Converts the configured limit in MiB to bytes in 64 bits before clamping to int. For example, 4
// gives 4194304, 4096 gives 4294967296 and is clamped to 2147483647, and a negative limit gives 0.
int LimitBytes() {
  int64_t b = static_cast<int64_t>(Cfg().DriverGrpc.Limit) * 1048576;
  return static_cast<int>(std::clamp<int64_t>(b, 0, INT_MAX));
}

// Text in the form "rpc error: code = DeadlineExceeded desc = ...".
base::Error StatusError(const grpc::Status& s) {
  return base::Error(fmt::format("rpc error: code = {} desc = {}", codeName(s.error_code()), s.error_message()));
}

base::Error ConnClosing() { return base::Error("grpc: the client connection is closing"); }
base::Error NotConnected() { return base::Error("驱动管理连接尚未建立"); }

// A steady-clock deadline becomes a system-clock one by adding the remaining time to now; one
// already past yields a deadline before now. The state is held through a shared_ptr, so the cancel
// callback keeps it alive even after the binding is gone.
CallBinding::CallBinding(const base::Context& ctx, grpc::ClientContext& call) : state_(std::make_shared<State>()) {
  if (auto d = ctx.Deadline()) {
    call.set_deadline(std::chrono::system_clock::now() +
                      std::chrono::duration_cast<std::chrono::system_clock::duration>(*d - Clock::now()));
  }
  {
    base::MutexLock l(state_->mu);  // uncontended: nothing can cancel yet
    state_->call = &call;
  }
  // Cancels the call only while it is still bound; after the destructor clears it, a late callback
  // does nothing.
  reg_ = ctx.OnCancel([s = state_] {
    base::MutexLock l(s->mu);
    if (s->call != nullptr) s->call->TryCancel();
  });
}

CallBinding::~CallBinding() {
  // Unregisters first so no new callback starts, then clears the call under the lock.
  reg_.Reset();
  // A cancellation already under way finishes before the call goes away.
  base::MutexLock l(state_->mu);
  state_->call = nullptr;
}

// ---- the client ----

std::unique_ptr<Client> Client::Start(App& app, Driver& driver) {
  auto c = std::make_unique<Client>(app, driver);
  c->start();
  return c;
}

// Request handlers get a cancellable context of their own, separate from the runner's, so
// CancelRequests can end them without stopping the link.
Client::Client(App& app, Driver& driver) : app_(app), driver_(driver) {
  auto [ctx, cancel] = base::Context::Background().WithCancel();
  handlerBase_ = ctx;
  stopHandlers_ = cancel;
}

Client::~Client() {
  // Stop is idempotent, so this holds even after an explicit Stop; waiting on handlers_ keeps them
  // from outliving the client.
  Stop();
  handlers_.Wait();
}

void Client::CancelRequests() { stopHandlers_(); }

std::shared_ptr<Client::Conn> Client::current() const {
  base::ReaderLock l(lock_);
  return conn_;
}

// Only the first call starts the runner, and after Stop none does. WaitTime is read again each
// round, so a changed setting applies from the next round; a failed round is logged and retried
// after the sleep.
void Client::start() {
  base::MutexLock l(lifeMu_);
  if (started_ || stopped_) return;
  started_ = true;
  auto [ctx, cancel] = withGroup(logger::NewModuleContext(base::Context(), "运行驱动")).WithCancel();
  clean_ = cancel;
  runner_ = std::jthread([this, ctx = ctx] {
    while (!ctx.Done()) {
      auto wait = Cfg().DriverGrpc.WaitTime;
      if (auto r = run(ctx); !r) logger::WithContext(ctx).Errorln(r.error().Text());
      ctx.SleepFor(wait);
    }
  });
}

// Only the first call acts. clean_ is copied under lifeMu_ and called outside it. The runner's
// context is cancelled before the connection is closed, so the health check sees ctx done and ends
// instead of reporting the cut calls as failures.
void Client::Stop() {
  base::CancelFunc clean;
  {
    base::MutexLock l(lifeMu_);
    if (stopped_) return;
    stopped_ = true;
    clean = clean_;
  }
  auto ctx = withGroup(logger::NewModuleContext(base::Context(), "运行驱动"));
  logger::WithContext(ctx).Infof("停止驱动管理连接");
  clean();
  close(ctx);
  // Requests still being handled are cut short: nothing is left to answer them.
  stopHandlers_();
  if (runner_.joinable()) runner_.join();
}

// A failed connDriver returns its error to the runner, which logs it and retries after WaitTime.
// Once healthCheck returns, the link is marked down, and the child context stops the streams
// before close cancels the calls still tracked.
base::Result<void> Client::run(const base::Context& ctx) {
  MRT_TRY(connDriver(ctx));
  auto conn = current();
  auto [child, cancel] = ctx.WithCancel();
  TaskGroup streams;
  startSteam(child, conn, streams);
  healthCheck(child);
  figures_.up.store(false, std::memory_order_relaxed);
  cancel();
  close(ctx);
  // The streams end with their connection; none may outlive it into the next one.
  streams.Wait();
  return {};
}

// The writer lock is held for the whole build, so current() waits until the new conn_ is in place.
base::Result<void> Client::connDriver(const base::Context& ctx) {
  base::WriterLock l(lock_);
  const rpc::Config& g = Cfg().DriverGrpc;
  logger::WithContext(ctx).Infof("连接driver: 配置={}", rpc::Describe(g));
  std::string target = fmt::format("{}:{}", g.Host, g.Port);
  grpc::ChannelArguments args;
  args.SetMaxReceiveMessageSize(LimitBytes());
  args.SetMaxSendMessageSize(LimitBytes());
  // A connection of our own: a rebuilt link must not inherit the back-off of the one it replaces.
  args.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);
  auto channel = grpc::CreateCustomChannel(target, grpc::InsecureChannelCredentials(), args);
  if (!channel) {
    base::Error cause("cannot create a channel to " + target);
    return base::Fail(base::Error::Wrap("grpc.Dial error: " + cause.Text(), cause));
  }
  channel->GetState(/*try_to_connect=*/true);  // connect in the background from now on
  auto conn = std::make_shared<Conn>();
  conn->channel = channel;
  conn->stub = DriverService::NewStub(channel);
  conn_ = std::move(conn);
  return {};
}

void Client::close(const base::Context&) {
  base::WriterLock l(lock_);
  if (conn_) conn_->Close();
}

base::Result<void> Client::healthRequest(const base::Context& ctx, HealthCheckResponse& out) {
  // Each request gets its own timeout; release ends that derived context once the call returns.
  auto [rctx, release] = ctx.WithTimeout(Cfg().DriverGrpc.Health.RequestTime);
  HealthCheckRequest req;
  req.set_service(Cfg().ServiceID);
  req.set_projectid(Cfg().Project);
  req.set_driverid(Cfg().Driver.ID);
  auto r = Unary(current(), rctx, &DriverService::Stub::HealthCheck, req, out);
  release();
  return r;
}

// Returns on a failed round, so run rebuilds the link, and stops when ctx ends. A round makes up
// to Retry+1 attempts WaitTime apart and ends at the first answer. SERVICE_UNKNOWN counts as a
// failure without further attempts. After the first round and once next has passed, fewer than 7
// open streams also ends the check. With WaitTime 5 s and Retry 3, that check comes about every 15
// s.
void Client::healthCheck(const base::Context& ctx) {
  logger::WithContext(ctx).Infof("健康检查: 启动");
  {
    const auto& g = Cfg().DriverGrpc;
    auto next = Clock::now() + g.WaitTime * g.Health.Retry;
    // Streams are still opening during the first round: with no retries the
    // check would otherwise rebuild a link that is just coming up.
    bool first = true;
    while (true) {
      if (ctx.Done()) break;
      const auto wait = Cfg().DriverGrpc.WaitTime;
      const int retry = Cfg().DriverGrpc.Health.Retry;
      auto rctx = withGroup(logger::NewModuleContext(ctx, "健康检查"));
      auto log = logger::WithContext(rctx);
      log.Debugf("健康检查: 开始");
      bool failed = false;
      for (int k = 1; k <= retry + 1; ++k) {
        HealthCheckResponse res;
        auto r = healthRequest(rctx, res);
        if (!r) {
          // Also leaves the attempt loop on a failed request when ctx ended.
          if (ctx.Done()) break;  // cut short by Stop, not a failure of the manager
          logger::WithContext(logger::NewErrorContext(rctx, r.error())).Errorf("健康检查: 健康检查第 {} 次错误", k);
          figures_.up.store(false, std::memory_order_relaxed);
          figures_.healthFailures.fetch_add(1, std::memory_order_relaxed);
          failed = true;
          if (!ctx.SleepFor(wait)) break;
          continue;
        }
        failed = false;
        // Any status but SERVICE_UNKNOWN counts as up, including those the switch ignores.
        figures_.up.store(res.status() != HealthCheckResponse::SERVICE_UNKNOWN, std::memory_order_relaxed);
        switch (res.status()) {
          case HealthCheckResponse::SERVING:
            log.Debugf("健康检查: 正常");
            for (const auto& e : res.errors()) {
              log.Errorf("健康检查: code={},错误={}", Error_ErrorCode_Name(e.code()), e.message());
            }
            break;
          case HealthCheckResponse::SERVICE_UNKNOWN:
            log.Errorf("健康检查: 服务端未找到本驱动服务");
            figures_.healthFailures.fetch_add(1, std::memory_order_relaxed);
            failed = true;
            break;
          default:
            break;
        }
        break;
      }
      if (ctx.Done()) break;
      if (failed) return;
      // std::exchange returns the old value, so only the first round skips the stream count.
      if (auto now = Clock::now(); !std::exchange(first, false) && now > next) {
        // The next check time uses the current WaitTime and Retry, not those read when the check
        // started.
        auto following = now + wait * retry;
        int32_t n = streamCount_.load();
        log.Debugf("健康检查: 找到流数量={}", n);
        if (n < 7) {
          log.Errorf("健康检查: 找到流数量不匹配,应为={},实际为={}", 7, n);
          return;
        }
        next = following;
      }
      ctx.SleepFor(wait);
    }
  }
  logger::WithContext(ctx).Infof("健康检查: 停止");
}

}  // namespace driver
