// TLS material and a TLS broker for tests: a CA, server and client
// certificates made with the openssl command at test time (nothing is kept),
// and a private mosquitto with TLS listeners.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "tests/support/process.h"

namespace testsupport {

// Files in `dir`: ca.pem (the CA the clients trust), other-ca.pem (a CA
// nobody's certificates come from), server.pem/server.key (localhost and
// 127.0.0.1), expired.pem (the same key, no longer valid), client.pem/
// client.key. ok() is false when openssl failed; Log() says why.
class TestPki {
 public:
  explicit TestPki(const std::filesystem::path& dir);
  bool ok() const { return ok_; }
  std::string Log() const;
  std::string File(const std::string& name) const { return (dir_ / name).string(); }

 private:
  bool run(const std::string& command);
  std::filesystem::path dir_;
  bool ok_ = true;
};

// A mosquitto (anonymous clients allowed) with one listener per kind on free
// loopback ports, all with `pki`'s server key: plain TCP, TLS, TLS that
// requires a client certificate from the CA, and TLS with the expired
// certificate. Stopped by PID when destroyed.
class TlsMosquitto {
 public:
  TlsMosquitto(const std::filesystem::path& dir, const TestPki& pki);
  bool ready() const { return ready_; }
  uint16_t plainPort() const { return ports_[0]; }
  uint16_t tlsPort() const { return ports_[1]; }
  uint16_t mutualPort() const { return ports_[2]; }
  uint16_t expiredPort() const { return ports_[3]; }

 private:
  std::vector<uint16_t> ports_;
  ScopedProcess proc_;
  bool ready_ = false;
};

}  // namespace testsupport
