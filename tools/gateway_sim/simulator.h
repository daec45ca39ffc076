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

// How one unit departs from a plain slave: the device habits a commissioning
// probe has to find. Set per slave id; a unit without quirks behaves plainly.
struct Quirks {
  // The largest quantity one read may ask for (0: the protocol's own 125
  // registers or 2000 coils). A larger read gets exception `max_read_exception`,
  // or no answer at all when that is 0.
  uint16_t max_read = 0;
  uint8_t max_read_exception = 3;
  // Addresses that answer exception 2 (illegal data address) whenever a request touches them.
  std::map<Table, std::set<uint16_t>> holes;
  // Registers the unit leaves out of block reads: in a read that covers one,
  // every later value moves one register towards the start (the last one
  // comes from past the block's end). Read alone, such a register answers 0.
  std::map<Table, std::set<uint16_t>> skipped;
  // Reads of more than one register answer 0 for every second register (the
  // 2nd, 4th, ... of the block).
  bool zero_every_second = false;
  // Every answer of this unit comes this much later.
  std::chrono::milliseconds delay{0};
  // Read Device Identification (function 43, MEI type 14) objects by id
  // (0 vendor, 1 product code, 2 revision, ...); none: exception 1.
  std::map<uint8_t, std::string> identification;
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
  // Replaces the quirks of one unit.
  void SetQuirks(uint16_t port, uint8_t slave, const Quirks& q);
  // What the gateway answers for a slave id that nobody behind it answers: 0
  // nothing (the default), or its own exception 10 (path unavailable) or 11
  // (target device failed to respond).
  void SetAbsentAnswer(uint16_t port, uint8_t exceptionCode);
  // Closes every open connection of the gateway now.
  void DropConnections(uint16_t port);

  GatewayStats Stats(uint16_t port);
  // The last request frames received (at most 4096 kept per gateway).
  std::vector<std::vector<uint8_t>> Requests(uint16_t port);
  void ClearRequests(uint16_t port);

  // Loads gateways and slave tables from a JSON file:
  // {"gateways":[{"port":5020,"host":"127.0.0.1","anySlave":false,"absentAnswer":11,
  //   "slaves":{"1":{"holding":{"0":[1,2,3]},"input":{},"coils":{"0":[1,0]},"discrete":{},
  //     "quirks":{"maxRead":16,"maxReadException":3,"holes":{"holding":[5]},"skipped":{"holding":[9]},
  //               "zeroEverySecond":false,"delay":20,"identification":{"0":"Acme","1":"PM-3","2":"1.4"}}}}}]}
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
