// A private mosquitto that can be stopped and started again on the same
// loopback port. It keeps its sessions on disk across a restart and queues
// QoS 0 messages for subscribers with a persistent session while they are
// away, so a subscriber that reconnects after a restart misses nothing the
// broker accepted. User "e2e", password "secret".
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>

namespace testsupport {

class CleanChild;

class RestartableMosquitto {
 public:
  // Picks a free port and writes the configuration into `dir`; starts nothing.
  explicit RestartableMosquitto(const std::filesystem::path& dir);
  ~RestartableMosquitto();
  RestartableMosquitto(const RestartableMosquitto&) = delete;
  RestartableMosquitto& operator=(const RestartableMosquitto&) = delete;

  // Starts the broker and waits until it accepts connections.
  bool Start();
  // Stops it by PID (SIGTERM: it saves its sessions first).
  bool Stop();
  bool Running();
  // Stops the broker process in its tracks (SIGSTOP) and lets it go on
  // (SIGCONT): a broker a network hop away that went silent. Connections stay
  // open, bytes sent to it pile up unread, new dials are answered by the
  // kernel and then hear nothing.
  bool Freeze();
  bool Thaw();
  uint16_t port() const { return port_; }
  std::filesystem::path log() const { return dir_ / "mosquitto.log"; }

 private:
  std::filesystem::path dir_;
  uint16_t port_;
  std::unique_ptr<CleanChild> proc_;
};

}  // namespace testsupport
