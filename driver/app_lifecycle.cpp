#include "driver/app_lifecycle.h"

#include <pthread.h>
#include <signal.h>

#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "base/format.h"
#include "driver/client.h"
#include "driver/config.h"
#include "driver/framework_metrics.h"
#include "driver/metrics.h"
#include "driver/pprof.h"
#include "logger/logger.h"

namespace driver {
namespace {

[[noreturn]] void Abort(const std::string& text) {
  std::fprintf(stderr, "%s %s\n", base::LocalDateTime(std::chrono::system_clock::now()).c_str(), text.c_str());
  std::fflush(stderr);
  std::_Exit(2);
}

sigset_t TerminationSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  return set;
}

std::function<std::string()>& Diagnostics() {
  static std::function<std::string()> vars;
  return vars;
}

// The "/metrics" pieces: set once at start-up while the endpoint may already
// serve, hence the lock and the atomics.
struct MetricsSources {
  std::mutex mu;
  std::function<void(MetricsWriter&)> driver;  // guarded by mu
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
    std::scoped_lock l(src.mu);
    if (src.driver) src.driver(w);
  }
  WriteLinkMetrics(w, src.link.load());
  if (const app* a = src.publisher.load()) {
    std::string broker = Cfg().MQ.Type;
    for (char& c : broker) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    WritePublishMetrics(w, broker, a->Stats());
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
}

void SetDiagnostics(std::function<std::string()> vars) { Diagnostics() = std::move(vars); }

void SetMetrics(std::function<void(MetricsWriter&)> driverMetrics) {
  auto& src = Sources();
  std::scoped_lock l(src.mu);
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
  auto a = std::make_unique<app>(conn->mq, conn->clean);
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

  sigset_t set = TerminationSignals();
  int sig = 0;
  sigwait(&set, &sig);

  if (auto r = driver.Stop(base::Context(), a); !r) logger::Warnf("驱动停止: {}", r.error());
  client->Stop();
  a.Clean();
  if (auto& p = Pprof()) p.reset();
  logger::Debugf("关闭服务: 信号={}", sig == SIGTERM ? "terminated" : "interrupt");
  std::fflush(nullptr);
  std::_Exit(0);
}

}  // namespace driver
