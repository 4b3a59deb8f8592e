// The event-loop driver of a session (Linux): the session's reads and
// writes go to the platform's stream (platform/stream.h) and wait for its
// readiness on the loop, its pauses are the loop's timers and its blocking
// work goes to the loop's workers, so one thread runs many sessions and a
// waiting session costs no thread. Everything here runs on the loop's
// thread.
#pragma once

#include <chrono>
#include <coroutine>
#include <cstddef>
#include <optional>

#include "platform/event_loop.h"
#include "platform/stream.h"
#include "platform/workers.h"
#include "session.h"

namespace tavrin {

class LoopIo final : public SessionIo,
                     private platform::EventLoop::Watcher,
                     private platform::EventLoop::Alarm {
 public:
  // Watches `stream` on `loop` until destroyed; both must outlive it, and
  // `workers`, which run the session's blocking work (without them it runs
  // on the loop's thread).
  LoopIo(platform::EventLoop& loop, platform::Stream& stream,
         platform::Workers* workers = nullptr);
  ~LoopIo();
  LoopIo(const LoopIo&) = delete;
  LoopIo& operator=(const LoopIo&) = delete;

  bool startRead(Read& read, std::coroutine_handle<> waiter) override;
  bool startWrite(Write& write, std::coroutine_handle<> waiter) override;
  bool startPause(Pause& pause, std::coroutine_handle<> waiter) override;
  bool startBlocking(Blocking& blocking, std::coroutine_handle<> waiter) override;
  void close() override;
  bool stopped() override { return stopped_; }
  std::chrono::steady_clock::time_point now() override { return std::chrono::steady_clock::now(); }
  std::time_t calendarTime() override { return std::time(nullptr); }

  // Ends the session's waits: a pause ends now, a read sees the end of the
  // stream. Call on the loop's thread.
  void stop();

 private:
  void ready() override;
  void due() override;
  // Tries the waiting read or write; true when it has finished.
  bool attemptRead();
  bool attemptWrite();
  void finish();

  platform::EventLoop& loop_;
  platform::Stream& stream_;
  platform::Workers* workers_;
  bool watching_ = false;
  bool stopped_ = false;
  bool closed_ = false;
  Read* read_ = nullptr;
  Write* write_ = nullptr;
  std::size_t writtenSoFar_ = 0;
  std::optional<platform::EventLoop::TimerId> pause_;
  std::coroutine_handle<> waiter_;
};

}  // namespace tavrin
