// A loopback address whose dials hang: a listening socket that never accepts,
// its accept queue filled, so the kernel drops every further SYN and a dial
// waits until its own time limit, as with an unroutable gateway.
#pragma once

#include <cstdint>
#include <vector>

namespace testsupport {

class Blackhole {
 public:
  Blackhole();
  ~Blackhole();
  Blackhole(const Blackhole&) = delete;
  Blackhole& operator=(const Blackhole&) = delete;
  // 0 when the socket could not be set up.
  uint16_t port() const { return port_; }
  // True when a fresh dial is still pending after `ms` milliseconds.
  bool DialHangs(int ms) const;

 private:
  int listener_ = -1;
  uint16_t port_ = 0;
  std::vector<int> fillers_;
};

}  // namespace testsupport
