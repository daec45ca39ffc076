/*
 * Shared test helpers: reading whole files, polling a condition until a deadline, spawning child
 * processes whose output goes to a log, per-process temporary work directories, a
 * password-protected mosquitto on a free loopback port, a one-device configuration and a minimal
 * HTTP GET. Children and the broker are tied to object lifetime, so their destructors stop
 * whatever is still running. WaitFor is the common polling loop, and Child::Wait is built on it.
 */
#include "tests/support/daemon.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

#include "tests/support/process.h"

extern char** environ;

namespace testsupport {

namespace fs = std::filesystem;

// An unopened file yields an empty string.
std::string ReadAll(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Polls every 50 ms and checks once more after the deadline, so a condition that turns true at the
// very end still counts. A zero limit means a single call.
bool WaitFor(const std::function<bool()>& cond, std::chrono::milliseconds limit) {
  auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    if (cond()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return cond();
}

// posix_spawn does no PATH lookup, so argv[0] must be a path. Stdout is appended to log and stderr
// duplicates it. pid is -1 if spawning fails.
Child::Child(const std::vector<std::string>& argv, const fs::path& log) {
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
  posix_spawn_file_actions_adddup2(&fa, 1, 2);
  if (posix_spawn(&pid, args[0], &fa, nullptr, args.data(), environ) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&fa);
}

// A child that has already exited is only reaped. A running one is killed with SIGKILL and waited
// for, so no process outlives the object.
Child::~Child() {
  if (pid > 0 && waitpid(pid, &status, WNOHANG) == 0) {
    kill(pid, SIGKILL);
    waitpid(pid, &status, 0);
  }
}

// True once the child has been reaped within limit; status then holds its wait status.
bool Child::Wait(std::chrono::milliseconds limit) {
  return WaitFor([&] { return waitpid(pid, &status, WNOHANG) == pid; }, limit);
}

bool Child::Running() { return pid > 0 && waitpid(pid, &status, WNOHANG) == 0; }

// The static counter makes directory names unique within one process.
Workdir::Workdir(const std::string& prefix) {
  static std::atomic<int> n{0};
  dir_ = fs::temp_directory_path() / (prefix + "-" + std::to_string(getpid()) + "-" + std::to_string(++n));
  fs::create_directories(dir_ / "etc");
}

Workdir::~Workdir() {
  std::error_code ec;
  fs::remove_all(dir_, ec);
}

MosquittoBroker::MosquittoBroker(const fs::path& dir) : port_(FreeLoopbackPort()) {
  // Creates the password file for user e2e, which the broker config below refers to.
  int rc = std::system(("/usr/bin/mosquitto_passwd -c -b " + (dir / "passwd").string() + " e2e secret >/dev/null").c_str());
  (void)rc;  // a missing password file shows as a broker that never comes up
  std::ofstream(dir / "mosquitto.conf") << "listener " << port_ << " 127.0.0.1\nallow_anonymous false\npassword_file "
                                        << (dir / "passwd").string() << "\npersistence false\nuser "
                                        << (getuid() == 0 ? "root" : "nobody") << "\n";
  pid_ = StartProcess({"/usr/sbin/mosquitto", "-c", (dir / "mosquitto.conf").string()},
                      (dir / "mosquitto.log").string());
  // ready_ is true only if the broker accepts TCP connections within 10 s.
  ready_ = pid_ > 0 && WaitForTcpAccept("127.0.0.1", port_, std::chrono::seconds(10), pid_);
}

MosquittoBroker::~MosquittoBroker() {
  if (pid_ > 0) StopProcess(pid_);
}

std::string OneDeviceConfig(uint16_t gateway) {
  return R"({"id":"i1","tables":[{"id":"t1","device":{"tags":[
      {"id":"speed","offset":0,"area":3,"dataType":"Int16BE"},
      {"id":"flow","offset":2,"area":3,"dataType":"FloatBE","fixed":1}],
      "settings":{"ip":"127.0.0.1","port":)" +
         std::to_string(gateway) + R"(,"interval":0.2,"timeout":1,"unit":1}},
      "devices":[{"id":"dev1"}]}]})";
}

// HTTP/1.0 makes the server close the connection, so reading until EOF collects the whole
// response. On a socket, connect or write failure the result is {0, ""}.
std::pair<int, std::string> HttpGet(uint16_t port, const std::string& path) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return {0, ""};
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  timeval tv{5, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    close(fd);
    return {0, ""};
  }
  std::string req = "GET " + path + " HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n";
  if (write(fd, req.data(), req.size()) != static_cast<ssize_t>(req.size())) {
    close(fd);
    return {0, ""};
  }
  std::string resp;
  char buf[4096];
  for (ssize_t n; (n = read(fd, buf, sizeof buf)) > 0;) resp.append(buf, static_cast<size_t>(n));
  close(fd);
  int status = 0;
  // The status is read at offset 9: "HTTP/1.1 200 OK" gives 200. A response of 12 bytes or fewer
  // leaves the status at 0.
  if (resp.rfind("HTTP/1.", 0) == 0 && resp.size() > 12) status = std::atoi(resp.c_str() + 9);
  auto body = resp.find("\r\n\r\n");
  return {status, body == std::string::npos ? "" : resp.substr(body + 4)};
}

}  // namespace testsupport
