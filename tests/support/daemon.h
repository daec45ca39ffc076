// Helpers of the tests that run the whole daemon as a process.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace testsupport {

// The whole file, empty when missing.
std::string ReadAll(const std::filesystem::path& p);

// Polls `cond` every 50 ms until it holds, at most `limit`; the last answer.
bool WaitFor(const std::function<bool()>& cond, std::chrono::milliseconds limit);

// A child process whose exit status we keep; standard output and error go to
// `log`. Killed (SIGKILL) if still running when destroyed.
struct Child {
  pid_t pid = -1;
  int status = -1;
  Child(const std::vector<std::string>& argv, const std::filesystem::path& log);
  ~Child();
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  // Waits for the exit, at most `limit`; false when it is still running.
  bool Wait(std::chrono::milliseconds limit);
  // True while the process has not exited.
  bool Running();
};

// A fresh temporary folder with an "etc" folder inside, removed at the end.
class Workdir {
 public:
  explicit Workdir(const std::string& prefix = "e2e");
  ~Workdir();
  Workdir(const Workdir&) = delete;
  Workdir& operator=(const Workdir&) = delete;
  const std::filesystem::path& path() const { return dir_; }

 private:
  std::filesystem::path dir_;
};

// A private mosquitto on a free loopback port, user "e2e" with password
// "secret", its files in `dir`; stopped by PID when destroyed.
class MosquittoBroker {
 public:
  explicit MosquittoBroker(const std::filesystem::path& dir);
  ~MosquittoBroker();
  MosquittoBroker(const MosquittoBroker&) = delete;
  MosquittoBroker& operator=(const MosquittoBroker&) = delete;
  uint16_t port() const { return port_; }
  bool ready() const { return ready_; }

 private:
  uint16_t port_;
  pid_t pid_ = -1;
  bool ready_ = false;
};

// A one-device driver configuration (table "t1", device "dev1", slave 1 at
// `gateway`, 0.2 s period): "speed" Int16BE at 0, "flow" FloatBE at 2 with one decimal.
std::string OneDeviceConfig(uint16_t gateway);

// A plain HTTP/1.0 GET on loopback: (status, body); status 0 when unreachable.
std::pair<int, std::string> HttpGet(uint16_t port, const std::string& path);

}  // namespace testsupport
