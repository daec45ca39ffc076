// Command requests handed to a driver.
#pragma once

#include <string>
#include <vector>

namespace entity {

struct Command {
  std::string Table;
  std::string Id;
  std::string SerialNo;
  std::string Command;  // the command JSON as received
};

struct BatchCommand {
  std::string Table;
  std::vector<std::string> Ids;
  std::string SerialNo;
  std::string Command;
};

// The detailed text form (%+v).
inline std::string Describe(const Command& c) {
  return "{Table:" + c.Table + " Id:" + c.Id + " SerialNo:" + c.SerialNo + " Command:" + c.Command + "}";
}

}  // namespace entity
