/*
 * Runs posted tasks on a fixed set of threads that pull from a bounded FIFO kept in the shared
 * State. Post blocks on `room` while `limit` tasks wait, then signals `ready`. Each thread pops a
 * task under the lock, signals `room` and runs the task unlocked. Stop sets `stopping`, discards
 * queued tasks, wakes both sides and joins.
 */
#include "conn/mq/worker.h"

#include <condition_variable>
#include <deque>
#include <mutex>

namespace mq {

struct Worker::State {
  std::mutex mu;
  std::condition_variable ready;  // a task, or stop, for the threads
  std::condition_variable room;   // space for Post
  std::deque<std::function<void()>> tasks;
  size_t limit = 1;
  bool stopping = false;
};

Worker::Worker(size_t threads, size_t limit) : state_(std::make_shared<State>()) {
  // A limit of 0 would make Post block forever, so it is raised to 1.
  state_->limit = limit == 0 ? 1 : limit;
  threads_.reserve(threads);
  // Each thread holds its own copy of the State pointer.
  for (size_t i = 0; i < threads; ++i) threads_.emplace_back([s = state_] { Run(s); });
}

bool Worker::Post(std::function<void()> task) {
  State& s = *state_;
  std::unique_lock lk(s.mu);
  s.room.wait(lk, [&] { return s.stopping || s.tasks.size() < s.limit; });
  if (s.stopping) return false;
  s.tasks.push_back(std::move(task));
  lk.unlock();
  // Notifying after unlocking spares the woken thread from blocking on mu.
  s.ready.notify_one();
  return true;
}

void Worker::Stop() {
  std::deque<std::function<void()>> dropped;
  {
    std::scoped_lock lk(state_->mu);
    state_->stopping = true;
    dropped.swap(state_->tasks);
  }
  state_->ready.notify_all();
  state_->room.notify_all();
  dropped.clear();  // outside the lock: a task's captures may be heavy to destroy
  for (auto& t : threads_) {
    // A thread cannot join itself, so it is detached instead.
    if (t.get_id() == std::this_thread::get_id()) {
      t.detach();
    } else if (t.joinable()) {
      t.join();
    }
  }
  threads_.clear();
}

void Worker::Run(const std::shared_ptr<State>& sp) {
  State& s = *sp;
  for (;;) {
    std::function<void()> task;
    {
      std::unique_lock lk(s.mu);
      s.ready.wait(lk, [&] { return s.stopping || !s.tasks.empty(); });
      if (s.stopping) return;
      task = std::move(s.tasks.front());
      s.tasks.pop_front();
    }
    // The pop freed a slot, so one blocked Post may proceed.
    s.room.notify_one();
    task();
  }
}

}  // namespace mq
