/*
 * Builds a loopback port whose dials hang. The constructor binds a listener to a kernel-chosen
 * port and never accepts on it. It then dials the port with Dial until one dial fails to complete
 * within 200 ms, and keeps every filler socket open so the accept queue stays full. DialHangs
 * makes one more dial with its own limit, and the destructor closes the fillers before the
 * listener.
 */
#include "tests/support/faults_blackhole.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

namespace testsupport {

namespace {

sockaddr_in Loopback(uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return a;
}

// A non-blocking dial; true when it completed within `ms`. The socket is
// returned in `fd` either way.
bool Dial(uint16_t port, int ms, int& fd) {
  // Non-blocking, so connect returns EINPROGRESS instead of blocking and poll bounds the wait;
  // after POLLOUT, SO_ERROR tells a completed connection from a failed one.
  fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
  if (fd < 0) return false;
  sockaddr_in a = Loopback(port);
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) return true;
  if (errno != EINPROGRESS) return false;
  pollfd p{fd, POLLOUT, 0};
  if (poll(&p, 1, ms) != 1) return false;
  int err = 0;
  socklen_t len = sizeof err;
  getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len);
  return err == 0;
}

}  // namespace

Blackhole::Blackhole() {
  listener_ = socket(AF_INET, SOCK_STREAM, 0);
  if (listener_ < 0) return;
  sockaddr_in a = Loopback(0);
  socklen_t len = sizeof a;
  // Port 0 lets the kernel pick and getsockname reads it back; a backlog of 0 keeps the accept
  // queue short, so few dials fill it. On any failure port_ stays 0.
  if (bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(listener_, 0) != 0 ||
      getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &len) != 0)
    return;
  const uint16_t port = ntohs(a.sin_port);
  // Fill the accept queue: dial until one dial no longer completes.
  for (int i = 0; i < 16; ++i) {
    int fd = -1;
    bool done = Dial(port, 200, fd);
    // A filler is kept even when its own dial hung; if all 16 dials complete, port_ stays 0.
    if (fd >= 0) fillers_.push_back(fd);
    if (!done) {
      port_ = port;
      return;
    }
  }
}

Blackhole::~Blackhole() {
  for (int fd : fillers_) close(fd);
  if (listener_ >= 0) close(listener_);
}

bool Blackhole::DialHangs(int ms) const {
  int fd = -1;
  bool done = Dial(port_, ms, fd);
  // The probe socket is closed either way, so each call leaves no socket behind.
  if (fd >= 0) close(fd);
  return !done;
}

}  // namespace testsupport
