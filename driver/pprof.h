// The diagnostics endpoint beneath "/debug/pprof/": an index, the threads of
// the process, the driver's live figures, and a CPU profile in the pprof format;
// beside it "/metrics", the figures for a Prometheus scrape.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <thread>

namespace driver {

class PprofServer {
 public:
  // Serves on `address` ("host:port", IPv6 in brackets) in its own thread; a
  // failure to listen is logged and the process goes on without it.
  // `vars` renders "/debug/pprof/vars"; `metrics` writes the body of
  // "/metrics" piece by piece to the function it is given.
  using MetricsBody = std::function<void(const std::function<void(std::string_view)>&)>;
  PprofServer(std::string address, std::function<std::string()> vars, MetricsBody metrics = nullptr);
  ~PprofServer();
  PprofServer(const PprofServer&) = delete;
  PprofServer& operator=(const PprofServer&) = delete;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace driver
