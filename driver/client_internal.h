// gRPC-side pieces of the link shared by client.cpp, streams.cpp and unary.cpp.
// Only those files include it: the gRPC headers stay out of everyone else's way.
#pragma once

#include <memory>
#include <mutex>
#include <set>

#include <grpcpp/grpcpp.h>

#include "base/context.h"
#include "base/error.h"
#include "base/thread_annotations.h"
#include "driver/client.h"
#include "driver/driver.grpc.pb.h"

namespace driver {

struct Client::Conn {
  std::shared_ptr<grpc::Channel> channel;
  std::unique_ptr<DriverService::Stub> stub;

  // Registers an open stream so that Close can end it; false once closed.
  bool Track(grpc::ClientContext* call);
  void Untrack(grpc::ClientContext* call);
  // Marks the connection closed and cancels every open stream on it: a channel
  // of this library stays usable while anyone holds it, so closing means ending
  // what runs on it and refusing new work.
  void Close();
  bool Closed() const;

 private:
  mutable base::Mutex mu_;
  bool closed_ GUARDED_BY(mu_) = false;
  std::set<grpc::ClientContext*> calls_ GUARDED_BY(mu_);
};

// "rpc error: code = Unavailable desc = ...", the familiar form of a failed call.
base::Error StatusError(const grpc::Status& s);

// Gives a call the context's deadline and cancels it when the context is
// cancelled, for as long as the binding lives. Declare it after the
// ClientContext so that it is undone first.
class CallBinding {
 public:
  CallBinding(const base::Context& ctx, grpc::ClientContext& call);
  ~CallBinding();
  CallBinding(const CallBinding&) = delete;
  CallBinding& operator=(const CallBinding&) = delete;

 private:
  struct State {
    base::Mutex mu;
    grpc::ClientContext* call GUARDED_BY(mu) = nullptr;
  };
  std::shared_ptr<State> state_;
  base::CancelRegistration reg_;
};

// driverGrpc.limit in bytes: the largest message sent or received.
int LimitBytes();

// The error of calls made on a closed connection, and before the first one.
base::Error ConnClosing();
base::Error NotConnected();

// One unary call on `conn` bounded by `ctx`.
template <typename Req, typename Res>
base::Result<void> Unary(const std::shared_ptr<Client::Conn>& conn, const base::Context& ctx,
                         grpc::Status (DriverService::Stub::*method)(grpc::ClientContext*, const Req&, Res*),
                         const Req& req, Res& res) {
  if (!conn) return base::Fail(NotConnected());
  if (conn->Closed()) return base::Fail(ConnClosing());
  if (auto e = ctx.Err()) return base::Fail(*e);
  grpc::ClientContext call;
  CallBinding bind(ctx, call);
  grpc::Status st = ((*conn->stub).*method)(&call, req, &res);
  if (!st.ok()) return base::Fail(StatusError(st));
  return {};
}

}  // namespace driver
