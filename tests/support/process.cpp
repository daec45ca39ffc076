/*
 * Process helpers built on fork, execv and raw PIDs. StartProcess launches a program with its
 * output in a log. ProcessRunning, StopProcess and the local waitGone poll and signal a PID.
 * FreeLoopbackPort picks a port and WaitForTcpAccept waits until something listens on it, while
 * ScopedProcess holds one PID and stops it.
 */
#include "tests/support/process.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

namespace testsupport {

pid_t StartProcess(const std::vector<std::string>& argv, const std::string& logFile) {
  if (argv.empty()) return -1;
  std::vector<char*> args;
  // The char* array is built before fork, so the child only calls setpgid, open, dup2, close,
  // execv and _exit.
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  const pid_t pid = ::fork();
  if (pid < 0) return -1;
  // The child moves to its own process group and sends both outputs to the log when it opens;
  // otherwise it keeps the parent's outputs.
  if (pid == 0) {
    ::setpgid(0, 0);
    if (!logFile.empty()) {
      const int fd = ::open(logFile.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
      if (fd >= 0) {
        ::dup2(fd, STDOUT_FILENO);
        ::dup2(fd, STDERR_FILENO);
        ::close(fd);
      }
    }
    ::execv(args[0], args.data());
    // Reached only when execv fails, so exit status 127 marks a program that could not start;
    // args[0] is used as a path, with no PATH search.
    _exit(127);
  }
  return pid;
}

bool ProcessRunning(pid_t pid) {
  if (pid <= 0) return false;
  int status = 0;
  const pid_t r = ::waitpid(pid, &status, WNOHANG);
  // The reaped child's status is discarded here.
  if (r == pid) return false;                  // it ended; now reaped
  // ECHILD means no child of ours by that PID, so existence is checked with signal 0; any other
  // result, a live child included, counts as running.
  if (r < 0 && errno == ECHILD) return ::kill(pid, 0) == 0;  // not our child
  return true;
}

namespace {
// Polls every 10 ms and checks once more after the deadline, so a limit of 0 still looks once.
bool waitGone(pid_t pid, std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (!ProcessRunning(pid)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return !ProcessRunning(pid);
}
}  // namespace

bool StopProcess(pid_t pid, std::chrono::milliseconds grace) {
  // A PID of 0 or less, or a process already gone, counts as stopped.
  if (pid <= 0) return true;
  if (!ProcessRunning(pid)) return true;
  ::kill(pid, SIGTERM);
  if (waitGone(pid, grace)) return true;
  ::kill(pid, SIGKILL);
  return waitGone(pid, std::chrono::seconds(5));
}

// Binds port 0 so the kernel picks a free port, reads it back and closes the socket, leaving the
// port for the caller; 0 on failure.
uint16_t FreeLoopbackPort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return 0;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  uint16_t port = 0;
  socklen_t len = sizeof a;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0) {
    port = ntohs(a.sin_port);
  }
  ::close(fd);
  return port;
}

namespace {
// Resolves host to all its addresses and tries them in turn until one connects, each within 200
// ms; every socket is closed at once, since only acceptance is tested.
bool tryConnect(const std::string& host, uint16_t port) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  if (::getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &res) != 0) return false;
  bool ok = false;
  for (addrinfo* ai = res; ai != nullptr && !ok; ai = ai->ai_next) {
    const int fd = ::socket(ai->ai_family, ai->ai_socktype | SOCK_NONBLOCK, ai->ai_protocol);
    if (fd < 0) continue;
    if (::connect(fd, ai->ai_addr, ai->ai_addrlen) == 0) {
      ok = true;
    } else if (errno == EINPROGRESS) {
      pollfd p{fd, POLLOUT, 0};
      int err = 0;
      socklen_t len = sizeof err;
      ok = ::poll(&p, 1, 200) == 1 && ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) == 0 && err == 0;
    }
    ::close(fd);
  }
  ::freeaddrinfo(res);
  return ok;
}
}  // namespace

bool WaitForTcpAccept(const std::string& host, uint16_t port, std::chrono::milliseconds limit, pid_t pid) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (tryConnect(host, port)) return true;
    // With a PID, a process that has exited ends the wait early instead of running out the limit.
    if (pid > 0 && !ProcessRunning(pid)) return false;
    // Each round can also spend up to 200 ms per address inside tryConnect.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

ScopedProcess& ScopedProcess::operator=(ScopedProcess&& o) noexcept {
  // The self check keeps a self move from stopping the process it holds.
  if (this != &o) {
    // The process held so far is stopped before the new PID is taken, and the source is left with
    // -1 so its Stop does nothing.
    Stop();
    pid_ = o.pid_;
    o.pid_ = -1;
  }
  return *this;
}

bool ScopedProcess::Stop(std::chrono::milliseconds grace) {
  if (pid_ <= 0) return true;
  const bool ok = StopProcess(pid_, grace);
  // Cleared whatever StopProcess returned, so a second Stop returns true.
  pid_ = -1;
  return ok;
}

}  // namespace testsupport
