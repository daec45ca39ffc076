// A few threads running posted tasks, so that nothing of ours runs on a broker
// client's own threads: a task there that waits for the client (a subscribe
// from a connect callback, a publish from a message handler) would wait for
// itself.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

namespace mq {

class Worker {
 public:
  // `threads` threads; Post blocks while `limit` tasks wait.
  Worker(size_t threads, size_t limit);
  ~Worker() { Stop(); }
  Worker(const Worker&) = delete;
  Worker& operator=(const Worker&) = delete;

  // False once stopped (the task is dropped).
  bool Post(std::function<void()> task);
  // Drops the tasks not yet started, waits for the running ones and joins the
  // threads. Idempotent. When called from one of the worker's own tasks (the
  // last owner of the connector let go inside a handler), that thread is left
  // to finish by itself.
  void Stop();

 private:
  struct State;
  static void Run(const std::shared_ptr<State>& s);

  std::shared_ptr<State> state_;  // shared with the threads, so a detached one never dangles
  std::vector<std::thread> threads_;
};

}  // namespace mq
