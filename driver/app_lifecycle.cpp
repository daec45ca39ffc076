#include "driver/app_lifecycle.h"

#include <pthread.h>
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <mutex>
#include <thread>

#include "base/format.h"
#include "base/thread_annotations.h"
#include "conn/outbox/outbox.h"
#include "driver/client.h"
#include "driver/config.h"
#include "driver/framework_metrics.h"
#include "driver/metrics.h"
#include "driver/pprof.h"
#include "logger/logger.h"

namespace driver {
namespace {

using Clock = std::chrono::steady_clock;

[[noreturn]] void Abort(const std::string& text) {
  std::fprintf(stderr, "%s %s\n", base::LocalDateTime(std::chrono::system_clock::now()).c_str(), text.c_str());
  std::fflush(stderr);
  std::quick_exit(2);
}

// Ends the process: stdio flushed, the exit handlers of quick_exit run (the
// frame traces still pending are written), no destructors (other threads may
// still be running).
[[noreturn]] void Exit(int status) {
  std::fflush(nullptr);
  std::quick_exit(status);
}

const char* SignalName(int sig) { return sig == SIGTERM ? "terminated" : "interrupt"; }

sigset_t TerminationSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  return set;
}

// Where the signal thread and Start meet.
struct SignalState {
  base::Mutex mu;
  std::condition_variable cv;
  bool running GUARDED_BY(mu) = false;  // Start waits for the signal
  int received GUARDED_BY(mu) = 0;      // the signal that began the shutdown
};
SignalState& Signals() {
  static SignalState s;
  return s;
}

void WatchSignals() {
  pthread_setname_np(pthread_self(), "mrt-signals");
  sigset_t set = TerminationSignals();
  int sig = 0;
  while (sigwait(&set, &sig) != 0) {
  }
  auto& s = Signals();
  Clock::time_point bound = Clock::now() + kStopBound;
  {
    base::MutexLock l(s.mu);
    if (!s.running) {
      // Start-up (settings, logger, the message queue's first connection)
      // holds nothing that needs stopping.
      logger::Infof("启动时收到信号,停止启动: 信号={}", SignalName(sig));
      Exit(0);
    }
    s.received = sig;
  }
  s.cv.notify_all();
  // A second signal is no longer listened for: with the default disposition
  // and unblocked in this thread, the kernel delivers it here and it ends the
  // process as it would any other.
  signal(SIGTERM, SIG_DFL);
  signal(SIGINT, SIG_DFL);
  pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
  // Whatever the shutdown waits for, the process ends within the bound.
  std::this_thread::sleep_until(bound);
  logger::Errorf("关闭服务超时,强制退出: 限时={}s", kStopBound.count());
  Exit(0);
}

// Runs `step` on a thread of its own and waits for it until `until`. A step
// still running then is left behind (logged): the process ends without it.
void Within(const char* what, Clock::time_point until, std::function<void()> step) {
  auto done = std::make_shared<std::promise<void>>();
  auto finished = done->get_future();
  std::thread([step = std::move(step), done] {
    step();
    done->set_value();
  }).detach();
  if (finished.wait_until(until) != std::future_status::ready)
    logger::Errorf("关闭服务: {}超时,不再等待", what);
}

std::function<std::string()>& Diagnostics() {
  static std::function<std::string()> vars;
  return vars;
}

// The "/metrics" pieces: set once at start-up while the endpoint may already
// serve, hence the lock and the atomics.
struct MetricsSources {
  base::Mutex mu;
  std::function<void(MetricsWriter&)> driver GUARDED_BY(mu);
  std::atomic<const app*> publisher{nullptr};
  std::atomic<const Client*> link{nullptr};
};
MetricsSources& Sources() {
  static MetricsSources s;
  return s;
}

void StreamMetrics(const std::function<void(std::string_view)>& out) {
  auto& src = Sources();
  MetricsWriter w(out);
  {
    base::MutexLock l(src.mu);
    if (src.driver) src.driver(w);
  }
  WriteLinkMetrics(w, src.link.load());
  if (const app* a = src.publisher.load()) {
    std::string broker = Cfg().MQ.Type;
    for (char& c : broker) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    WritePublishMetrics(w, broker, a->Stats());
    if (auto box = a->OutboxStats()) WriteOutboxMetrics(w, broker, *box);
  }
  w.Flush();
}

std::unique_ptr<PprofServer>& Pprof() {
  static std::unique_ptr<PprofServer> server;
  return server;
}

}  // namespace

void BlockTerminationSignals() {
  sigset_t set = TerminationSignals();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  signal(SIGPIPE, SIG_IGN);
  std::thread(WatchSignals).detach();
}

void SetDiagnostics(std::function<std::string()> vars) { Diagnostics() = std::move(vars); }

void SetMetrics(std::function<void(MetricsWriter&)> driverMetrics) {
  auto& src = Sources();
  base::MutexLock l(src.mu);
  src.driver = std::move(driverMetrics);
}

std::string PprofAddress(const std::string& host, const std::string& port) {
  // An empty host would listen on every interface: the profiles show the
  // process's insides, so without an explicit host only loopback is served.
  std::string h = host.empty() ? "127.0.0.1" : host;
  if (h.find(':') != std::string::npos) h = "[" + h + "]";
  return h + ":" + port;
}

std::unique_ptr<app> NewApp() {
  Config& cfg = Cfg();
  if (cfg.ServiceID.empty()) Abort("服务id不能为空");
  if (cfg.Driver.ID.empty() || cfg.Driver.Name.empty()) Abort("驱动id或name不能为空");
  cfg.Log.Syslog.ProjectId = cfg.Project;
  cfg.Log.Syslog.ServiceName = cfg.Project + "-" + cfg.ServiceID + "-" + cfg.Driver.ID;
  logger::InitLogger(cfg.Log);
  if (logger::IsLevelEnabled(5)) logger::Debugf("配置: {}", Describe(cfg));
  auto conn = mq::NewMQ(cfg.MQ);
  if (!conn) Abort("初始化消息队列错误," + conn.error().Text());
  app::Options o;
  o.queueCapacity = static_cast<size_t>(cfg.MQ.QueueCapacity);
  if (!cfg.MQ.Outbox.Dir.empty()) {
    auto box = outbox::Outbox::Open(cfg.MQ.Outbox, conn->mq);
    if (!box) Abort("初始化消息暂存错误," + box.error().Text());
    o.outbox = std::move(*box);
  }
  auto a = std::make_unique<app>(conn->mq, conn->clean, nullptr, std::move(o));
  Sources().publisher = a.get();
  if (cfg.Pprof.Enable) {
    std::string address = PprofAddress(cfg.Pprof.Host, cfg.Pprof.Port);
    Pprof() = std::make_unique<PprofServer>(
        address,
        [] {
          auto& vars = Diagnostics();
          return vars ? vars() : std::string();
        },
        StreamMetrics);
  }
  return a;
}

void Start(app& a, Driver& driver) {
  auto client = std::make_unique<Client>(a, driver);
  Sources().link = client.get();  // lives until the process ends below
  a.SetTableLookup(client->Lookup());
  client->start();

  int sig = 0;
  {
    auto& s = Signals();
    base::MutexLock l(s.mu);
    s.running = true;
    while (s.received == 0) s.mu.Await(s.cv);
    sig = s.received;
  }
  // Shares of the bound, from the signal on: the driver (a write already on
  // the wire ends within its own deadline), the link, then the broker, which
  // gets what the driver left plus a drain time and is cut off after it.
  const auto start = Clock::now();
  const auto driverUntil = start + kStopBound * 2 / 3;
  const auto linkUntil = driverUntil + std::chrono::seconds(1);
  const auto brokerUntil = start + kStopBound - std::chrono::seconds(1);

  // Nobody is left to answer requests still being handled: a command whose
  // write is not on the wire yet is never sent.
  client->CancelRequests();
  Within("驱动停止", driverUntil, [&driver, &a] {
    if (auto r = driver.Stop(base::Context(), a); !r) logger::Warnf("驱动停止: {}", r.error());
  });
  Within("停止驱动管理连接", linkUntil, [c = client.get()] { c->Stop(); });
  Within("关闭消息队列", brokerUntil, [&a, brokerUntil] {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(brokerUntil - Clock::now());
    a.Clean(std::clamp(left - app::kCutAllowance, std::chrono::milliseconds(0), app::kDrain));
  });
  if (auto& p = Pprof()) p.reset();
  logger::Debugf("关闭服务: 信号={}", SignalName(sig));
  Exit(0);
}

}  // namespace driver
