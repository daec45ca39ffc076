/*
 * Spawns a child with posix_spawn whose file actions leave it only descriptors 0, 1 and 2, reaps
 * it with WNOHANG polls, and stops it with SIGTERM and then SIGKILL. Running is the only member
 * that calls waitpid; Wait and Stop poll through it. reaped_ keeps later calls from waiting on a
 * PID that may since belong to another process.
 */
#include "tests/support/faults_spawn.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

extern char** environ;

namespace testsupport {

CleanChild::CleanChild(const std::vector<std::string>& argv, const std::string& logFile, int stdoutFd) {
  // posix_spawn takes char* arguments, so a mutable copy supplies them.
  std::vector<std::string> copy = argv;
  std::vector<char*> args;
  for (auto& a : copy) args.push_back(a.data());
  args.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  // Order matters: fd 2 is opened on the log first, so dup2(2, 1) points standard output at the
  // log too, and the dup2 onto 1 runs before closefrom drops descriptor 3 and up.
  posix_spawn_file_actions_addopen(&fa, 2, logFile.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
  if (stdoutFd >= 0)
    posix_spawn_file_actions_adddup2(&fa, stdoutFd, 1);
  else
    posix_spawn_file_actions_adddup2(&fa, 2, 1);
  posix_spawn_file_actions_addclosefrom_np(&fa, 3);
  // On failure pid_ is -1, so Running, Stop and the destructor do nothing.
  if (posix_spawn(&pid_, args[0], &fa, nullptr, args.data(), environ) != 0) pid_ = -1;
  posix_spawn_file_actions_destroy(&fa);
  // Closed whether the spawn worked or not: the caller hands the descriptor over.
  if (stdoutFd >= 0) close(stdoutFd);
}

CleanChild::~CleanChild() {
  if (Running()) {
    kill(pid_, SIGKILL);
    Wait(std::chrono::seconds(5));
  }
}

bool CleanChild::Running() {
  if (pid_ <= 0 || reaped_) return false;
  const pid_t r = waitpid(pid_, &status_, WNOHANG);
  // Reaped by someone else (a helper that polls waitpid itself): gone too.
  if (r == pid_ || (r < 0 && errno == ECHILD)) reaped_ = true;
  return !reaped_;
}

bool CleanChild::Wait(std::chrono::milliseconds limit) {
  auto until = std::chrono::steady_clock::now() + limit;
  while (Running()) {
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

bool CleanChild::Stop(std::chrono::milliseconds grace) {
  if (!Running()) return true;
  kill(pid_, SIGTERM);
  if (Wait(grace)) return true;
  kill(pid_, SIGKILL);
  return Wait(std::chrono::seconds(5));
}

}  // namespace testsupport
