// An in-process TCP peer for the transport tests: it reads RTU request frames
// and answers each as a script says (pieces, pauses, silence, closing or
// resetting the connection). Plain blocking sockets on its own threads, so it
// shares nothing with the code under test.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace modbus::testing {

struct Chunk {
  std::chrono::milliseconds delay{0};  // pause before these bytes
  std::vector<uint8_t> bytes;
};

struct Reply {
  enum class After { Keep, Close, Reset };
  std::vector<Chunk> chunks;  // empty: stay silent
  After after = After::Keep;
};

// Gets the request frame and its index on the gateway (0, 1, ...).
using Responder = std::function<Reply(const std::vector<uint8_t>& request, int index)>;

class FakeGateway {
 public:
  explicit FakeGateway(Responder responder) : responder_(std::move(responder)) {
    listen_ = ::socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    ::setsockopt(listen_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(listen_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(listen_, 16);
    socklen_t len = sizeof a;
    ::getsockname(listen_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    acceptor_ = std::thread([this] { acceptLoop(); });
  }

  ~FakeGateway() {
    stop_ = true;
    acceptor_.join();
    ::close(listen_);
    std::vector<std::thread> threads;
    {
      std::lock_guard l(mu_);
      threads.swap(threads_);
    }
    for (auto& t : threads) t.join();
  }

  uint16_t port() const { return port_; }
  std::string address() const { return "127.0.0.1:" + std::to_string(port_); }

  int accepted() const { return accepted_; }
  int requests() const { return requests_; }
  int repliesSent() const { return replies_; }
  int closedByClient() const { return closedByClient_; }
  // Requests that arrived while an earlier answer on the same connection was
  // still being written: the client did not wait for its answer.
  int overlapped() const { return overlapped_; }

  // Waits until `pred` holds, at most `limit`.
  template <typename Pred>
  bool waitFor(Pred pred, std::chrono::milliseconds limit = std::chrono::seconds(5)) {
    std::unique_lock l(mu_);
    return cv_.wait_for(l, limit, pred);
  }

 private:
  static void abortFd(int fd) {
    // Closing with a zero linger time sends RST instead of FIN.
    linger lg{1, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &lg, sizeof lg);
  }

  static size_t frameLength(const std::vector<uint8_t>& b) {
    if (b.size() < 2) return 0;
    switch (b[1]) {
      case 1: case 2: case 3: case 4: case 5: case 6: case 66: return 8;
      case 15: case 16: return b.size() >= 7 ? 9 + b[6] : 0;
      case 22: return 10;
      case 23: return b.size() >= 11 ? 13 + b[10] : 0;
      case 24: return 6;
      default: return b.size();
    }
  }

  void notify(std::function<void()> f) {
    {
      std::lock_guard l(mu_);
      f();
    }
    cv_.notify_all();
  }

  void acceptLoop() {
    while (!stop_) {
      pollfd p{listen_, POLLIN, 0};
      if (::poll(&p, 1, 20) <= 0) continue;
      int fd = ::accept(listen_, nullptr, nullptr);
      if (fd < 0) continue;
      notify([&] {
        ++accepted_;
        threads_.emplace_back([this, fd] { serve(fd); });
      });
    }
  }

  void serve(int fd) {
    std::vector<uint8_t> buf;
    while (!stop_) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 20) <= 0) continue;
      uint8_t tmp[512];
      ssize_t k = ::recv(fd, tmp, sizeof tmp, 0);
      if (k <= 0) {
        notify([&] { ++closedByClient_; });
        break;
      }
      buf.insert(buf.end(), tmp, tmp + k);
      for (size_t len = frameLength(buf); len != 0 && len <= buf.size(); len = frameLength(buf)) {
        std::vector<uint8_t> request(buf.begin(), buf.begin() + static_cast<long>(len));
        buf.erase(buf.begin(), buf.begin() + static_cast<long>(len));
        int index = 0;
        notify([&] { index = requests_++; });
        Reply reply = responder_(request, index);
        for (const auto& c : reply.chunks) {
          std::this_thread::sleep_for(c.delay);
          pollfd q{fd, POLLIN, 0};
          if (!buf.empty() || (::poll(&q, 1, 0) > 0 && (q.revents & POLLIN))) ++overlapped_;
          ::send(fd, c.bytes.data(), c.bytes.size(), MSG_NOSIGNAL);
        }
        notify([&] { ++replies_; });
        if (reply.after == Reply::After::Close) {
          ::close(fd);
          return;
        }
        if (reply.after == Reply::After::Reset) {
          abortFd(fd);
          ::close(fd);
          return;
        }
      }
    }
    ::close(fd);
  }

  Responder responder_;
  int listen_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread acceptor_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::thread> threads_;
  std::atomic<int> accepted_{0}, requests_{0}, replies_{0}, closedByClient_{0}, overlapped_{0};
};

// A port on loopback where nothing listens (bound, then released).
inline uint16_t UnusedPort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

}  // namespace modbus::testing
