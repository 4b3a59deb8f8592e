// Threads for work that may block (a host name's lookup, a back-office
// call), so that no event loop waits on it (Linux). Threads are started as
// work needs them, and each ends after a while without work, running the
// thread-exit hooks (platform/thread_exit.h) first; destroying the pool
// waits for them to end, and so for their work to finish.
#pragma once

#include <coroutine>
#include <functional>
#include <memory>

#include "platform/event_loop.h"

namespace tavrin::platform {

class Workers {
 public:
  Workers();
  ~Workers();
  Workers(const Workers&) = delete;
  Workers& operator=(const Workers&) = delete;

  // Runs `work` on a worker thread, then resumes `waiter` on `loop`'s
  // thread.
  void run(EventLoop& loop, std::function<void()> work, std::coroutine_handle<> waiter);

  // What the pool's threads share with it; they outlive it by a moment.
  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace tavrin::platform
