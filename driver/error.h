// Classification of a failed device exchange into an operator suggestion. The
// code tells the connection handler what to do: 2, 4 and 6 close and re-dial,
// 3 and 5 re-dial without closing, 1 and 7 leave the connection alone.
#pragma once

#include <utility>

#include "base/error.h"

namespace driver {

// Network failures. Codes 2..5 return the error wrapped with its suggestion
// (same text, focus 1); code 1 returns `err` itself.
std::pair<int, base::Error> TcpClientErrSuggest(const base::Error& err);

// Modbus-specific classes (6: transaction id mismatch, 7: illegal data address),
// then as TcpClientErrSuggest.
std::pair<int, base::Error> ModbusErrSuggest(const base::Error& err);

}  // namespace driver
