/*
 * Runs a gRPC server for the driver service. Health checks and the four unary calls are answered
 * from settings kept under one mutex. Each of the seven bidirectional streams is handled by serve,
 * which registers a Session, carries the requests written by Send and records every answer it
 * reads. Other threads read that shared state, wait on its condition variable for streams,
 * openings or answers, and change health, refusals and replies. Start must succeed before any call
 * can arrive, and Stop ends every stream and shuts the server down. Command parses one prompt line
 * with SplitWords and maps it onto these methods.
 */
#include "tools/manager/manager.h"

#include <algorithm>
#include <atomic>
#include <climits>
#include <condition_variable>
#include <fstream>
#include <list>
#include <mutex>
#include <set>
#include <sstream>

#include <grpcpp/grpcpp.h>

#include "driver/driver.grpc.pb.h"

namespace manager {

// The names are also the words the prompt accepts for a kind; a value outside the enum gives "?".
const char* Name(StreamKind k) {
  switch (k) {
    case StreamKind::Schema:
      return "schema";
    case StreamKind::Start:
      return "start";
    case StreamKind::Run:
      return "run";
    case StreamKind::WriteTag:
      return "write";
    case StreamKind::BatchRun:
      return "batch";
    case StreamKind::Debug:
      return "debug";
    case StreamKind::HttpProxy:
      return "proxy";
  }
  return "?";
}

// Scans kAllStreams and compares each entry against Name, so only the seven prompt words match:
// "write" gives WriteTag, while "writetag" gives nullopt.
std::optional<StreamKind> KindFromName(std::string_view name) {
  for (auto k : kAllStreams)
    if (name == Name(k)) return k;
  return std::nullopt;
}

// Words are built one character at a time. `have` marks that the current word has begun, so a
// quoted empty string such as '' becomes an empty word, while runs of blanks produce none. Quoted
// and unquoted pieces with no blank between them join into one word: ab'c d' gives "abc d".
base::Result<std::vector<std::string>> SplitWords(const std::string& line) {
  std::vector<std::string> words;
  std::string cur;
  bool have = false;
  for (size_t i = 0; i < line.size(); ++i) {
    char c = line[i];
    if (c == ' ' || c == '\t' || c == '\r' || c == '\n') {
      if (have) words.push_back(std::move(cur));
      cur.clear();
      have = false;
    } else if (c == '\'') {
      auto end = line.find('\'', i + 1);
      if (end == std::string::npos) return base::Fail("unterminated ' quote");
      cur.append(line, i + 1, end - i - 1);
      have = true;
      i = end;
    } else if (c == '"') {
      size_t j = i + 1;
      for (; j < line.size() && line[j] != '"'; ++j) {
        if (line[j] == '\\' && j + 1 < line.size()) ++j;
        cur.push_back(line[j]);
      }
      if (j >= line.size()) return base::Fail("unterminated \" quote");
      have = true;
      i = j;
    } else {
      cur.push_back(c);
      have = true;
    }
  }
  if (have) words.push_back(std::move(cur));
  return words;
}

// Accepts only lowercase hex digits, two per byte: "4a" gives 4*16+10 = 74. An odd length or any
// other character returns nullopt.
std::optional<std::string> FromHex(const std::string& hex) {
  if (hex.size() % 2 != 0) return std::nullopt;
  auto digit = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
  };
  std::string out;
  for (size_t i = 0; i < hex.size(); i += 2) {
    int hi = digit(hex[i]), lo = digit(hex[i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out.push_back(static_cast<char>(hi * 16 + lo));
  }
  return out;
}

namespace {

// One open stream, seen from the manager.
struct Session {
  StreamKind kind;
  // Used only by cancelAll, to end the call from the manager's side.
  grpc::ServerContext* ctx = nullptr;
  std::mutex mu;  // serialises writes; `closed` under it
  // serve sets this under mu once Read has stopped, before the session leaves the list. Send
  // checks it under the same lock, so write is not called after serve has returned and the stream
  // it captured is gone.
  bool closed = false;
  std::function<bool(const std::string& id, const Request&)> write;  // valid while !closed
};

// There is one fill overload per outgoing message type, and serve's write lambda picks the right
// one from its template parameter W. Each overload copies only the Request fields that its message
// has.
void fill(driver::SchemaRequest& m, const std::string& id, const Request&) { m.set_request(id); }
void fill(driver::StartRequest& m, const std::string& id, const Request& r) {
  m.set_request(id);
  m.set_config(r.body);
}
void fill(driver::RunRequest& m, const std::string& id, const Request& r) {
  m.set_request(id);
  m.set_tableid(r.table);
  m.set_id(r.id);
  m.set_serialno(r.serialNo);
  m.set_command(r.body);
}
void fill(driver::BatchRunRequest& m, const std::string& id, const Request& r) {
  m.set_request(id);
  m.set_tableid(r.table);
  for (const auto& i : r.ids) m.add_id(i);
  m.set_serialno(r.serialNo);
  m.set_command(r.body);
}
void fill(driver::Debug& m, const std::string& id, const Request& r) {
  m.set_request(id);
  m.set_data(r.body);
}
void fill(driver::HttpProxyRequest& m, const std::string& id, const Request& r) {
  m.set_request(id);
  m.set_type(r.type);
  m.set_headers(r.headers);
  m.set_data(r.body);
}

// The result messages carry their JSON in message, while Debug and the proxy result carry it in
// data.
std::string answerBytes(const driver::SchemaResult& m) { return m.message(); }
std::string answerBytes(const driver::StartResult& m) { return m.message(); }
std::string answerBytes(const driver::RunResult& m) { return m.message(); }
std::string answerBytes(const driver::BatchRunResult& m) { return m.message(); }
std::string answerBytes(const driver::Debug& m) { return m.data(); }
std::string answerBytes(const driver::HttpProxyResult& m) { return m.data(); }

// Reads the whole file in binary mode; the prompt's start command uses it.
base::Result<std::string> readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return base::Fail("cannot read " + path);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

}  // namespace

// Holds the service implementation and all shared state. Every field from mu down to onStream is
// read and written only with mu held, and each change a Wait method could be waiting for is
// followed by cv.notify_all.
struct Manager::Impl final : public driver::DriverService::Service {
  Options opt;
  std::unique_ptr<grpc::Server> server;
  uint16_t port = 0;

  mutable std::mutex mu;
  mutable std::condition_variable cv;
  bool stopping = false;
  Health health = Health::Serving;
  std::vector<std::pair<int, std::string>> healthErrors;
  uint64_t healthChecks = 0;
  std::optional<HealthRequest> lastHealth;
  // Sessions are held by shared_ptr so Send can keep using one after releasing mu, even if serve
  // removes it meanwhile. New sessions go to the back, so scanning from the end finds the newest
  // of a kind first.
  std::list<std::shared_ptr<Session>> sessions;
  // Counts every opening that got past the stopping check, refused ones included; metadata
  // likewise keeps the latest opening even when it was refused.
  std::map<StreamKind, uint64_t> openings;
  std::set<StreamKind> refused;
  std::map<StreamKind, std::map<std::string, std::string>> metadata;
  std::vector<Answer> answers;
  std::map<std::string, UnaryReply> replies;
  std::vector<UnaryCall> unaryCalls;
  std::function<void(const Answer&)> onAnswer;
  std::function<void(StreamKind, bool, const std::map<std::string, std::string>&)> onStream;
  // Atomic because Send and serve draw identifiers without holding mu.
  std::atomic<uint64_t> nextId{0};

  // Pre-increment, so the first identifier is r-1, then r-2 and so on.
  std::string newId() { return "r-" + std::to_string(++nextId); }

  // ---- health ----
  grpc::Status HealthCheck(grpc::ServerContext*, const driver::HealthCheckRequest* req,
                           driver::HealthCheckResponse* res) override {
    std::scoped_lock l(mu);
    ++healthChecks;
    lastHealth = HealthRequest{req->service(), req->projectid(), req->driverid()};
    // Health is cast straight to the proto enum, so its numbers must equal the proto's
    // ServingStatus values.
    res->set_status(static_cast<driver::HealthCheckResponse::ServingStatus>(health));
    // Every configured error is attached whatever the status, and the int codes are cast to the
    // proto ErrorCode as they are.
    for (const auto& [code, text] : healthErrors) {
      auto* e = res->add_errors();
      e->set_code(static_cast<driver::Error::ErrorCode>(code));
      e->set_message(text);
    }
    cv.notify_all();
    return grpc::Status::OK;
  }

  // ---- unary ----
  grpc::Status reply(const std::string& method, std::map<std::string, std::string> fields, driver::Response* res) {
    std::scoped_lock l(mu);
    unaryCalls.push_back(UnaryCall{method, std::move(fields)});
    UnaryReply r;
    if (auto it = replies.find(method); it != replies.end()) r = it->second;
    res->set_status(r.status);
    res->set_code(r.status ? 200 : 400);
    res->set_info(r.info);
    res->set_result(r.result);
    cv.notify_all();
    return grpc::Status::OK;
  }
  grpc::Status Event(grpc::ServerContext*, const driver::Request* req, driver::Response* res) override {
    return reply("Event", {{"project", req->project()}, {"data", req->data()}}, res);
  }
  grpc::Status CommandLog(grpc::ServerContext*, const driver::Request* req, driver::Response* res) override {
    return reply("CommandLog", {{"project", req->project()}, {"data", req->data()}}, res);
  }
  grpc::Status UpdateTableData(grpc::ServerContext*, const driver::Request* req, driver::Response* res) override {
    return reply("UpdateTableData", {{"project", req->project()}, {"data", req->data()}}, res);
  }
  grpc::Status FindTableData(grpc::ServerContext*, const driver::TableDataRequest* req,
                             driver::Response* res) override {
    return reply("FindTableData",
                 {{"projectId", req->projectid()},
                  {"service", req->service()},
                  {"driverId", req->driverid()},
                  {"tableId", req->tableid()},
                  {"tableDataId", req->tabledataid()}},
                 res);
  }

  // ---- streams ----
  template <typename W, typename R>
  grpc::Status serve(StreamKind kind, grpc::ServerContext* ctx, grpc::ServerReaderWriter<W, R>* rw) {
    // Runs for the whole life of one stream on a gRPC server thread. It registers the session,
    // sends the start configuration if there is one, then records answers until the client closes
    // or the call is cancelled.
    auto s = std::make_shared<Session>();
    s->kind = kind;
    s->ctx = ctx;
    // rw is usable only while serve runs, which is why every write goes through the session's
    // closed flag.
    s->write = [rw](const std::string& id, const Request& r) {
      W m;
      fill(m, id, r);
      return rw->Write(m);
    };
    std::map<std::string, std::string> md;
    // Keys and values are copied into owned strings so they can be kept after the call.
    for (const auto& [k, v] : ctx->client_metadata())
      md[std::string(k.data(), k.size())] = std::string(v.data(), v.size());
    std::function<void(StreamKind, bool, const std::map<std::string, std::string>&)> notify;
    std::string config;
    {
      std::scoped_lock l(mu);
      // Once Stop has begun, no stream is counted or registered.
      if (stopping) return grpc::Status(grpc::StatusCode::UNAVAILABLE, "stopping");
      ++openings[kind];
      metadata[kind] = md;
      // A refused stream is counted and its metadata kept, but it is not registered and onStream
      // is not called. Returning an error status ends it at once.
      if (refused.count(kind) != 0) {
        cv.notify_all();
        return grpc::Status(grpc::StatusCode::UNAVAILABLE, "refused by the manager");
      }
      sessions.push_back(s);
      // The callback and the start config are copied under mu and used after it is released. A
      // callback that calls back into Manager, whose methods lock mu, therefore does not deadlock.
      notify = onStream;
      if (kind == StreamKind::Start) config = opt.startConfig;
      cv.notify_all();
    }
    if (notify) notify(kind, true, md);
    // The start config is pushed before any answer is read and under the session lock, so it
    // cannot interleave with a concurrent Send. Its write result is not checked.
    if (!config.empty()) {
      Request r;
      r.body = config;
      std::scoped_lock l(s->mu);
      s->write(newId(), r);
    }
    R ans;
    // Read returns false when the client half-closes or when cancelAll or Stop cancels the call.
    while (rw->Read(&ans)) {
      // Answers are matched to requests only by the request field that comes back with them. Every
      // answer is kept, and none is ever removed.
      Answer a{kind, ans.request(), answerBytes(ans)};
      std::function<void(const Answer&)> cb;
      {
        std::scoped_lock l(mu);
        answers.push_back(a);
        cb = onAnswer;
        cv.notify_all();
      }
      if (cb) cb(a);
      ans.Clear();
    }
    {
      // closed is set before the session is removed, so a Send that already holds the pointer
      // fails instead of writing to the finished stream.
      std::scoped_lock l(s->mu);
      s->closed = true;
    }
    {
      std::scoped_lock l(mu);
      sessions.remove(s);
      notify = onStream;
      cv.notify_all();
    }
    if (notify) notify(kind, false, md);
    return grpc::Status::OK;
  }

  grpc::Status SchemaStream(grpc::ServerContext* c,
                            grpc::ServerReaderWriter<driver::SchemaRequest, driver::SchemaResult>* s) override {
    return serve(StreamKind::Schema, c, s);
  }
  grpc::Status StartStream(grpc::ServerContext* c,
                           grpc::ServerReaderWriter<driver::StartRequest, driver::StartResult>* s) override {
    return serve(StreamKind::Start, c, s);
  }
  grpc::Status RunStream(grpc::ServerContext* c,
                         grpc::ServerReaderWriter<driver::RunRequest, driver::RunResult>* s) override {
    return serve(StreamKind::Run, c, s);
  }
  grpc::Status WriteTagStream(grpc::ServerContext* c,
                              grpc::ServerReaderWriter<driver::RunRequest, driver::RunResult>* s) override {
    return serve(StreamKind::WriteTag, c, s);
  }
  grpc::Status BatchRunStream(grpc::ServerContext* c,
                              grpc::ServerReaderWriter<driver::BatchRunRequest, driver::BatchRunResult>* s) override {
    return serve(StreamKind::BatchRun, c, s);
  }
  grpc::Status DebugStream(grpc::ServerContext* c, grpc::ServerReaderWriter<driver::Debug, driver::Debug>* s) override {
    return serve(StreamKind::Debug, c, s);
  }
  grpc::Status HttpProxyStream(
      grpc::ServerContext* c, grpc::ServerReaderWriter<driver::HttpProxyRequest, driver::HttpProxyResult>* s) override {
    return serve(StreamKind::HttpProxy, c, s);
  }

  // openCount and isOpen expect the caller to hold mu.
  int openCount() const { return static_cast<int>(sessions.size()); }
  bool isOpen(StreamKind k) const {
    return std::any_of(sessions.begin(), sessions.end(), [k](const auto& s) { return s->kind == k; });
  }
  // With nullopt every session is cancelled. TryCancel makes the stream's pending Read return
  // false, so serve leaves through its normal closing steps.
  void cancelAll(std::optional<StreamKind> k) {
    std::scoped_lock l(mu);
    for (const auto& s : sessions)
      if (!k || s->kind == *k) s->ctx->TryCancel();
  }
};

// Only builds the Impl and stores the options; nothing listens until Start.
Manager::Manager(Options o) : impl_(std::make_unique<Impl>()) { impl_->opt = std::move(o); }

// Stop returns at once when the server was never started or has already stopped, so destruction
// after an explicit Stop does nothing more.
Manager::~Manager() { Stop(); }

base::Result<uint16_t> Manager::Start() {
  grpc::ServerBuilder b;
  int selected = 0;
  b.AddListeningPort(impl_->opt.host + ":" + std::to_string(impl_->opt.port), grpc::InsecureServerCredentials(),
                     &selected);
  // Converts MiB to bytes, clamped to int range because the builder takes int sizes. 100 gives
  // 104857600, 4096 would give 4294967296 and becomes INT_MAX, and a negative value becomes 0.
  int64_t limit = std::clamp<int64_t>(static_cast<int64_t>(impl_->opt.limitMiB) * 1048576, 0, INT_MAX);
  b.SetMaxReceiveMessageSize(static_cast<int>(limit));
  b.SetMaxSendMessageSize(static_cast<int>(limit));
  b.RegisterService(impl_.get());
  impl_->server = b.BuildAndStart();
  // selected stays 0 when binding failed. Otherwise it holds the real port, which is how a
  // requested port 0 reports the free port that was picked.
  if (!impl_->server || selected == 0) {
    impl_->server.reset();
    return base::Fail("manager: cannot listen on " + impl_->opt.host + ":" + std::to_string(impl_->opt.port));
  }
  impl_->port = static_cast<uint16_t>(selected);
  return impl_->port;
}

// The order matters. stopping is set first so no new stream registers, then open streams are
// cancelled so their handlers return. Shutdown then waits at most two seconds for calls still
// running before cancelling them.
void Manager::Stop() {
  if (!impl_->server) return;
  {
    std::scoped_lock l(impl_->mu);
    impl_->stopping = true;
  }
  impl_->cancelAll(std::nullopt);
  impl_->server->Shutdown(std::chrono::system_clock::now() + std::chrono::seconds(2));
  impl_->server->Wait();
  // Resetting the server makes any later Stop return at once.
  impl_->server.reset();
}

uint16_t Manager::Port() const { return impl_->port; }

void Manager::SetHealth(Health h) {
  std::scoped_lock l(impl_->mu);
  impl_->health = h;
}

void Manager::SetHealthErrors(std::vector<std::pair<int, std::string>> errors) {
  std::scoped_lock l(impl_->mu);
  impl_->healthErrors = std::move(errors);
}

uint64_t Manager::HealthChecks() const {
  std::scoped_lock l(impl_->mu);
  return impl_->healthChecks;
}

std::optional<HealthRequest> Manager::LastHealthRequest() const {
  std::scoped_lock l(impl_->mu);
  return impl_->lastHealth;
}

int Manager::OpenStreams() const {
  std::scoped_lock l(impl_->mu);
  return impl_->openCount();
}

bool Manager::IsOpen(StreamKind k) const {
  std::scoped_lock l(impl_->mu);
  return impl_->isOpen(k);
}

uint64_t Manager::Openings(StreamKind k) const {
  std::scoped_lock l(impl_->mu);
  auto it = impl_->openings.find(k);
  return it == impl_->openings.end() ? 0 : it->second;
}

std::map<std::string, std::string> Manager::Metadata(StreamKind k) const {
  std::scoped_lock l(impl_->mu);
  auto it = impl_->metadata.find(k);
  return it == impl_->metadata.end() ? std::map<std::string, std::string>{} : it->second;
}

// Each Wait method returns false when the limit passes without the condition holding. The
// predicate is checked again under mu after every notify.
bool Manager::WaitOpen(int n, std::chrono::milliseconds limit) const {
  std::unique_lock l(impl_->mu);
  return impl_->cv.wait_for(l, limit, [&] { return impl_->openCount() >= n; });
}

bool Manager::WaitOpenings(StreamKind k, uint64_t count, std::chrono::milliseconds limit) const {
  std::unique_lock l(impl_->mu);
  // operator[] inserts a zero count for a kind never opened, which then reads as zero.
  return impl_->cv.wait_for(l, limit, [&] { return impl_->openings[k] >= count; });
}

bool Manager::WaitStream(StreamKind k, std::chrono::milliseconds limit) const {
  std::unique_lock l(impl_->mu);
  return impl_->cv.wait_for(l, limit, [&] { return impl_->isOpen(k); });
}

void Manager::EndStreams(StreamKind k) { impl_->cancelAll(k); }

void Manager::Refuse(StreamKind k, bool on) {
  std::scoped_lock l(impl_->mu);
  if (on) {
    impl_->refused.insert(k);
  } else {
    impl_->refused.erase(k);
  }
}

void Manager::SetStartConfig(std::string config) {
  std::scoped_lock l(impl_->mu);
  impl_->opt.startConfig = std::move(config);
}

// Finds the newest open stream of the kind, draws an identifier and writes under the session lock.
// An identifier is used up even when the write fails. The returned id is what WaitAnswer looks
// for.
base::Result<std::string> Manager::Send(StreamKind k, const Request& r) {
  std::shared_ptr<Session> s;
  {
    std::scoped_lock l(impl_->mu);
    for (auto it = impl_->sessions.rbegin(); it != impl_->sessions.rend(); ++it) {
      if ((*it)->kind == k) {
        s = *it;
        break;
      }
    }
  }
  if (!s) return base::Fail(std::string("no open ") + Name(k) + " stream");
  std::string id = impl_->newId();
  std::scoped_lock l(s->mu);
  // write returns false when the stream can no longer take messages.
  if (s->closed || !s->write(id, r)) return base::Fail(std::string("sending on the ") + Name(k) + " stream failed");
  return id;
}

// Scans every answer recorded so far, so an answer that arrived before this call is found at once.
// When several answers share one request, the earliest wins. Returns nullopt on timeout.
std::optional<Answer> Manager::WaitAnswer(const std::string& request, std::chrono::milliseconds limit) const {
  std::unique_lock l(impl_->mu);
  std::optional<Answer> found;
  impl_->cv.wait_for(l, limit, [&] {
    for (const auto& a : impl_->answers) {
      if (a.request == request) {
        found = a;
        return true;
      }
    }
    return false;
  });
  return found;
}

std::vector<Answer> Manager::Answers() const {
  std::scoped_lock l(impl_->mu);
  return impl_->answers;
}

// The callback runs on the stream's server thread without mu held; replacing it affects only
// answers read afterwards.
void Manager::OnAnswer(std::function<void(const Answer&)> fn) {
  std::scoped_lock l(impl_->mu);
  impl_->onAnswer = std::move(fn);
}

void Manager::OnStreamEvent(std::function<void(StreamKind, bool, const std::map<std::string, std::string>&)> fn) {
  std::scoped_lock l(impl_->mu);
  impl_->onStream = std::move(fn);
}

void Manager::SetUnaryReply(const std::string& method, UnaryReply reply) {
  std::scoped_lock l(impl_->mu);
  impl_->replies[method] = std::move(reply);
}

std::vector<UnaryCall> Manager::UnaryCalls() const {
  std::scoped_lock l(impl_->mu);
  return impl_->unaryCalls;
}

namespace {

const char* kHelp =
    "commands:\n"
    "  run TABLE DEVICE '<json>' [SERIAL]     run a command\n"
    "  write TABLE DEVICE '<json>' [SERIAL]   write a tag\n"
    "  batch TABLE ID[,ID...] '<json>'        run a batch command\n"
    "  schema | debug '<data>' | proxy TYPE '<headers json>' '<data>'\n"
    "  start FILE | startjson '<json>'        send a start configuration\n"
    "  unknown on|off                         answer health checks with SERVICE_UNKNOWN\n"
    "  notserving on|off                      answer health checks with NOT_SERVING\n"
    "  end KIND                               end the open KIND streams (schema start run write batch debug proxy)\n"
    "  refuse KIND on|off                     end KIND streams as soon as they open\n"
    "  streams                                list the open streams and their metadata\n"
    "  status [HOST:]PORT                     the daemon's gateways and devices, from its diagnostics endpoint\n"
    "  quit";

// Turns Send's result into the line the prompt prints: the request id, or the error text.
std::string sent(StreamKind k, const base::Result<std::string>& id) {
  if (!id) return "error: " + id.error().Text();
  return std::string("sent ") + Name(k) + " request " + *id;
}

}  // namespace

// Splits the line, picks a command by its first word and word count, and maps it onto the public
// methods. A line that matches no form, including a known command with the wrong number of words,
// gets an error followed by the help text.
std::string Manager::Command(const std::string& line) {
  auto words = SplitWords(line);
  if (!words) return "error: " + words.error().Text();
  const auto& w = *words;
  if (w.empty()) return "";
  const std::string& cmd = w[0];
  // need(lo, hi) checks the total word count including the command: run t d '{}' has 4 words, or 5
  // with a serial.
  auto need = [&](size_t lo, size_t hi) { return w.size() >= lo && w.size() <= hi; };
  if ((cmd == "run" || cmd == "write") && need(4, 5)) {
    Request r;
    r.table = w[1];
    r.id = w[2];
    r.body = w[3];
    // Without a serial, one is made from the next request number. With nextId at 4 it is s-5,
    // matching the r-5 that Send then draws if nothing else sends in between.
    r.serialNo = w.size() == 5 ? w[4] : "s-" + std::to_string(impl_->nextId.load() + 1);
    auto k = cmd == "run" ? StreamKind::Run : StreamKind::WriteTag;
    return sent(k, Send(k, r));
  }
  if (cmd == "batch" && need(4, 5)) {
    Request r;
    r.table = w[1];
    std::stringstream ids(w[2]);
    // Ids are split on commas as written: a,b gives two ids, and a,,b gives three with an empty
    // middle one.
    for (std::string id; std::getline(ids, id, ',');) r.ids.push_back(id);
    r.body = w[3];
    r.serialNo = w.size() == 5 ? w[4] : "s-" + std::to_string(impl_->nextId.load() + 1);
    return sent(StreamKind::BatchRun, Send(StreamKind::BatchRun, r));
  }
  if (cmd == "schema" && need(1, 1)) return sent(StreamKind::Schema, Send(StreamKind::Schema, {}));
  if (cmd == "debug" && need(2, 2)) {
    Request r;
    r.body = w[1];
    return sent(StreamKind::Debug, Send(StreamKind::Debug, r));
  }
  if (cmd == "proxy" && need(4, 4)) {
    Request r;
    r.type = w[1];
    r.headers = w[2];
    r.body = w[3];
    return sent(StreamKind::HttpProxy, Send(StreamKind::HttpProxy, r));
  }
  if ((cmd == "start" || cmd == "startjson") && need(2, 2)) {
    Request r;
    if (cmd == "start") {
      auto text = readFile(w[1]);
      if (!text) return "error: " + text.error().Text();
      r.body = *text;
    } else {
      r.body = w[1];
    }
    return sent(StreamKind::Start, Send(StreamKind::Start, r));
  }
  if ((cmd == "unknown" || cmd == "notserving") && need(2, 2) && (w[1] == "on" || w[1] == "off")) {
    // off always restores SERVING, whichever of the two commands it comes with; on picks
    // SERVICE_UNKNOWN or NOT_SERVING.
    Health h = w[1] == "off" ? Health::Serving : cmd == "unknown" ? Health::ServiceUnknown : Health::NotServing;
    SetHealth(h);
    return std::string("health checks answer ") + (h == Health::Serving          ? "SERVING"
                                                   : h == Health::ServiceUnknown ? "SERVICE_UNKNOWN"
                                                                                 : "NOT_SERVING");
  }
  if (cmd == "end" && need(2, 2)) {
    auto k = KindFromName(w[1]);
    if (!k) return "error: unknown stream kind " + w[1];
    EndStreams(*k);
    return std::string("ended the ") + Name(*k) + " streams";
  }
  if (cmd == "refuse" && need(3, 3) && (w[2] == "on" || w[2] == "off")) {
    auto k = KindFromName(w[1]);
    if (!k) return "error: unknown stream kind " + w[1];
    Refuse(*k, w[2] == "on");
    // Refusing only stops new streams from registering, so the streams already open are ended
    // here; off does not reopen anything.
    if (w[2] == "on") EndStreams(*k);
    return std::string(w[2] == "on" ? "refusing" : "accepting") + " the " + Name(*k) + " streams";
  }
  if (cmd == "streams" && need(1, 1)) {
    std::string out = std::to_string(OpenStreams()) + " streams open";
    for (auto k : kAllStreams) {
      out += std::string("\n  ") + Name(k) + (IsOpen(k) ? " open" : " closed");
      for (const auto& [key, value] : Metadata(k)) {
        // gRPC's own headers and the user agent are skipped. A value made only of lowercase hex
        // pairs is shown as its decoded text, and any other value as it is.
        if (key.rfind("grpc-", 0) == 0 || key == "user-agent") continue;
        auto text = FromHex(value);
        out += " " + key + "=" + (text ? *text : value);
      }
    }
    return out;
  }
  if (cmd == "status" && need(2, 2)) {
    auto table = FetchStatus(w[1]);
    return table ? *table : "error: " + table.error().Text();
  }
  if (cmd == "help") return kHelp;
  return "error: cannot read \"" + line + "\"\n" + kHelp;
}

}  // namespace manager
