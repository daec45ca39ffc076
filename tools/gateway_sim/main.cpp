// gateway-sim: serves simulated RTU-over-TCP gateways until interrupted.
//   gateway-sim --config plant.json [--control PORT]
//   gateway-sim --gateways N [--base-port P] [--any-slave] [--absent-unit U] [--control PORT]
// The control port (loopback only) takes one command per line:
//   faults PORT [delay=MS] [silent] [badcrc] [wrongslave] [close] [refuse] [twice] [reset] [split=N] [exc=A,B] [code=N]
//   set PORT SLAVE coils|discrete|holding|input ADDR V...   get PORT SLAVE TABLE ADDR COUNT
//   stats PORT   drop PORT
//   quirks PORT SLAVE {"maxRead":16,"holes":{"holding":[5]},...}   absent PORT 0|10|11
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/read_until.hpp>
#include <asio/streambuf.hpp>
#include <asio/write.hpp>

#include "tools/gateway_sim/simulator.h"

namespace {

void Usage() {
  std::fprintf(stderr,
               "usage: gateway-sim --config FILE [--control PORT]\n"
               "       gateway-sim --gateways N [--base-port P] [--any-slave] [--absent-unit U] [--control PORT]\n");
  std::exit(2);
}

void ServeControl(sim::Simulator& s, uint16_t port) {
  try {
    asio::io_context io;
    asio::ip::tcp::acceptor acc(io, {asio::ip::make_address("127.0.0.1"), port});
    std::printf("control %u\n", static_cast<unsigned>(acc.local_endpoint().port()));
    std::fflush(stdout);
    for (;;) {
      asio::ip::tcp::socket sock(io);
      acc.accept(sock);
      std::thread([&s, sock = std::move(sock)]() mutable {
        asio::streambuf buf;
        asio::error_code ec;
        while (asio::read_until(sock, buf, '\n', ec) && !ec) {
          std::istream in(&buf);
          std::string line;
          std::getline(in, line);
          std::string reply = s.Command(line) + "\n";
          asio::write(sock, asio::buffer(reply), ec);
          if (ec) break;
        }
      }).detach();
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "gateway-sim: control port: %s\n", e.what());
  }
}

}  // namespace

int main(int argc, char** argv) {
  std::string config;
  int gateways = 0, control = -1;
  unsigned base_port = 0;
  bool any_slave = false;
  int absent_unit = 0;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    auto next = [&]() -> std::string {
      if (i + 1 >= argc) Usage();
      return argv[++i];
    };
    if (a == "--config") config = next();
    else if (a == "--gateways") gateways = std::atoi(next().c_str());
    else if (a == "--base-port") base_port = static_cast<unsigned>(std::atoi(next().c_str()));
    else if (a == "--any-slave") any_slave = true;
    else if (a == "--absent-unit") absent_unit = std::atoi(next().c_str());
    else if (a == "--control") control = std::atoi(next().c_str());
    else Usage();
  }
  if (config.empty() && gateways <= 0) Usage();

  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);  // every thread inherits the mask; main waits below

  sim::Simulator s;
  if (!config.empty()) {
    auto ports = s.LoadFile(config);
    if (!ports) {
      std::fprintf(stderr, "%s\n", ports.error().c_str());
      return 1;
    }
    for (auto p : *ports) std::printf("listening %u\n", static_cast<unsigned>(p));
  }
  for (int g = 0; g < gateways; ++g) {
    auto p = s.AddGateway(base_port ? static_cast<uint16_t>(base_port + static_cast<unsigned>(g)) : 0);
    if (!p) {
      std::fprintf(stderr, "%s\n", p.error().c_str());
      return 1;
    }
    if (any_slave) s.SetAnySlave(*p, true);
    if (absent_unit > 0 && absent_unit < 256) {
      sim::Faults f;
      f.absent_units.insert(static_cast<uint8_t>(absent_unit));
      s.SetFaults(*p, f);
    }
    std::printf("listening %u\n", static_cast<unsigned>(*p));
  }
  if (control >= 0) std::thread(ServeControl, std::ref(s), static_cast<uint16_t>(control)).detach();
  std::printf("ready\n");
  std::fflush(stdout);
  int sig = 0;
  sigwait(&set, &sig);
  return 0;
}
