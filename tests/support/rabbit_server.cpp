/*
 * Runs a private RabbitMQ node for tests out of a per-instance temporary folder, using its own
 * config files and free loopback ports. The constructor only prepares the folder, ports and a
 * child environment (`env_`); Start spawns the start script with that environment in a new process
 * group and waits for the AMQP port. Stop and Pause/Resume signal that group, so the Erlang VM
 * under the script is covered too. rabbitmqctl calls go through runToEnd and share the same
 * environment, so they reach this node. The destructor also ends epmd, found by its port, because
 * it is not a child of the test.
 */
#include "tests/support/rabbit_server.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "tests/support/process.h"

extern char** environ;

namespace testsupport {

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const char* kBin = "/usr/lib/rabbitmq/bin/";

// Numbers instances within one test process, so two nodes never share a folder or node name.
std::atomic<int> g_seq{0};

// True once `pid` has ended (or is a zombie nobody reaps).
bool gone(pid_t pid) {
  // kill with signal 0 only checks existence; a zombie still passes it, so its /proc state is read
  // next.
  if (::kill(pid, 0) != 0) return true;
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string s;
  std::getline(stat, s);
  // The state letter follows the command name's closing parenthesis and one space; rfind copes
  // with names that contain ')'. In "812 (beam.smp) Z 1", close+2 is 'Z'.
  auto close = s.rfind(')');
  return close != std::string::npos && close + 2 < s.size() && s[close + 2] == 'Z';
}

// Ends a process that is not our child (epmd daemonises) by its PID.
void stopForeign(pid_t pid) {
  if (pid <= 0) return;
  ::kill(pid, SIGTERM);
  // Up to 100 checks 30 ms apart, about 3 s, before SIGKILL; no waitpid, since the process is not
  // ours to reap.
  for (int i = 0; i < 100 && !gone(pid); ++i) std::this_thread::sleep_for(30ms);
  if (!gone(pid)) ::kill(pid, SIGKILL);
}

}  // namespace

pid_t PidListeningOn(uint16_t port) {
  // The socket's inode from the kernel's table of TCP sockets, then the
  // process holding a descriptor on it.
  std::ifstream tcp("/proc/net/tcp");
  std::string line;
  // Skips the column header line.
  std::getline(tcp, line);
  std::string inode;
  while (std::getline(tcp, line)) {
    std::istringstream in(line);
    std::string sl, local, remote, st, queues, timer, retr, uid, timeout, ino;
    in >> sl >> local >> remote >> st >> queues >> timer >> retr >> uid >> timeout >> ino;
    auto colon = local.find(':');
    // "0A" is the LISTEN state; any other row (established, time-wait) is ignored.
    if (colon == std::string::npos || st != "0A") continue;
    // The local address is hex "ADDR:PORT", so "0100007F:1F90" gives port 0x1F90 = 8080.
    if (std::strtoul(local.c_str() + colon + 1, nullptr, 16) == port) {
      inode = ino;
      break;
    }
  }
  if (inode.empty()) return -1;
  const std::string want = "socket:[" + inode + "]";
  for (const auto& p : fs::directory_iterator("/proc")) {
    const std::string name = p.path().filename().string();
    // Only numeric /proc entries are processes.
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::error_code ec;
    // `ec` absorbs fd folders this user cannot read; such processes are skipped rather than
    // throwing.
    for (const auto& fd : fs::directory_iterator(p.path() / "fd", ec)) {
      std::error_code ec2;
      if (fs::read_symlink(fd.path(), ec2).string() == want) return static_cast<pid_t>(std::stoi(name));
    }
  }
  return -1;
}

RabbitServer::RabbitServer() {
  int n = g_seq++;
  dir_ = (fs::temp_directory_path() / ("rabbit-" + std::to_string(::getpid()) + "-" + std::to_string(n))).string();
  fs::remove_all(dir_);
  fs::create_directories(fs::path(dir_) / "log");
  node_ = "mrt" + std::to_string(::getpid()) + "x" + std::to_string(n) + "@localhost";
  // Ports are chosen again until all three differ, since each FreeLoopbackPort call may return a
  // port seen before.
  port_ = FreeLoopbackPort();
  do distPort_ = FreeLoopbackPort();
  while (distPort_ == port_);
  do epmdPort_ = FreeLoopbackPort();
  while (epmdPort_ == port_ || epmdPort_ == distPort_);

  // Creates an empty env file, so no env file from elsewhere is used.
  std::ofstream(fs::path(dir_) / "rabbitmq-env.conf");
  std::ofstream(fs::path(dir_) / "rabbitmq.conf") << "log.console = true\nlog.console.level = warning\n";
  std::ofstream(fs::path(dir_) / "advanced.config") << "[].\n";
  std::ofstream(fs::path(dir_) / "enabled_plugins") << "[].\n";

  const std::string dist = "-kernel inet_dist_use_interface {127,0,0,1}";
  const std::vector<std::pair<std::string, std::string>> own = {
      {"HOME", dir_},
      {"RABBITMQ_CONF_ENV_FILE", dir_ + "/rabbitmq-env.conf"},
      {"RABBITMQ_NODENAME", node_},
      {"RABBITMQ_NODE_IP_ADDRESS", "127.0.0.1"},
      {"RABBITMQ_NODE_PORT", std::to_string(port_)},
      {"RABBITMQ_DIST_PORT", std::to_string(distPort_)},
      {"ERL_EPMD_ADDRESS", "127.0.0.1"},
      {"ERL_EPMD_PORT", std::to_string(epmdPort_)},
      {"RABBITMQ_MNESIA_BASE", dir_ + "/mnesia"},
      {"RABBITMQ_LOG_BASE", dir_ + "/log"},
      {"RABBITMQ_LOGS", "-"},
      {"RABBITMQ_CONFIG_FILE", dir_ + "/rabbitmq.conf"},
      {"RABBITMQ_ADVANCED_CONFIG_FILE", dir_ + "/advanced.config"},
      {"RABBITMQ_ENABLED_PLUGINS_FILE", dir_ + "/enabled_plugins"},
      {"RABBITMQ_PID_FILE", dir_ + "/rabbit.pid"},
      {"RABBITMQ_SERVER_ADDITIONAL_ERL_ARGS", dist},
      {"RABBITMQ_CTL_ERL_ARGS", dist},
  };
  // Drops every inherited RABBITMQ_* and ERL_* variable and any key set below, then appends our
  // own, so each key in `own` appears exactly once.
  for (char** e = environ; *e != nullptr; ++e) {
    std::string kv = *e;
    std::string key = kv.substr(0, kv.find('='));
    bool ours = key.rfind("RABBITMQ_", 0) == 0 || key.rfind("ERL_", 0) == 0;
    for (const auto& [k, v] : own) ours = ours || k == key;
    if (!ours) env_.push_back(kv);
  }
  for (const auto& [k, v] : own) env_.push_back(k + "=" + v);
}

RabbitServer::~RabbitServer() {
  Stop();
  // Runs after Stop, so only the daemonised epmd is still listening on epmdPort_.
  stopForeign(PidListeningOn(epmdPort_));
  std::error_code ec;
  fs::remove_all(dir_, ec);
}

pid_t RabbitServer::spawn(const std::vector<std::string>& argv, const std::string& logFile) const {
  std::vector<char*> args;
  // The c_str pointers stay valid for the call because `argv` and `env_` outlive it.
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  std::vector<char*> envp;
  for (const auto& e : env_) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  // stdin is /dev/null, stdout is appended to `logFile` and stderr joins it through the dup2 onto
  // descriptor 1.
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, logFile.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
  posix_spawn_file_actions_adddup2(&fa, 1, 2);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // Its own process group, so that the Erlang VM under the start script can
  // be ended with it.
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
  // A process group of 0 makes the child its own group leader, so -pid_ later names the whole
  // group.
  posix_spawnattr_setpgroup(&attr, 0);
  pid_t pid = -1;
  // posix_spawn, not posix_spawnp: args[0] must be a full path.
  if (posix_spawn(&pid, args[0], &fa, &attr, args.data(), envp.data()) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  return pid;
}

bool RabbitServer::runToEnd(const std::vector<std::string>& argv, std::chrono::milliseconds limit) const {
  pid_t pid = spawn(argv, dir_ + "/ctl.log");
  if (pid < 0) return false;
  auto until = std::chrono::steady_clock::now() + limit;
  int status = 0;
  while (std::chrono::steady_clock::now() < until) {
    // Success needs a normal exit with status 0; a signal or a nonzero status is false.
    if (::waitpid(pid, &status, WNOHANG) == pid) return WIFEXITED(status) && WEXITSTATUS(status) == 0;
    std::this_thread::sleep_for(50ms);
  }
  // On timeout the command is ended and reaped before reporting failure.
  StopProcess(pid);
  return false;
}

bool RabbitServer::Start(std::chrono::milliseconds limit) {
  // Avoids a second node on the same ports and folder.
  if (Running()) return true;
  pid_ = spawn({std::string(kBin) + "rabbitmq-server"}, dir_ + "/node.log");
  if (pid_ < 0) return false;
  // Passing pid_ ends the wait as soon as the start script exits, instead of waiting out `limit`.
  return WaitForTcpAccept("127.0.0.1", port_, limit, pid_);
}

uint16_t RabbitServer::AddTlsListener(const std::string& caFile, const std::string& certFile,
                                      const std::string& keyFile, bool requireClientCert) {
  uint16_t port;
  do port = FreeLoopbackPort();
  while (port == port_ || port == distPort_ || port == epmdPort_);
  // Appended to rabbitmq.conf, which is read only at start, so the listener appears from the next
  // Start.
  std::ofstream(fs::path(dir_) / "rabbitmq.conf", std::ios::app)
      << "listeners.ssl.1 = 127.0.0.1:" << port << "\nssl_options.cacertfile = " << caFile
      << "\nssl_options.certfile = " << certFile << "\nssl_options.keyfile = " << keyFile
      << "\nssl_options.verify = verify_peer\nssl_options.fail_if_no_peer_cert = "
      << (requireClientCert ? "true" : "false") << "\n";
  return port;
}

bool RabbitServer::Stop() {
  if (pid_ <= 0) return true;
  // The start script turns SIGTERM into an orderly stop of the node.
  bool ok = StopProcess(pid_, 30s);
  // kill(-pid_, 0) succeeds while any member of the group remains.
  if (::kill(-pid_, 0) == 0) ::kill(-pid_, SIGKILL);  // anything of the node's group still there
  // Reset so a second Stop, such as the destructor's, returns true at once.
  pid_ = -1;
  return ok;
}

// Signals the whole group so the VM stops too, not only the script.
bool RabbitServer::Pause() { return pid_ > 0 && ::kill(-pid_, SIGSTOP) == 0; }
bool RabbitServer::Resume() { return pid_ > 0 && ::kill(-pid_, SIGCONT) == 0; }

bool RabbitServer::Running() const { return pid_ > 0 && ProcessRunning(pid_); }

bool RabbitServer::AddUser(const std::string& user, const std::string& password) {
  const std::string ctl = std::string(kBin) + "rabbitmqctl";
  return runToEnd({ctl, "add_user", user, password}, 60s) &&
         runToEnd({ctl, "set_permissions", "-p", "/", user, ".*", ".*", ".*"}, 60s);
}

std::string RabbitServer::Log(size_t max) const {
  std::ifstream in(dir_ + "/node.log");
  std::stringstream ss;
  ss << in.rdbuf();
  std::ifstream ctl(dir_ + "/ctl.log");
  ss << ctl.rdbuf();
  std::string s = ss.str();
  // Keeps the tail: with max 4000 and 10000 bytes read, substr(6000) returns the last 4000.
  return s.size() > max ? s.substr(s.size() - max) : s;
}

}  // namespace testsupport
