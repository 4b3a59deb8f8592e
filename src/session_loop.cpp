/*
 * Carries out a session's waits on an event loop. A read or write is tried at once; if the stream
 * would block, the operation and its coroutine are remembered, and each readiness callback tries
 * again until it finishes and the coroutine is resumed. Pauses become loop timers, and blocking
 * work goes to a pool of detached threads that post the resumption back to the loop. One stored
 * handle serves reads, writes and pauses, so only one of them may wait at a time. A mutex guards
 * the pool's queue and counts; the rest has no lock and depends on staying on the loop's thread.
 */
#include "session_loop.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <deque>
#include <system_error>
#include <mutex>
#include <thread>
#include <utility>

#include "iris/backoffice.h"
#include "platform/platform.h"

namespace tavrin {

SocketStream::SocketStream(int fd) : fd_(fd) {
  const int flags = ::fcntl(fd_, F_GETFL);
  if (flags >= 0) (void)::fcntl(fd_, F_SETFL, flags | O_NONBLOCK);
}

SocketStream::~SocketStream() { close(); }

NonBlockingStream::Outcome SocketStream::read(char* buffer, std::size_t size) {
  for (;;) {
    const ssize_t n = ::recv(fd_, buffer, size, 0);
    if (n > 0) return {Step::Done, static_cast<std::size_t>(n), {}};
    if (n == 0) return {Step::End, 0, {}};
    const int code = errno;
    if (code == EINTR) continue;
    if (code == EAGAIN || code == EWOULDBLOCK) return {Step::WantRead, 0, {}};
    return {Step::Failed, 0, "read: " + platform::systemErrorText(code)};
  }
}

NonBlockingStream::Outcome SocketStream::write(const char* data, std::size_t size) {
  for (;;) {
    // A closed peer is an error to report, not a signal to die of.
    const ssize_t n = ::send(fd_, data, size, MSG_NOSIGNAL);
    if (n >= 0) return {Step::Done, static_cast<std::size_t>(n), {}};
    const int code = errno;
    if (code == EINTR) continue;
    if (code == EAGAIN || code == EWOULDBLOCK) return {Step::WantWrite, 0, {}};
    return {Step::Failed, 0, "write: " + platform::systemErrorText(code)};
  }
}

void SocketStream::close() {
  if (fd_ >= 0) ::close(fd_);
  // With -1 stored, a second call, such as the destructor's after an explicit close, does nothing
  // instead of closing a descriptor number reused in the meantime.
  fd_ = -1;
}

struct Workers::State {
  std::mutex lock;
  std::condition_variable wake;  // work queued, or the pool closing
  std::condition_variable ended;
  struct Job {
    platform::EventLoop* loop;
    std::function<void()> work;
    std::coroutine_handle<> waiter;
  };
  std::deque<Job> jobs;
  std::size_t threads = 0;
  // Workers waiting for a job; run() compares this with the queue's length to decide whether to
  // start a thread.
  std::size_t idle = 0;
  bool closing = false;
};

namespace {

// How long a worker waits for more work before it ends.
constexpr auto kWorkerIdle = std::chrono::seconds(10);

void work(std::shared_ptr<Workers::State> state) {
  std::unique_lock<std::mutex> lock(state->lock);
  for (;;) {
    if (state->jobs.empty()) {
      ++state->idle;
      const bool more = state->wake.wait_for(
          lock, kWorkerIdle, [&] { return !state->jobs.empty() || state->closing; });
      --state->idle;
      // On closing, a worker leaves only once the queue is empty, so jobs already queued still
      // run.
      if (!more || state->jobs.empty()) break;
    }
    Workers::State::Job job = std::move(state->jobs.front());
    state->jobs.pop_front();
    lock.unlock();
    job.work();
    job.loop->post([waiter = job.waiter] { waiter.resume(); });
    lock.lock();
  }
  --state->threads;
  lock.unlock();
  // This thread's back-office client goes with it.
  backoffice::releaseThreadHandle();
  std::lock_guard<std::mutex> guard(state->lock);
  state->ended.notify_all();
}

}  // namespace

Workers::Workers() : state_(std::make_shared<State>()) {}

Workers::~Workers() {
  std::unique_lock<std::mutex> lock(state_->lock);
  state_->closing = true;
  state_->wake.notify_all();
  state_->ended.wait(lock, [&] { return state_->threads == 0; });
}

void Workers::run(platform::EventLoop& loop, std::function<void()> work,
                  std::coroutine_handle<> waiter) {
  std::unique_lock<std::mutex> lock(state_->lock);
  state_->jobs.push_back(State::Job{&loop, std::move(work), waiter});
  // The new job is already counted here. A woken worker stays in `idle` until it gets the lock, so
  // one idle worker with two queued jobs (1 >= 2 fails) means another thread is needed.
  if (state_->idle >= state_->jobs.size()) {
    state_->wake.notify_one();
    return;
  }
  try {
    std::thread(tavrin::work, state_).detach();
    // The lock is still held, so the new thread cannot count itself out before it has been counted
    // in.
    ++state_->threads;
    return;
  } catch (const std::system_error&) {
    // No thread to be had: a thread of the pool takes it when one is free.
    if (state_->threads > 0) return;
  }
  // With none, it runs here, holding up the loop but not lost.
  State::Job job = std::move(state_->jobs.back());
  state_->jobs.pop_back();
  lock.unlock();
  job.work();
  // Posted rather than resumed here, because the coroutine is still in the middle of suspending
  // when this is called.
  loop.post([waiter] { waiter.resume(); });
}

LoopIo::LoopIo(platform::EventLoop& loop, NonBlockingStream& stream, Workers* workers)
    : loop_(loop), stream_(stream), workers_(workers) {
  watching_ = loop_.watch(stream_.descriptor(), this);
}

LoopIo::~LoopIo() {
  if (pause_) loop_.cancel(*pause_);
  if (watching_) loop_.forget(stream_.descriptor());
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
  // Must precede the stream's close, after which descriptor() may no longer give the watched
  // number.
  if (watching_) loop_.forget(stream_.descriptor());
  watching_ = false;
  stream_.close();
}

// A waiting write or blocking job is left to finish; `stopped_` then makes the next read or pause
// end at once.
void LoopIo::stop() {
  stopped_ = true;
  if (pause_) {
    loop_.cancel(*pause_);
    pause_.reset();
    finish();
  } else if (read_ != nullptr && waiter_) {
    read_->result = ReadResult{0, true, {}};
    finish();
  }
}

bool LoopIo::attemptRead() {
  if (stopped_ || closed_) {
    read_->result = closed_ ? ReadResult{0, false, "connection closed"} : ReadResult{0, true, {}};
    return true;
  }
  const NonBlockingStream::Outcome got = stream_.read(read_->buffer, read_->size);
  switch (got.step) {
    case NonBlockingStream::Step::Done:
      read_->result = ReadResult{got.size, true, {}};
      return true;
    case NonBlockingStream::Step::End:
      read_->result = ReadResult{0, true, {}};
      return true;
    case NonBlockingStream::Step::Failed:
      read_->result = ReadResult{0, false, got.error};
      return true;
    case NonBlockingStream::Step::WantRead:
    case NonBlockingStream::Step::WantWrite:
      break;
  }
  return false;
}

bool LoopIo::attemptWrite() {
  if (closed_) {
    write_->result = Error{"connection closed"};
    return true;
  }
  // Progress is kept across waits: if 60 of 100 bytes were taken, the next readiness offers the
  // remaining 40. Empty data succeeds without touching the stream.
  while (writtenSoFar_ < write_->data.size()) {
    const NonBlockingStream::Outcome put = stream_.write(
        write_->data.data() + writtenSoFar_, write_->data.size() - writtenSoFar_);
    switch (put.step) {
      case NonBlockingStream::Step::Done:
        writtenSoFar_ += put.size;
        continue;
      case NonBlockingStream::Step::Failed:
        write_->result = Error{put.error};
        return true;
      case NonBlockingStream::Step::End:
        write_->result = Error{"connection closed"};
        return true;
      case NonBlockingStream::Step::WantRead:
      case NonBlockingStream::Step::WantWrite:
        return false;
    }
  }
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
