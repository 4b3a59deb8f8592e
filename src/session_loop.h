// The event-loop driver of a session (Linux): the session's reads and
// writes go to a non-blocking stream and wait for readiness on the loop,
// its pauses are the loop's timers, so one thread runs many sessions and a
// waiting session costs no thread. Everything here runs on the loop's
// thread.
#pragma once

#include <chrono>
#include <coroutine>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "platform/event_loop.h"
#include "session.h"

namespace tavrin {

// A connection that never blocks: each call does what it can now.
class NonBlockingStream {
 public:
  enum class Step { Done, WantRead, WantWrite, End, Failed };
  struct Outcome {
    Step step;
    std::size_t size = 0;  // bytes read or written, with Done
    std::string error;     // with Failed
  };

  virtual ~NonBlockingStream() = default;
  virtual int descriptor() const = 0;
  virtual Outcome read(char* buffer, std::size_t size) = 0;
  virtual Outcome write(const char* data, std::size_t size) = 0;
  // Closes the connection (TLS: with its closing message, as far as the
  // socket takes it without waiting).
  virtual void close() = 0;
};

// A plain TCP (or any stream socket) descriptor, owned and closed.
class SocketStream final : public NonBlockingStream {
 public:
  // Takes `fd` and makes it non-blocking.
  explicit SocketStream(int fd);
  ~SocketStream() override;
  int descriptor() const override { return fd_; }
  Outcome read(char* buffer, std::size_t size) override;
  Outcome write(const char* data, std::size_t size) override;
  void close() override;

 private:
  int fd_;
};

// Threads for work that may block (a host name's lookup, a back-office
// call), so that no loop waits on it. Threads are started as work needs
// them, each ends after a while without work; destroying the pool waits
// for them to end, and so for their work to finish.
class Workers {
 public:
  Workers();
  ~Workers();
  Workers(const Workers&) = delete;
  Workers& operator=(const Workers&) = delete;

  // Runs `work` on a worker thread, then resumes `waiter` on `loop`'s
  // thread.
  void run(platform::EventLoop& loop, std::function<void()> work, std::coroutine_handle<> waiter);

  // What the pool's threads share with it; they outlive it by a moment.
  struct State;

 private:
  std::shared_ptr<State> state_;
};

class LoopIo final : public SessionIo,
                     private platform::EventLoop::Watcher,
                     private platform::EventLoop::Alarm {
 public:
  // Watches `stream` on `loop` until destroyed; both must outlive it, and
  // `workers`, which run the session's blocking work (without them it runs
  // on the loop's thread).
  LoopIo(platform::EventLoop& loop, NonBlockingStream& stream, Workers* workers = nullptr);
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
  NonBlockingStream& stream_;
  Workers* workers_;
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
