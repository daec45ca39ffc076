// The JSON answer of every request the driver manager sends down a stream.
#pragma once

#include <string>

#include "base/error.h"
#include "base/value.h"

namespace entity {

struct GrpcResult {
  int Code = 0;        // 200 when the driver operation succeeded, 400 when it failed
  std::string Error;   // the failure text; empty on success
  base::Value Result;  // the operation's result; absent (null) on failure or when there is none
};

// {"code":..,"error":"..","result":..}, every key always written. Fails for a
// result that JSON cannot carry (NaN or an infinity anywhere in it).
base::Result<std::string> ToJson(const GrpcResult& r);

// Fails with "json: unsupported value: NaN" (or +Inf, -Inf) when `v` holds a
// number JSON cannot carry, anywhere inside a list or map included.
base::Result<void> CheckEncodable(const base::Value& v);

}  // namespace entity
