// Pure pieces of the request streams: the JSON answer of a driver operation and
// the decoding of an HTTP proxy request's headers.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "base/value.h"
#include "driver/interfaces.h"

namespace driver {

// The answer bytes for a driver operation's outcome: {"code":200,"error":"",
// "result":...} or {"code":400,"error":"<text>","result":null}. Empty when the
// result cannot be written as JSON (the answer is sent all the same).
std::string StreamAnswer(const base::Result<base::Value>& outcome);

// Header name -> list of texts; empty input gives an empty map. A document that
// is not such an object fails with "httpProxy流错误:<decoder error>".
base::Result<HttpHeaders> DecodeHttpHeaders(std::string_view headers);

}  // namespace driver
