// A private RabbitMQ node for tests: its own temporary folder, free loopback
// ports for AMQP, Erlang distribution and epmd, started and stopped by PID.
// Start-up takes several seconds; start one node per test program.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

namespace testsupport {

class RabbitServer {
 public:
  // Picks the folder and the ports; starts nothing.
  RabbitServer();
  // Stops the node and the epmd it started.
  ~RabbitServer();
  RabbitServer(const RabbitServer&) = delete;
  RabbitServer& operator=(const RabbitServer&) = delete;

  // Starts the node and waits until it accepts AMQP connections, at most
  // `limit`. The data folder is kept across Stop/Start, and so are users.
  bool Start(std::chrono::milliseconds limit = std::chrono::seconds(90));
  // Stops the node by its PID (its epmd stays for the next Start).
  bool Stop();
  bool Restart(std::chrono::milliseconds limit = std::chrono::seconds(90)) { return Stop() && Start(limit); }
  bool Running() const;
  // Freezes the node (SIGSTOP to its processes) and lets it go on: a broker
  // that hangs while its sockets stay open.
  bool Pause();
  bool Resume();

  // A TLS listener beside the plain one, from the next Start on, with the
  // node's certificate and key; clients' certificates are checked against
  // `caFile` and required when `requireClientCert`. Gives its port.
  uint16_t AddTlsListener(const std::string& caFile, const std::string& certFile, const std::string& keyFile,
                          bool requireClientCert);
  // Adds a user with every permission on the virtual host "/". The password
  // may hold any character (it is passed as one argument).
  bool AddUser(const std::string& user, const std::string& password);

  uint16_t Port() const { return port_; }
  const std::string& Dir() const { return dir_; }
  // The node's own output, for failure messages (the last `max` bytes).
  std::string Log(size_t max = 4000) const;

 private:
  pid_t spawn(const std::vector<std::string>& argv, const std::string& logFile) const;
  bool runToEnd(const std::vector<std::string>& argv, std::chrono::milliseconds limit) const;
  std::vector<std::string> env_;

  std::string dir_;
  std::string node_;
  uint16_t port_ = 0;
  uint16_t distPort_ = 0;
  uint16_t epmdPort_ = 0;
  pid_t pid_ = -1;
};

// The PID of the process that listens on the loopback TCP port, or -1.
pid_t PidListeningOn(uint16_t port);

}  // namespace testsupport
