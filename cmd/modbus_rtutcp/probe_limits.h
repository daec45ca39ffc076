// `probe limits`: within a range of one unit's table, the addresses that do
// not answer a read of their own, and the largest block the unit accepts.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "base/error.h"
#include "cmd/modbus_rtutcp/probe_line.h"

namespace probe {

// One read of `quantity` at `start` while searching the largest block.
struct BlockTry {
  int64_t start = 0;
  int64_t quantity = 0;
  Reply reply;
};

// The largest block a unit accepts at `start`: the whole `quantity` when it
// takes it, otherwise found by halving and then narrowing between the last
// quantity accepted and the first refused.
struct BlockLimit {
  int64_t start = 0;
  int64_t asked = 0;         // the quantity the search started from
  int64_t largest = 0;       // 0: not even one is accepted
  std::vector<BlockTry> tries;
  bool interrupted = false;

  bool wholeAccepted() const { return largest == asked; }
  // The refusal of largest + 1 (or of the first try when none was accepted).
  const BlockTry* refusal() const;
};

BlockLimit FindLargestBlock(Line& line, uint8_t unit, int64_t area, int64_t start, int64_t quantity);

struct LimitsReport {
  std::string address;
  uint8_t unit = 0;
  int64_t area = 3;
  int64_t start = 0;
  int64_t count = 0;
  std::chrono::milliseconds timeout{0};
  // Each address of the range read on its own, in order.
  std::vector<Reply> singles;
  // The longest run of addresses that answered alone, where the block search ran.
  int64_t runStart = 0;
  int64_t runLength = 0;
  BlockLimit block;
  bool interrupted = false;
  uint64_t requests = 0;

  // Addresses answering exception 2 (illegal data address).
  std::vector<int64_t> holes() const;
};

LimitsReport Limits(Line& line, uint8_t unit, int64_t area, int64_t start, int64_t count,
                    const std::function<void(const std::string&)>& progress = {});

std::string LimitsText(const LimitsReport& r);
std::string LimitsJson(const LimitsReport& r);

// "holding" 3, "input" 4, "coil" 1, "discrete" 2 (plurals too).
base::Result<int64_t> ParseArea(const std::string& name);
// "holding registers", "coils", ...
std::string AreaName(int64_t area);
// The unit a quantity of `area` counts: "register(s)" or "coil(s)".
std::string Count(int64_t n, int64_t area);
// Addresses as ranges: "10-11, 50".
std::string AddressRanges(const std::vector<int64_t>& addresses);

}  // namespace probe
