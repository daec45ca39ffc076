// A local stand-in for the platform's driver manager: a gRPC server that
// answers health checks, accepts the seven request streams and records their
// call metadata, pushes start, run, write-tag and other requests down them,
// collects the answers, and answers the unary calls. It lets the daemon run
// and be tested without the platform.
//
// Every method is thread-safe.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"

namespace manager {

enum class StreamKind { Schema, Start, Run, WriteTag, BatchRun, Debug, HttpProxy };
inline constexpr StreamKind kAllStreams[] = {StreamKind::Schema,   StreamKind::Start,    StreamKind::Run,
                                             StreamKind::WriteTag, StreamKind::BatchRun, StreamKind::Debug,
                                             StreamKind::HttpProxy};
// "schema", "start", "run", "write", "batch", "debug", "proxy".
const char* Name(StreamKind k);
std::optional<StreamKind> KindFromName(std::string_view name);

// What HealthCheck answers.
enum class Health { Unknown = 0, Serving = 1, NotServing = 2, ServiceUnknown = 3 };

struct Options {
  std::string host = "127.0.0.1";
  uint16_t port = 0;        // 0 picks a free port
  int limitMiB = 100;       // largest message either way
  std::string startConfig;  // sent on every start stream as it opens; empty: nothing
};

// One request to push down a stream. Unused fields are ignored by the kind.
struct Request {
  std::string table;
  std::string id;                // device id (run, write)
  std::vector<std::string> ids;  // batch run
  std::string serialNo;
  std::string body;     // config, command or data
  std::string type;     // http proxy
  std::string headers;  // http proxy
};

struct Answer {
  StreamKind kind;
  std::string request;
  std::string message;  // the JSON answer bytes
};

struct HealthRequest {
  std::string service;
  std::string projectId;
  std::string driverId;
};

struct UnaryCall {
  std::string method;                         // "Event", "CommandLog", "UpdateTableData", "FindTableData"
  std::map<std::string, std::string> fields;  // message fields by name (bytes as they are)
};

struct UnaryReply {
  bool status = true;
  std::string info;
  std::string result = "{}";
};

class Manager {
 public:
  explicit Manager(Options o = {});
  ~Manager();  // Stop()
  Manager(const Manager&) = delete;
  Manager& operator=(const Manager&) = delete;

  // Listens; returns the port.
  base::Result<uint16_t> Start();
  // Ends every stream and shuts the server down.
  void Stop();
  uint16_t Port() const;

  // ---- health ----
  void SetHealth(Health h);
  // Problems reported with SERVING: (error code, text).
  void SetHealthErrors(std::vector<std::pair<int, std::string>> errors);
  uint64_t HealthChecks() const;
  std::optional<HealthRequest> LastHealthRequest() const;

  // ---- streams ----
  int OpenStreams() const;
  bool IsOpen(StreamKind k) const;
  // Openings of this kind so far.
  uint64_t Openings(StreamKind k) const;
  // Call metadata of the latest opening of this kind.
  std::map<std::string, std::string> Metadata(StreamKind k) const;
  // Waits until at least `n` streams are open at once / `k` has been opened `count` times.
  bool WaitOpen(int n, std::chrono::milliseconds limit) const;
  bool WaitOpenings(StreamKind k, uint64_t count, std::chrono::milliseconds limit) const;
  bool WaitStream(StreamKind k, std::chrono::milliseconds limit) const;
  // Ends the open streams of a kind from the manager's side.
  void EndStreams(StreamKind k);
  // While on, streams of this kind are ended as soon as they open.
  void Refuse(StreamKind k, bool on);
  void SetStartConfig(std::string config);

  // Pushes a request down the newest open stream of the kind; returns its identifier.
  base::Result<std::string> Send(StreamKind k, const Request& r);
  std::optional<Answer> WaitAnswer(const std::string& request, std::chrono::milliseconds limit) const;
  std::vector<Answer> Answers() const;
  // Called (on a server thread) for every answer and every stream opened or ended.
  void OnAnswer(std::function<void(const Answer&)> fn);
  void OnStreamEvent(std::function<void(StreamKind, bool opened, const std::map<std::string, std::string>& md)> fn);

  // ---- unary calls ----
  void SetUnaryReply(const std::string& method, UnaryReply reply);
  std::vector<UnaryCall> UnaryCalls() const;

  // One command line of the prompt; returns what to print.
  //   run TABLE DEVICE '<json>' [SERIAL]    write TABLE DEVICE '<json>' [SERIAL]
  //   batch TABLE ID[,ID...] '<json>'       schema      debug '<data>'
  //   proxy TYPE '<headers json>' '<data>'  start FILE  startjson '<json>'
  //   unknown on|off   notserving on|off    end KIND    refuse KIND on|off
  //   streams   help
  std::string Command(const std::string& line);

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

// Splits a command line into words: blanks separate, '...' is literal, "..."
// takes backslash escapes. Fails on an unterminated quote.
base::Result<std::vector<std::string>> SplitWords(const std::string& line);

// The text of a lowercase hexadecimal metadata value, or nullopt when it is not hex.
std::optional<std::string> FromHex(const std::string& hex);

// The daemon's diagnostics figures (the text of /debug/pprof/vars) as a
// gateway table and a device table.
std::string FormatStatus(std::string_view vars);
// Fetches them from the daemon's diagnostics endpoint ("[host:]port", host
// 127.0.0.1 when left out) and formats them.
base::Result<std::string> FetchStatus(const std::string& address);

}  // namespace manager
