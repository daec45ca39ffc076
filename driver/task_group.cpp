/*
 * Runs each task on its own jthread with a shared done flag, so threads that have finished can be
 * reaped.
 */
#include "driver/task_group.h"

namespace driver {

void TaskGroup::Go(std::function<void()> fn) {
  std::list<Task> finished;
  {
    base::MutexLock l(mu_);
    for (auto it = tasks_.begin(); it != tasks_.end();) {
      auto next = std::next(it);
      // next is taken first because splice moves this node into finished.
      if (it->done->load()) finished.splice(finished.end(), tasks_, it);
      it = next;
    }
    auto done = std::make_shared<std::atomic<bool>>(false);
    tasks_.push_back(Task{done, std::jthread([done, fn = std::move(fn)] {
                            fn();
                            done->store(true);
                          })});
  }
  // `finished` joins its threads here, outside the lock.
}

void TaskGroup::Wait() {
  std::list<Task> all;
  {
    base::MutexLock l(mu_);
    // Swapping under the lock leaves tasks started during the joins for a later Wait.
    all.swap(tasks_);
  }
  for (auto& t : all) {
    if (t.thread.joinable()) t.thread.join();
  }
}

size_t TaskGroup::Running() const {
  base::MutexLock l(mu_);
  size_t n = 0;
  for (const auto& t : tasks_) n += t.done->load() ? 0 : 1;
  return n;
}

}  // namespace driver
