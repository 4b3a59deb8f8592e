#include "session_loop.h"

#include <utility>

#include "platform/platform.h"

namespace tavrin {

using Step = platform::IoResult::Step;

LoopIo::LoopIo(platform::EventLoop& loop, platform::Stream& stream, platform::Workers* workers)
    : loop_(loop), stream_(stream), workers_(workers) {
  watching_ = loop_.watch(static_cast<int>(stream_.socket()), this);
}

LoopIo::~LoopIo() {
  if (pause_) loop_.cancel(*pause_);
  if (watching_) loop_.forget(static_cast<int>(stream_.socket()));
}

bool LoopIo::startRead(Read& read, std::coroutine_handle<> waiter) {
  read_ = &read;
  // The attempt must come first: ready() ignores readiness reported while no coroutine waits, so
  // bytes may already be there.
  if (attemptRead()) {
    read_ = nullptr;
    return true;
  }
  // Only now is nothing left to read: show what was printed first.
  if (read.trace != nullptr) read.trace->flush();
  waiter_ = waiter;
  return false;
}

bool LoopIo::startWrite(Write& write, std::coroutine_handle<> waiter) {
  write_ = &write;
  writtenSoFar_ = 0;
  if (attemptWrite()) {
    write_ = nullptr;
    return true;
  }
  waiter_ = waiter;
  return false;
}

bool LoopIo::startPause(Pause& pause, std::coroutine_handle<> waiter) {
  if (stopped_) return true;
  pause_ = loop_.at(std::chrono::steady_clock::now() + pause.duration, this);
  waiter_ = waiter;
  return false;
}

bool LoopIo::startBlocking(Blocking& blocking, std::coroutine_handle<> waiter) {
  if (workers_ == nullptr) return SessionIo::startBlocking(blocking, waiter);
  // `waiter_` stays empty, so neither readiness nor stop() can resume the coroutine while a worker
  // has its job.
  workers_->run(loop_, std::move(blocking.work), waiter);
  return false;
}

void LoopIo::close() {
  if (closed_) return;
  closed_ = true;
  if (watching_) loop_.forget(static_cast<int>(stream_.socket()));
  watching_ = false;
  stream_.close();
}

void LoopIo::stop() {
  stopped_ = true;
  if (pause_) {
    loop_.cancel(*pause_);
    pause_.reset();
    finish();
  } else if (read_ != nullptr && waiter_) {
    read_->result = platform::IoResult::end();
    finish();
  }
}

bool LoopIo::attemptRead() {
  // A stopped session reads the end of the stream; a closed stream says
  // so itself.
  if (stopped_ && !closed_) {
    read_->result = platform::IoResult::end();
    return true;
  }
  read_->result = stream_.read(read_->buffer, read_->size);
  return !read_->result.mustWait();
}

bool LoopIo::attemptWrite() {
  while (writtenSoFar_ < write_->data.size()) {
    platform::IoResult put = stream_.write(write_->data.data() + writtenSoFar_,
                                           write_->data.size() - writtenSoFar_);
    if (put.step == Step::Done) {
      writtenSoFar_ += put.size;
      continue;
    }
    if (put.mustWait()) return false;
    write_->result = Error{std::move(put.error)};
    return true;
  }
  // Right after the call that handed the last byte to the kernel.
  write_->written = platform::systemClockNow();
  write_->result = Status{};
  return true;
}

void LoopIo::ready() {
  if (!waiter_) return;
  if (read_ != nullptr) {
    if (attemptRead()) finish();
  } else if (write_ != nullptr) {
    if (attemptWrite()) finish();
  }
}

void LoopIo::due() {
  // The timer has fired, so its id is dropped before finish(), which may run the destructor that
  // cancels a pending one.
  pause_.reset();
  finish();
}

// The handle is cleared before resuming, since the coroutine may start its next wait, and store a
// new handle, before resume() returns.
void LoopIo::finish() {
  read_ = nullptr;
  write_ = nullptr;
  // Resuming may end the session and destroy this driver: nothing after.
  std::exchange(waiter_, {}).resume();
}

}  // namespace tavrin
