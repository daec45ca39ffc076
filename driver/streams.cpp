// The seven request streams: each kept open by its own task for the lifetime of
// a connection, every request handled in a task of its own with a time limit,
// and exactly one JSON answer sent back per request.
#include "driver/streams.h"

#include <cxxabi.h>

#include <chrono>
#include <cstdlib>
#include <typeinfo>

#include <fmt/format.h>

#include "base/json.h"
#include "base/thread_annotations.h"
#include "driver/client.h"
#include "driver/client_internal.h"
#include "driver/config.h"
#include "driver/entity/grpc_result.h"
#include "driver/entity/instance.h"
#include "driver/grpc/metadata.h"
#include "logger/logger.h"

namespace driver {

// Turns a driver outcome into the answer text: success gives Code 200 with the value as Result,
// failure gives Code 400 with the error text as Error, then the whole record is encoded as JSON.
std::string StreamAnswer(const base::Result<base::Value>& outcome) {
  entity::GrpcResult g;
  if (outcome) {
    g.Code = 200;
    g.Result = *outcome;
  } else {
    g.Code = 400;
    g.Error = outcome.error().Text();
  }
  auto j = entity::ToJson(g);
  // When the JSON encoding fails the answer text is empty rather than an error, so the caller
  // still has something to send and the request still gets its one answer.
  return j ? *j : std::string();
}

// Turns the header text of a proxy request into HttpHeaders by reading the "headers" field of a
// JSON object; a parse or read failure comes back with the stream's prefix in front of the error
// text.
base::Result<HttpHeaders> DecodeHttpHeaders(std::string_view headers) {
  HttpHeaders h;
  // An empty header text means no headers and is not an error; JSON parsing is skipped.
  if (headers.empty()) return h;
  auto j = base::json::Parse(headers);
  if (!j) return base::Fail("httpProxy流错误:" + j.error().Text());
  if (auto r = base::json::Read(*j, "headers", h); !r) return base::Fail("httpProxy流错误:" + r.error().Text());
  return h;
}

namespace {

// Fixed facts about one stream, kept in namespace-scope constants so handlers may hold references
// to them after their stream has ended.
struct StreamInfo {
  const char* prefix;    // begins every log message of the stream
  const char* module;    // the "module" field of its records
  const char* sendFail;  // logged when an answer cannot be sent
  size_t figures;        // its slot in LinkFigures::streams (kStreamNames)
};

// The figures slots 0 to 6 must stay distinct and in the order of kStreamNames; countRequest
// indexes LinkFigures::streams with them directly.
const StreamInfo kSchema{"schema", "Schema", "schema: 配置返回到驱动管理错误", 0};
const StreamInfo kStart{"start", "启动驱动", "start: 启动驱动结果返回到驱动管理错误", 1};
const StreamInfo kRun{"执行指令", "执行指令", "执行指令: 执行指令结果返回到驱动管理错误", 2};
const StreamInfo kWriteTag{"写数据点", "写数据点", "写数据点: 写数据点执行结果返回到驱动管理错误", 3};
const StreamInfo kBatchRun{"批量执行指令", "批量执行指令", "批量执行指令: 批量执行指令结果返回到驱动管理错误", 4};
const StreamInfo kDebug{"调试", "调试", "调试: 调试结果返回到驱动管理错误", 5};
const StreamInfo kHttpProxy{"httpProxy", "Http代理", "httpProxy: 请求结果返回到驱动管理错误", 6};

// One handled request in the link's figures.
void countRequest(LinkFigures& f, const StreamInfo& info, bool ok, std::chrono::steady_clock::time_point received) {
  // Each counter is updated on its own, so relaxed ordering is enough; readers only need
  // eventually correct totals.
  auto& s = f.streams[info.figures];
  s.requests.fetch_add(1, std::memory_order_relaxed);
  if (!ok) s.failures.fetch_add(1, std::memory_order_relaxed);
  // The duration runs from when the request was received to after the answer was sent, so it
  // includes the wait for a handler task and the send.
  s.duration.Observe(std::chrono::steady_clock::now() - received);
}

// One open stream, shared with the handlers answering on it, which may outlive it.
template <typename W, typename R>
class StreamCall {
 public:
  // Declared before rw so that rw is destroyed first; the reader-writer refers to this context for
  // its whole life.
  grpc::ClientContext ctx;
  // Stays null until serve opens the call, which happens after the metadata has been added to ctx.
  std::unique_ptr<grpc::ClientReaderWriter<W, R>> rw;

  // Sends one answer; answers of concurrent handlers go out one at a time.
  base::Result<void> Send(const W& msg) {
    // gRPC would end the whole stream over one oversized answer; only this answer is lost.
    if (size_t n = msg.ByteSizeLong(); n > static_cast<size_t>(LimitBytes())) {
      // For example, a 300-byte answer against a 200-byte limit fails with "(300 vs. 200)" before
      // the lock is taken, and the stream stays open for the other answers.
      return base::Fail(
          fmt::format("rpc error: code = ResourceExhausted desc = trying to send message larger than max ({} vs. {})",
                      n, LimitBytes()));
    }
    // gRPC allows only one outstanding Write on a stream, so the handlers that share the call take
    // turns here.
    base::MutexLock l(sendMu_);
    // Once End has run, a handler that finishes late gets Eof instead of writing on a finished
    // call; a failed Write is reported as Eof too.
    if (ended_ || !rw->Write(msg)) return base::Fail(base::Eof());
    return {};
  }

  // Closes the sending side and collects the call's status. No send follows.
  grpc::Status End() {
    // Taking the lock waits for any Write in progress, so WritesDone never overlaps a send.
    base::MutexLock l(sendMu_);
    ended_ = true;
    rw->WritesDone();  // fails whenever the call is already over, which is the normal case here
    // Finish blocks until the call's final status is known; serve calls End exactly once, after
    // its read loop.
    return rw->Finish();
  }

 private:
  base::Mutex sendMu_;
  bool ended_ GUARDED_BY(sendMu_) = false;
};

// The answer types differ in where the text goes: the schema, start and run answers use message,
// while Debug and HttpProxyResult use data. Write-tag answers reuse RunResult.
void setAnswer(SchemaResult& m, const std::string& id, std::string msg) {
  m.set_request(id);
  m.set_message(std::move(msg));
}
void setAnswer(StartResult& m, const std::string& id, std::string msg) {
  m.set_request(id);
  m.set_message(std::move(msg));
}
void setAnswer(RunResult& m, const std::string& id, std::string msg) {
  m.set_request(id);
  m.set_message(std::move(msg));
}
void setAnswer(BatchRunResult& m, const std::string& id, std::string msg) {
  m.set_request(id);
  m.set_message(std::move(msg));
}
void setAnswer(Debug& m, const std::string& id, std::string msg) {
  m.set_request(id);
  m.set_data(std::move(msg));
}
void setAnswer(HttpProxyResult& m, const std::string& id, std::string msg) {
  m.set_request(id);
  m.set_data(std::move(msg));
}

// Gives the demangled type of the exception in flight, or "unknown" when there is none.
std::string currentExceptionType() {
  const std::type_info* t = abi::__cxa_current_exception_type();
  if (t == nullptr) return "unknown";
  int status = 0;
  char* name = abi::__cxa_demangle(t->name(), nullptr, nullptr, &status);
  // When demangling fails, the mangled name is used; free on the demangler's null result does
  // nothing.
  std::string s = (status == 0 && name != nullptr) ? name : t->name();
  std::free(name);  // NOLINT: allocated by the demangler
  return s;
}

// Runs a driver operation; an exception escaping it becomes a failure, logged
// through the default logger without context fields.
template <typename Op>
base::Result<base::Value> guarded(Op&& op) {
  // Failures that op returns itself pass through unchanged; only thrown exceptions are turned into
  // failures here.
  try {
    return op();
  } catch (const std::exception& e) {
    std::string text = e.what();
    logger::Default().Errorf("{} ({})", text, currentExceptionType());
    return base::Fail(text);
  } catch (...) {
    // For a non-std exception the failure text becomes "unknown exception: " followed by the type
    // name.
    std::string text = "unknown exception: " + currentExceptionType();
    logger::Default().Errorln(text);
    return base::Fail(text);
  }
}

// The waiting for the connection of a stream that is being opened: fails, as
// an opening does, when the manager cannot be reached.
base::Result<void> waitReady(const Client::Conn& conn) {
  // GetState(true) asks an idle channel to start connecting, so waiting does not stall on a
  // channel that never tries.
  auto state = conn.channel->GetState(true);
  while (state != GRPC_CHANNEL_READY) {
    // A closing connection or a channel that has shut down ends the wait with ConnClosing.
    if (conn.Closed() || state == GRPC_CHANNEL_SHUTDOWN) return base::Fail(ConnClosing());
    // A transient failure fails at once instead of waiting for a reconnect; the stream task
    // retries after its wait time.
    if (state == GRPC_CHANNEL_TRANSIENT_FAILURE) {
      return base::Fail("rpc error: code = Unavailable desc = connection unavailable");
    }
    // Each round waits at most 100 ms, so a closed connection is noticed within about that time
    // even when the state does not change.
    conn.channel->WaitForStateChange(state, std::chrono::system_clock::now() + std::chrono::milliseconds(100));
    state = conn.channel->GetState(true);
  }
  return {};
}

// Formats ids as a space-separated list in brackets: "a","b","c" gives "[a b c]", and no ids gives
// "[]".
std::string joinIds(const google::protobuf::RepeatedPtrField<std::string>& ids) {
  std::string s = "[";
  for (int i = 0; i < ids.size(); ++i) {
    if (i > 0) s += ' ';
    s += ids.Get(i);
  }
  return s + "]";
}

}  // namespace

// Holds the per-stream functions. Each XStream function passes its request handler to serve, serve
// runs one stream from opening to end, and task repeats serve for as long as the link lives.
struct Streams {
  using ConnPtr = std::shared_ptr<Client::Conn>;
  using Stub = DriverService::Stub;
  template <typename W, typename R>
  using Call = std::shared_ptr<StreamCall<W, R>>;
  template <typename W, typename R>
  using OpenFn = std::unique_ptr<grpc::ClientReaderWriter<W, R>> (Stub::*)(grpc::ClientContext*);
  using Op = std::function<base::Result<base::Value>(const base::Context&)>;

  // Handles one request in its own task: request context with the time limit,
  // the guarded driver call, one answer under the stream's send lock.
  template <typename W, typename R>
  static void handle(Client& c, const StreamInfo& info, Call<W, R> call, std::string requestId,
                     std::function<base::Context(const base::Context&)> fields, Op op) {
    // The receive loop does not wait for this task, so answers on one stream can go out in a
    // different order than the requests came in.
    c.handlers_.Go(
        [&c, &info, call = std::move(call), id = std::move(requestId), fields = std::move(fields), op = std::move(op),
         received = std::chrono::steady_clock::now()] {
          // The time limit counts from when the task starts, not from when the request was
          // received. The release call at the end frees what the timeout holds.
          auto [limited, release] = c.handlerBase_.WithTimeout(Cfg().DriverGrpc.Timeout);
          auto rctx = logger::NewModuleContext(limited, info.module);
          // The group id is read when the request is handled, so a group id set by an earlier
          // start request applies here.
          if (auto g = GetGroupID(); !g.empty()) rctx = logger::NewGroupContext(rctx, std::move(g));
          // Only run, write-tag and batch requests add fields; the others pass nullptr.
          if (fields) rctx = fields(rctx);
          auto outcome = guarded([&] { return op(rctx); });
          W msg;
          // Every request gets exactly one answer, including when op fails or throws.
          setAnswer(msg, id, StreamAnswer(outcome));
          // A failed send is only logged; the request is counted by the driver's outcome, not by
          // the send.
          if (auto s = call->Send(msg); !s) {
            logger::WithContext(logger::NewErrorContext(rctx, s.error())).Errorln(info.sendFail);
          }
          countRequest(c.figures_, info, outcome.has_value(), received);
          release();
        });
  }

  // Opens one stream, receives until it ends and returns the error that ended it.
  template <typename W, typename R>
  static base::Result<void> serve(Client& c, const base::Context& sctx, const ConnPtr& conn, const StreamInfo& info,
                                  OpenFn<W, R> open, const std::function<void(R&, const Call<W, R>&)>& onRequest) {
    // If the connection cannot become ready, the stream fails before any call state is created.
    MRT_TRY(waitReady(*conn));
    auto call = std::make_shared<StreamCall<W, R>>();
    const auto& cfg = Cfg();
    // Metadata must be on the ClientContext before the call starts, so it is added before the stub
    // opens the stream.
    auto mdctx = rpc::GetGrpcContext(sctx, cfg.ServiceID, cfg.Project, cfg.Driver.ID, cfg.Driver.Name);
    for (const auto& [k, v] : rpc::OutgoingMetadata(mdctx)) call->ctx.AddMetadata(k, v);
    // If Track refuses the context, the connection is closing and no call is opened.
    if (!conn->Track(&call->ctx)) return base::Fail(ConnClosing());
    // Starts the call through the stub's member-function pointer, which is the only part that
    // differs between the seven streams.
    call->rw = ((*conn->stub).*open)(&call->ctx);
    logger::WithContext(sctx).Infof("{}: stream连接成功", info.prefix);
    // streamCount_ is shared by all seven streams and counts those currently reading.
    c.streamCount_.fetch_add(1);
    R req;
    // Read blocks until the next request arrives and returns false once the stream has ended or
    // failed. Clear empties the message so it can be reused for the next read.
    while (call->rw->Read(&req)) {
      // onRequest runs on the receiving task, so it must copy whatever the handler needs out of
      // req before req is cleared.
      onRequest(req, call);
      req.Clear();
    }
    c.streamCount_.fetch_sub(1);
    grpc::Status st = call->End();
    conn->Untrack(&call->ctx);
    // An OK status means the manager closed the stream normally; it is still returned as Eof so
    // that task logs it and reopens the stream.
    if (st.ok()) return base::Fail(base::Eof());  // the manager ended the stream
    return base::Fail(StatusError(st));
  }

  using ServeFn = base::Result<void> (*)(Client&, const base::Context&, const ConnPtr&);

  // Keeps one stream open while the connection's context lives.
  static void task(Client& c, const base::Context& linkCtx, const ConnPtr& conn, const StreamInfo& info,
                   ServeFn serveFn) {
    // The loop reopens the stream after every ending, sleeping WaitTime between attempts; the
    // link's end is checked only before each attempt.
    while (true) {
      if (linkCtx.Done()) {
        logger::WithContext(linkCtx).Infof("{}: 通过上下文关闭stream检查", info.prefix);
        return;
      }
      // The stream is not cancelled with the link: it ends when its connection does.
      base::Context sctx = linkCtx.WithoutCancel();
      // The group and module fields are rebuilt on each round, so a group id set while the last
      // stream was open applies to the next one.
      if (auto g = GetGroupID(); !g.empty()) sctx = logger::NewGroupContext(sctx, std::move(g));
      sctx = logger::NewModuleContext(sctx, info.module);
      logger::WithContext(sctx).Infof("{}: 启动stream", info.prefix);
      // Any ending is logged as an error, including a normal close by the manager.
      if (auto r = serveFn(c, sctx, conn); !r) {
        logger::WithContext(logger::NewErrorContext(sctx, r.error())).Errorf("{}: stream创建错误", info.prefix);
      }
      linkCtx.SleepFor(Cfg().DriverGrpc.WaitTime);
    }
  }

  static base::Result<void> SchemaStream(Client& c, const base::Context& sctx, const ConnPtr& conn) {
    using W = SchemaResult;
    using R = SchemaRequest;
    // Schema requests add no log fields; the driver's schema becomes the answer's value.
    return serve<W, R>(c, sctx, conn, kSchema, &Stub::SchemaStream, [&c](R& req, const Call<W, R>& call) {
      handle<W, R>(c, kSchema, call, req.request(), nullptr,
                   [&c](const base::Context& ctx) -> base::Result<base::Value> {
                     logger::WithContext(ctx).Debugf("schema: 接收到查询请求");
                     auto s = c.driver_.Schema(ctx, c.app_);
                     if (!s) return std::unexpected(s.error());
                     return base::Value(std::move(*s));
                   });
    });
  }

  static base::Result<void> StartStream(Client& c, const base::Context& sctx, const ConnPtr& conn) {
    using W = StartResult;
    using R = StartRequest;
    // sctx is captured by reference; that is valid because onRequest only runs while serve is
    // running.
    return serve<W, R>(c, sctx, conn, kStart, &Stub::StartStream, [&c, &sctx](R& req, const Call<W, R>& call) {
      // In the receiving task, so that level, group and lookups follow the order of the requests.
      const auto received = std::chrono::steady_clock::now();
      auto mctx = logger::NewModuleContext(sctx, kStart.module);
      logger::WithContext(mctx).Debugf("start: 接收到开始请求");
      // A config that cannot be decoded is answered and counted as a failure right here, without
      // calling the driver.
      auto inst = entity::DecodeInstance(req.config());
      if (!inst) {
        W msg;
        setAnswer(msg, req.request(), StreamAnswer(std::unexpected(inst.error())));
        if (auto s = call->Send(msg); !s) {
          logger::WithContext(logger::NewErrorContext(mctx, s.error()))
              .Errorln("start: 解析配置的错误返回到驱动管理错误");
        }
        countRequest(c.figures_, kStart, false, received);
        return;
      }
      // Debug set to true gives log level 5 and false gives 4; when Debug is absent, the level is
      // unchanged.
      if (inst->Debug) logger::SetLevel(*inst->Debug ? 5 : 4);
      // The tables and the group id are updated on the receiving task before Start is queued, so
      // requests read after this one already see them.
      c.tables_->Replace(*inst);
      if (!inst->GroupID.empty()) SetGroupID(inst->GroupID);
      handle<W, R>(c, kStart, call, req.request(), nullptr,
                   [&c, config = std::string(req.config())](const base::Context& ctx) -> base::Result<base::Value> {
                     auto r = c.driver_.Start(ctx, c.app_, config);
                     if (!r) return std::unexpected(r.error());
                     // A successful start answers with a null value.
                     return base::Value();
                   });
    });
  }

  // Run and write-tag requests share their messages and differ in the driver call.
  static base::Result<void> commandStream(Client& c, const base::Context& sctx, const ConnPtr& conn,
                                          const StreamInfo& info, OpenFn<RunResult, RunRequest> open, bool writeTag) {
    using W = RunResult;
    using R = RunRequest;
    return serve<W, R>(c, sctx, conn, info, open, [&c, &info, writeTag](R& req, const Call<W, R>& call) {
      // The command is copied out of req before the request message is cleared.
      entity::Command cmd{req.tableid(), req.id(), req.serialno(), req.command()};
      // The table and id are captured as copies so the log fields outlive the request message.
      auto fields = [&info, table = cmd.Table, id = cmd.Id](const base::Context& ctx) {
        return logger::NewTDMContext(ctx, table, id, info.module);
      };
      handle<W, R>(c, info, call, req.request(), fields,
                   [&c, &info, writeTag, cmd = std::move(cmd)](const base::Context& ctx) {
                     logger::WithContext(ctx).Debugf("{}: 设备表={},设备={},指令={}", info.prefix, cmd.Table, cmd.Id,
                                                     cmd.Command);
                     // writeTag is the only difference between the run and write-tag streams.
                     return writeTag ? c.driver_.WriteTag(ctx, c.app_, cmd) : c.driver_.Run(ctx, c.app_, cmd);
                   });
    });
  }

  static base::Result<void> RunStream(Client& c, const base::Context& sctx, const ConnPtr& conn) {
    return commandStream(c, sctx, conn, kRun, &Stub::RunStream, false);
  }

  static base::Result<void> WriteTagStream(Client& c, const base::Context& sctx, const ConnPtr& conn) {
    return commandStream(c, sctx, conn, kWriteTag, &Stub::WriteTagStream, true);
  }

  static base::Result<void> BatchRunStream(Client& c, const base::Context& sctx, const ConnPtr& conn) {
    using W = BatchRunResult;
    using R = BatchRunRequest;
    return serve<W, R>(c, sctx, conn, kBatchRun, &Stub::BatchRunStream, [&c](R& req, const Call<W, R>& call) {
      // The id list is copied into the command's vector, and joinIds builds the log text while req
      // is still valid.
      entity::BatchCommand cmd{req.tableid(), {req.id().begin(), req.id().end()}, req.serialno(), req.command()};
      auto fields = [table = cmd.Table](const base::Context& ctx) { return logger::NewTableContext(ctx, table); };
      handle<W, R>(c, kBatchRun, call, req.request(), fields,
                   [&c, ids = joinIds(req.id()), cmd = std::move(cmd)](const base::Context& ctx) {
                     logger::WithContext(ctx).Debugf("批量执行指令: 设备表={},设备={},指令={}", cmd.Table, ids,
                                                     cmd.Command);
                     return c.driver_.BatchRun(ctx, c.app_, cmd);
                   });
    });
  }

  static base::Result<void> DebugStream(Client& c, const base::Context& sctx, const ConnPtr& conn) {
    using W = Debug;
    using R = Debug;
    return serve<W, R>(c, sctx, conn, kDebug, &Stub::DebugStream, [&c](R& req, const Call<W, R>& call) {
      handle<W, R>(c, kDebug, call, req.request(), nullptr,
                   [&c, data = std::string(req.data())](const base::Context& ctx) {
                     logger::WithContext(ctx).Debugf("调试: 请求数据={}", data);
                     return c.driver_.Debug(ctx, c.app_, data);
                   });
    });
  }

  static base::Result<void> HttpProxyStream(Client& c, const base::Context& sctx, const ConnPtr& conn) {
    using W = HttpProxyResult;
    using R = HttpProxyRequest;
    return serve<W, R>(c, sctx, conn, kHttpProxy, &Stub::HttpProxyStream, [&c](R& req, const Call<W, R>& call) {
      handle<W, R>(c, kHttpProxy, call, req.request(), nullptr,
                   [&c, type = std::string(req.type()), headers = std::string(req.headers()),
                    data = std::string(req.data())](const base::Context& ctx) -> base::Result<base::Value> {
                     logger::WithContext(ctx).Debugf("httpProxy: type={},header={},请求数据={}", type, headers, data);
                     // Headers are decoded inside the handler, so bad header text becomes a 400
                     // answer for that request only.
                     auto h = DecodeHttpHeaders(headers);
                     if (!h) return std::unexpected(h.error());
                     return c.driver_.HttpProxy(ctx, c.app_, type, *h, data);
                   });
    });
  }
};

// Starts one long-running task per stream in tasks. Each task holds its own copy of ctx and of the
// connection pointer and runs until ctx is done.
void Client::startSteam(const base::Context& ctx, const std::shared_ptr<Conn>& conn, TaskGroup& tasks) {
  const std::pair<const StreamInfo*, Streams::ServeFn> all[] = {
      {&kSchema, &Streams::SchemaStream},
      {&kStart, &Streams::StartStream},
      {&kRun, &Streams::RunStream},
      {&kWriteTag, &Streams::WriteTagStream},
      {&kBatchRun, &Streams::BatchRunStream},
      {&kDebug, &Streams::DebugStream},
      {&kHttpProxy, &Streams::HttpProxyStream},
  };
  for (const auto& [info, fn] : all) {
    // info and fn are copied, because the array lives only for the length of this call.
    tasks.Go([this, ctx, conn, info = info, fn = fn] { Streams::task(*this, ctx, conn, *info, fn); });
  }
}

}  // namespace driver
