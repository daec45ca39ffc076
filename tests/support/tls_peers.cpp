/*
 * Builds test certificates with the openssl command and runs a private mosquitto with TLS
 * listeners. TestPki runs its openssl steps in a fixed order inside its folder, since later steps
 * use files made by earlier ones, and it stops at the first failure. TlsMosquitto picks four
 * distinct free ports, writes a config that points at the TestPki files, starts mosquitto, and
 * becomes ready only when every port accepts a connection.
 */
#include "tests/support/tls_peers.h"

#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

namespace testsupport {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// EC P-256 keys, written unencrypted (-nodes) so that brokers and clients load them without a
// passphrase.
const char* kKey = "-newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes";

}  // namespace

TestPki::TestPki(const fs::path& dir) : dir_(dir) {
  fs::create_directories(dir_);
  std::ofstream(dir_ / "server.ext") << "subjectAltName=DNS:localhost,IP:127.0.0.1\n";
  std::ofstream(dir_ / "client.ext") << "extendedKeyUsage=clientAuth\n";
  const std::string sign = " -CA ca.pem -CAkey ca.key ";
  // "-days -1" makes a certificate whose validity ended a day ago.
  for (const std::string& c : {
           "req -x509 " + std::string(kKey) + " -keyout ca.key -out ca.pem -days 2 -subj /CN=mrt-test-ca",
           "req -x509 " + std::string(kKey) + " -keyout other-ca.key -out other-ca.pem -days 2 -subj /CN=mrt-other-ca",
           "req " + std::string(kKey) + " -keyout server.key -out server.csr -subj /CN=localhost",
           "x509 -req -in server.csr" + sign + "-set_serial 2 -days 2 -extfile server.ext -out server.pem",
           "x509 -req -in server.csr" + sign + "-set_serial 3 -days -1 -extfile server.ext -out expired.pem",
           "req " + std::string(kKey) + " -keyout client.key -out client.csr -subj /CN=mrt-client",
           "x509 -req -in client.csr" + sign + "-set_serial 4 -days 2 -extfile client.ext -out client.pem",
       }) {
    // Each step needs files from earlier ones, so the first failure ends the sequence.
    if (!run(c)) return;
  }
}

bool TestPki::run(const std::string& command) {
  const std::string line = "cd '" + dir_.string() + "' && /usr/bin/openssl " + command + " >>openssl.log 2>&1";
  // Once ok_ is false, the && skips system, so no later command runs.
  ok_ = ok_ && std::system(line.c_str()) == 0;
  return ok_;
}

std::string TestPki::Log() const {
  std::ifstream in(dir_ / "openssl.log");
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

TlsMosquitto::TlsMosquitto(const fs::path& dir, const TestPki& pki) {
  fs::create_directories(dir);
  // FreeLoopbackPort can return a port already taken by this loop; duplicates are dropped until
  // four distinct ports are held.
  while (ports_.size() < 4) {
    uint16_t p = FreeLoopbackPort();
    bool fresh = true;
    for (uint16_t q : ports_) fresh = fresh && q != p;
    if (fresh) ports_.push_back(p);
  }
  // Every TLS listener checks client certificates against ca.pem, even when it does not require
  // one.
  auto listener = [&](uint16_t port, const std::string& cert, bool requireCert) {
    return "listener " + std::to_string(port) + " 127.0.0.1\ncafile " + pki.File("ca.pem") + "\ncertfile " +
           pki.File(cert) + "\nkeyfile " + pki.File("server.key") + "\nrequire_certificate " +
           (requireCert ? "true" : "false") + "\n";
  };
  const fs::path conf = dir / "mosquitto-tls.conf";
  // As root mosquitto would switch to its own user, who cannot read the keys.
  std::ofstream(conf) << "allow_anonymous true\npersistence false\nuser " << (::getuid() == 0 ? "root" : "nobody")
                      << "\n"
                      << "listener " << ports_[0] << " 127.0.0.1\n"
                      << listener(ports_[1], "server.pem", false) << listener(ports_[2], "server.pem", true)
                      << listener(ports_[3], "expired.pem", false);
  proc_ = ScopedProcess({"/usr/sbin/mosquitto", "-c", conf.string()}, (dir / "mosquitto-tls.log").string());
  ready_ = proc_.pid() > 0;
  // Each port gets up to 10 s; passing the PID ends the wait early if mosquitto has exited.
  for (uint16_t p : ports_) ready_ = ready_ && WaitForTcpAccept("127.0.0.1", p, 10s, proc_.pid());
}

}  // namespace testsupport
