// Frame traces of a gateway connection: one line of text per event, handed to
// whatever the owner installs (typically standard output with a host prefix).
#pragma once

#include <chrono>
#include <cstdio>
#include <ctime>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

namespace modbus {

class LineLogger {
 public:
  virtual ~LineLogger() = default;
  // One trace; `text` may end with a line feed.
  virtual void Output(std::string_view text) = 0;
};

// "<prefix><YYYY/MM/DD HH:MM:SS> <text>" plus a line feed unless `text` already
// ends with one; the date and time are local.
std::string FormatTraceLine(std::string_view prefix, std::chrono::system_clock::time_point t, std::string_view text);

// Writes each trace as one line: for standard output into a shared buffer
// written out as whole lines by a thread of its own within half a second, for
// other stdio streams with one fwrite per line and a flush, so lines from
// different connections do not interleave. The date is formatted once a
// second per thread and the buffers are reused, so a trace costs no
// allocation once warm.
class StdLineLogger final : public LineLogger {
 public:
  explicit StdLineLogger(std::string prefix, std::FILE* out = stdout);
  void Output(std::string_view text) override;

 private:
  std::string prefix_;
  std::FILE* out_;
  std::mutex mu_;  // line_, for streams other than standard output
  std::string line_;
};

// The trace logger of a gateway connection: prefix "host=<address>", standard output.
std::shared_ptr<LineLogger> NewHostLineLogger(std::string_view address, std::FILE* out = stdout);

}  // namespace modbus
