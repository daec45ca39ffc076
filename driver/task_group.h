// Threads that each run one task to its end: request handlers and the stream
// tasks of one connection. Finished threads are joined as new ones start; Wait
// joins the rest.
#pragma once

#include <atomic>
#include <functional>
#include <list>
#include <memory>
#include <thread>

#include "base/thread_annotations.h"

namespace driver {

class TaskGroup {
 public:
  TaskGroup() = default;
  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;
  ~TaskGroup() { Wait(); }

  void Go(std::function<void()> fn);
  // Joins every task started so far. Tasks may still be started afterwards.
  void Wait();
  // Tasks not yet finished.
  size_t Running() const;

 private:
  struct Task {
    std::shared_ptr<std::atomic<bool>> done;
    std::jthread thread;
  };
  mutable base::Mutex mu_;
  std::list<Task> tasks_ GUARDED_BY(mu_);
};

}  // namespace driver
