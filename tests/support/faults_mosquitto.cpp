/*
 * Runs a mosquitto broker that can be stopped and started again on one port. The constructor fixes
 * the port, creates the password file and writes a configuration with on-disk persistence. Start
 * spawns the broker as a CleanChild and waits for its listener, Stop ends it and drops the
 * process, and Freeze and Thaw send SIGSTOP and SIGCONT to it.
 */
#include "tests/support/faults_mosquitto.h"

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>

#include "tests/support/faults_spawn.h"
#include "tests/support/process.h"

namespace testsupport {

namespace fs = std::filesystem;

RestartableMosquitto::RestartableMosquitto(const fs::path& dir) : dir_(dir), port_(FreeLoopbackPort()) {
  fs::create_directories(dir_ / "mosquitto-db");
  // -c creates the password file anew; -b takes the user and password from the command line.
  const std::string passwd = "/usr/bin/mosquitto_passwd -c -b " + (dir_ / "passwd").string() + " e2e secret >/dev/null";
  int rc = std::system(passwd.c_str());
  (void)rc;  // a missing password file shows as a broker that never comes up
  // Written once, so every Start reuses the same port and the same persistence folder; the user
  // line names root when the tests run as root and nobody otherwise.
  std::ofstream(dir_ / "mosquitto.conf")
      << "listener " << port_ << " 127.0.0.1\nallow_anonymous false\npassword_file " << (dir_ / "passwd").string()
      << "\npersistence true\npersistence_location " << (dir_ / "mosquitto-db").string()
      << "/\nautosave_interval 1\nqueue_qos0_messages true\nmax_queued_messages 0\nmax_inflight_messages 0\n"
      << "user " << (getuid() == 0 ? "root" : "nobody") << "\n";
}

RestartableMosquitto::~RestartableMosquitto() {
  Thaw();  // a frozen broker would not hear the SIGTERM of Stop
  Stop();
}

bool RestartableMosquitto::Start() {
  if (Running()) return true;
  proc_ = std::make_unique<CleanChild>(
      std::vector<std::string>{"/usr/sbin/mosquitto", "-c", (dir_ / "mosquitto.conf").string()}, log().string());
  // Passing the PID makes the wait fail early when the broker exits, for instance on a bad
  // configuration, instead of waiting the full 10 s.
  return proc_->pid() > 0 && WaitForTcpAccept("127.0.0.1", port_, std::chrono::seconds(10), proc_->pid());
}

bool RestartableMosquitto::Stop() {
  if (!proc_) return true;
  bool ok = proc_->Stop();
  // Dropping proc_ makes Running false, so a later Start spawns a fresh process.
  proc_.reset();
  return ok;
}

bool RestartableMosquitto::Running() { return proc_ && proc_->Running(); }

// Freeze and Thaw both return false when no broker process exists.
bool RestartableMosquitto::Freeze() { return proc_ && proc_->pid() > 0 && ::kill(proc_->pid(), SIGSTOP) == 0; }

bool RestartableMosquitto::Thaw() { return proc_ && proc_->pid() > 0 && ::kill(proc_->pid(), SIGCONT) == 0; }

}  // namespace testsupport
