/*
 * Serves diagnostics over HTTP with cpp-httplib: a text index, a Prometheus body streamed as the
 * caller's function writes it, and thread ids and names from /proc/self/task. It also serves the
 * caller's vars text, a heap profile through tcmalloc functions looked up at run time, and a CPU
 * profile when built with gperftools' profiler. The constructor registers every handler, binds
 * synchronously, and only then runs listen_after_bind on a thread of its own. The destructor stops
 * the server and joins that thread.
 */
#include "driver/pprof.h"

#include <dlfcn.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <httplib.h>

#include "driver/metrics.h"
#include "logger/logger.h"

#ifdef MRT_CPU_PROFILE  // set by the build when gperftools' profiler is linked (not under sanitizers)
#include <gperftools/profiler.h>
#endif

namespace driver {

// Holds the server and its listening thread; the destructor stops and joins the thread before the
// Impl is freed.
struct PprofServer::Impl {
  httplib::Server server;
  std::thread thread;
};

namespace {

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// One line per thread: the id from the directory name, a space, then the comm file's content,
// whose own trailing newline ends the line.
std::string Threads() {
  std::string out;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/task")) {
    std::string name = ReadFile(e.path().string() + "/comm");
    out += e.path().filename().string() + " " + name;
  }
  return out;
}

// Splits "host:port" / "[v6]:port".
bool SplitAddress(const std::string& address, std::string& host, int& port) {
  // The last colon splits, so IPv6 colons stay in the host: "[::1]:6060" gives host "::1" and port
  // 6060. Text with no colon, or a port stoi cannot read, fails.
  auto colon = address.rfind(':');
  if (colon == std::string::npos) return false;
  host = address.substr(0, colon);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  try {
    port = std::stoi(address.substr(colon + 1));
  } catch (...) {
    return false;
  }
  return true;
}

// gperftools' heap profiler lives in tcmalloc, which the daemon does not link
// (the C library's allocator serves it well); it is looked up at run time, so
// heap profiles work when the process runs with tcmalloc preloaded and
// HEAPPROFILE set.
std::string HeapProfile(int& status) {
  using Running = int (*)();
  using Get = char* (*)();
  // RTLD_DEFAULT searches the symbols already loaded into the process, so both are found only when
  // tcmalloc is in it, for example preloaded.
  auto running = reinterpret_cast<Running>(dlsym(RTLD_DEFAULT, "IsHeapProfilerRunning"));
  auto get = reinterpret_cast<Get>(dlsym(RTLD_DEFAULT, "GetHeapProfile"));
  if (running == nullptr || get == nullptr || running() == 0) {
    status = 501;
    return "heap profiles need tcmalloc's heap profiler: start the daemon with\n"
           "  LD_PRELOAD=libtcmalloc.so.4 HEAPPROFILE=/var/tmp/modbus-rtutcp-heap\n";
  }
  char* text = get();
  if (text == nullptr) {
    status = 500;
    return "no heap profile\n";
  }
  // The profile text is copied, then released with std::free, this function taking ownership of
  // the buffer the call returned.
  std::string out(text);
  std::free(text);
  status = 200;
  return out;
}

#ifdef MRT_CPU_PROFILE
// A private directory for a CPU profile: a fixed name in /tmp could be a link
// planted by another user.
std::string PrivateProfilePath() {
  std::string dir = (std::filesystem::temp_directory_path() / "mrt-cpu-XXXXXX").string();
  // mkdtemp rewrites the XXXXXX in the buffer itself. On failure the empty path makes the profile
  // handler answer 500.
  if (mkdtemp(dir.data()) == nullptr) return {};
  return dir + "/cpu.prof";
}
#endif

}  // namespace

PprofServer::PprofServer(std::string address, std::function<std::string()> vars,
                         MetricsBody metrics)
    : impl_(std::make_unique<Impl>()) {
  auto& srv = impl_->server;
  srv.Get("/debug/pprof/", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(
        "/debug/pprof/threads  the process's threads\n"
        "/debug/pprof/vars     the driver's live figures\n"
        "/debug/pprof/profile?seconds=N  CPU profile (pprof format)\n"
        "/debug/pprof/heap     heap profile (pprof format; needs tcmalloc, see the answer)\n"
        "/metrics              the driver's figures for Prometheus\n",
        "text/plain");
  });
  srv.Get("/metrics", [metrics](const httplib::Request&, httplib::Response& res) {
    if (!metrics) {
      res.set_content(std::string(), std::string(kMetricsContentType));
      return;
    }
    // Streamed as it is written, without a length (the connection is closed
    // after it): a whole-plant body is never held in memory.
    res.set_content_provider(std::string(kMetricsContentType), [metrics](size_t, httplib::DataSink& sink) {
      // The offset argument is not used, because the whole body is written in one call. After the
      // first failed write the remaining pieces are skipped. Returning false without done() ends
      // the response.
      bool ok = true;
      metrics([&](std::string_view piece) {
        if (ok) ok = sink.write(piece.data(), piece.size());
      });
      if (ok) sink.done();
      return ok;
    });
  });
  srv.Get("/debug/pprof/threads", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(Threads(), "text/plain");
  });
  srv.Get("/debug/pprof/vars", [vars](const httplib::Request&, httplib::Response& res) {
    res.set_content(vars ? vars() : std::string(), "text/plain");
  });
  srv.Get("/debug/pprof/heap", [](const httplib::Request&, httplib::Response& res) {
    int status = 200;
    std::string body = HeapProfile(status);
    res.status = status;
    // Only a real profile is sent as binary; the 500 and 501 explanations go as plain text.
    res.set_content(body, status == 200 ? "application/octet-stream" : "text/plain");
  });
  srv.Get("/debug/pprof/profile", [](const httplib::Request& req, httplib::Response& res) {
#ifdef MRT_CPU_PROFILE
    int secs = 30;
    // Clamped to 1 to 300 seconds: a non-numeric value reads as 0 through atoi and becomes 1, and
    // seconds=1000 becomes 300.
    if (req.has_param("seconds")) secs = std::max(1, std::min(300, std::atoi(req.get_param_value("seconds").c_str())));
    std::string path = PrivateProfilePath();
    // ProfilerStart fails while another profile is running, so a second request during one is
    // answered 500.
    if (path.empty() || !ProfilerStart(path.c_str())) {
      res.status = 500;
      res.set_content("profiler busy\n", "text/plain");
      return;
    }
    // The handler's thread sleeps for the whole profile while the rest of the process keeps
    // running.
    std::this_thread::sleep_for(std::chrono::seconds(secs));
    ProfilerStop();
    res.set_content(ReadFile(path), "application/octet-stream");
    std::error_code ec;
    // Removes the private directory made by PrivateProfilePath; errors are ignored.
    std::filesystem::remove_all(std::filesystem::path(path).parent_path(), ec);
#else
    (void)req;
    res.status = 501;
    res.set_content("CPU profiles are not available in sanitizer builds\n", "text/plain");
#endif
  });

  std::string host;
  int port = 0;
  logger::Infof("pprof启动: 地址={}", address);
  // Binding here, before any thread starts, logs a bad address or a busy port at once and leaves
  // no thread to join.
  if (!SplitAddress(address, host, port) || !srv.bind_to_port(host, port)) {
    logger::Errorf("pprof启动: 地址={}. {}", address, "listen failed");
    return;
  }
  impl_->thread = std::thread([this, address] {
    if (!impl_->server.listen_after_bind()) logger::Errorf("pprof启动: 地址={}. {}", address, "server ended");
  });
}

PprofServer::~PprofServer() {
  // stop makes listen_after_bind return. A constructor that failed to bind never started the
  // thread, hence the joinable check.
  impl_->server.stop();
  if (impl_->thread.joinable()) impl_->thread.join();
}

}  // namespace driver
