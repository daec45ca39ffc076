// Test helpers for starting real peers: child processes started and stopped by
// PID, free loopback ports, and waiting until a port accepts connections.
// Every wait is bounded.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

namespace testsupport {

// Starts `argv` (argv[0] is a path, not searched in PATH) in its own process
// group. Standard output and error go to `logFile` (appended) when given,
// otherwise they are inherited. Returns the PID, or -1 when the start failed.
pid_t StartProcess(const std::vector<std::string>& argv, const std::string& logFile = "");

// True while `pid` runs (a child that exited is reaped).
bool ProcessRunning(pid_t pid);

// Sends SIGTERM to `pid`, waits up to `grace` for it to end, then SIGKILL, and
// reaps it. Returns false when the process could not be confirmed gone.
bool StopProcess(pid_t pid, std::chrono::milliseconds grace = std::chrono::seconds(3));

// A loopback TCP port that was free a moment ago (bound to port 0 and released).
uint16_t FreeLoopbackPort();

// Waits until host:port accepts a TCP connection, at most `limit`. When `pid`
// is given, gives up as soon as that process has ended.
bool WaitForTcpAccept(const std::string& host, uint16_t port, std::chrono::milliseconds limit, pid_t pid = -1);

// Starts a child on construction and stops it by PID on destruction.
class ScopedProcess {
 public:
  ScopedProcess() = default;
  explicit ScopedProcess(const std::vector<std::string>& argv, const std::string& logFile = "")
      : pid_(StartProcess(argv, logFile)) {}
  ~ScopedProcess() { Stop(); }
  ScopedProcess(ScopedProcess&& o) noexcept : pid_(o.pid_) { o.pid_ = -1; }
  ScopedProcess& operator=(ScopedProcess&& o) noexcept;
  ScopedProcess(const ScopedProcess&) = delete;
  ScopedProcess& operator=(const ScopedProcess&) = delete;

  pid_t pid() const { return pid_; }
  bool running() const { return pid_ > 0 && ProcessRunning(pid_); }
  bool Stop(std::chrono::milliseconds grace = std::chrono::seconds(3));

 private:
  pid_t pid_ = -1;
};

}  // namespace testsupport
