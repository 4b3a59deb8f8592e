#include "session_loop.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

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
  fd_ = -1;
}

LoopIo::LoopIo(platform::EventLoop& loop, NonBlockingStream& stream)
    : loop_(loop), stream_(stream) {
  watching_ = loop_.watch(stream_.descriptor(), this);
}

LoopIo::~LoopIo() {
  if (pause_) loop_.cancel(*pause_);
  if (watching_) loop_.forget(stream_.descriptor());
}

bool LoopIo::startRead(Read& read, std::coroutine_handle<> waiter) {
  read_ = &read;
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

void LoopIo::close() {
  if (closed_) return;
  closed_ = true;
  if (watching_) loop_.forget(stream_.descriptor());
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
  pause_.reset();
  finish();
}

void LoopIo::finish() {
  read_ = nullptr;
  write_ = nullptr;
  // Resuming may end the session and destroy this driver: nothing after.
  std::exchange(waiter_, {}).resume();
}

}  // namespace tavrin
