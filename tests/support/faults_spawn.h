// Child processes that inherit nothing but standard input, output and error.
// A test that runs the gateway simulator in-process holds listening and
// connected gateway sockets; a child that inherited copies would keep them
// alive: a gateway that closes its listener would still accept through the
// child's copy, and a connection it closes would send no FIN.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <string>
#include <vector>

namespace testsupport {

class CleanChild {
 public:
  // Standard output and error go to `logFile` (appended), or standard output
  // to `stdoutFd` (then closed here) and standard error to `logFile`.
  CleanChild(const std::vector<std::string>& argv, const std::string& logFile, int stdoutFd = -1);
  ~CleanChild();  // SIGKILL when still running
  CleanChild(const CleanChild&) = delete;
  CleanChild& operator=(const CleanChild&) = delete;

  pid_t pid() const { return pid_; }
  bool Running();
  // Waits for the exit, at most `limit`; false when it is still running.
  bool Wait(std::chrono::milliseconds limit);
  // The wait status once it has exited.
  int status() const { return status_; }
  // SIGTERM, then SIGKILL after `grace`; true once it is gone.
  bool Stop(std::chrono::milliseconds grace = std::chrono::seconds(5));

 private:
  pid_t pid_ = -1;
  int status_ = -1;
  bool reaped_ = false;
};

}  // namespace testsupport
