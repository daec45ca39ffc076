// What a driver reports to the driver manager with one unary call: events,
// the log of a command run, and updates of a table's record.
#pragma once

#include <cstdint>
#include <map>
#include <string>

#include "base/error.h"
#include "base/value.h"

namespace entity {

struct Event {
  std::string Table;  // table id
  std::string ID;     // device id
  std::string EventID;
  int64_t UnixTime = 0;  // the caller's time stamp, passed on unchanged
  base::Value Data;
};

// The log of one command run.
struct Log {
  std::string SerialNo;  // the command's serial number
  std::string Status;
  int64_t UnixTime = 0;
  std::string Desc;
};

struct TableData {
  std::string TableID;
  std::string ID;  // record (device) id
  std::map<std::string, base::Value> Data;
};

// JSON with every key written, in declaration order; fails for NaN or infinities.
base::Result<std::string> ToJson(const Event& e);
base::Result<std::string> ToJson(const Log& l);
base::Result<std::string> ToJson(const TableData& t);

}  // namespace entity
