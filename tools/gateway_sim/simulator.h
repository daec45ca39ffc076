// A simulated RTU-over-TCP serial gateway: many slave ids behind one listening
// address, several addresses at once, coil and register tables per slave, and
// faults injected on command. Used by the tests, the demo and the load benchmarks.
//
// The simulator runs on its own reactor thread; every method is thread-safe.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/error.h"

namespace sim {

enum class Table { Coils = 1, Discrete = 2, Holding = 3, Input = 4 };

// What a gateway does wrong, until told otherwise.
struct Faults {
  std::chrono::milliseconds delay{0};  // answer this late
  bool silent = false;                 // read requests, never answer
  bool bad_crc = false;                // answers with a broken checksum
  bool wrong_slave = false;            // answers carry another slave id
  bool close_on_request = false;       // close the connection when a request arrives
  bool refuse = false;                 // close every new connection at once
  bool answer_twice = false;           // send every answer two times
  bool reset_mid_answer = false;       // send half an answer, then reset the connection (RST)
  size_t split = 0;                    // send answers in pieces of this many bytes (0: whole)
  std::chrono::milliseconds split_gap{5};
  std::set<uint16_t> exception_addresses;  // a request touching one gets an exception
  uint8_t exception_code = 2;
  std::map<uint8_t, std::chrono::milliseconds> unit_delay;  // these slaves answer this late
  std::set<uint8_t> absent_units;                           // nobody answers these slave ids
  bool ignore_writes = false;               // answer writes as done, store nothing
  std::optional<uint16_t> clamp_registers;  // store register writes cut down to this value
};

struct GatewayStats {
  uint64_t accepted = 0;  // connections accepted
  uint64_t open = 0;      // connections open now
  uint64_t requests = 0;  // request frames received (good CRC)
  uint64_t bad_requests = 0;
};

class Simulator {
 public:
  Simulator();
  ~Simulator();
  Simulator(const Simulator&) = delete;
  Simulator& operator=(const Simulator&) = delete;

  // Listens on host:port (port 0 picks a free one) and returns the port.
  base::Result<uint16_t> AddGateway(uint16_t port = 0, const std::string& host = "127.0.0.1");
  // Every slave id that has no table of its own answers from slave 0's tables
  // (writes then give that id its own copy).
  void SetAnySlave(uint16_t port, bool on);

  void Set(uint16_t port, uint8_t slave, Table t, uint16_t address, const std::vector<uint16_t>& values);
  std::vector<uint16_t> Get(uint16_t port, uint8_t slave, Table t, uint16_t address, uint16_t count);
  // Addresses at or above `size` are illegal for this slave (default 65536: none).
  void SetSize(uint16_t port, uint8_t slave, uint32_t size);

  void SetFaults(uint16_t port, const Faults& f);
  // Ends the sending side of every open connection (a half-close): the
  // gateway still reads requests but never answers on those connections.
  void HalfCloseConnections(uint16_t port);
  // Closes every open connection of the gateway now.
  void DropConnections(uint16_t port);

  GatewayStats Stats(uint16_t port);
  // The last request frames received (at most 4096 kept per gateway).
  std::vector<std::vector<uint8_t>> Requests(uint16_t port);
  void ClearRequests(uint16_t port);

  // Loads gateways and slave tables from a JSON file:
  // {"gateways":[{"port":5020,"host":"127.0.0.1","anySlave":false,
  //   "slaves":{"1":{"holding":{"0":[1,2,3]},"input":{},"coils":{"0":[1,0]},"discrete":{}}}}]}
  // Returns the ports in file order.
  base::Result<std::vector<uint16_t>> LoadFile(const std::string& path);
  base::Result<std::vector<uint16_t>> LoadJson(const std::string& text);

  // Control line commands (the program's control port speaks them); returns the reply.
  std::string Command(const std::string& line);

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace sim
