#include "message_buffer.h"

#include "platform/thread_exit.h"

namespace tavrin {
namespace {

// A plain pointer, freed by the thread itself as it ends (a thread-exit
// hook): MinGW frees emulated thread-local storage before it runs
// thread_local destructors. Made at first use, so that threads that run no
// session (and the small stacks of a thread per terminal) pay nothing.
thread_local char* tReadBuffer = nullptr;

void releaseThreadReadBuffer() {
  delete[] tReadBuffer;
  tReadBuffer = nullptr;
}

}  // namespace

char* threadReadBuffer() {
  if (tReadBuffer == nullptr) {
    static const bool registered =
        (platform::atThreadExit(&releaseThreadReadBuffer), true);
    (void)registered;
    tReadBuffer = new char[kReadBufferSize];
  }
  return tReadBuffer;
}

void MessageBuffer::releaseTaken() {
  if (begin_ != kept_.size()) return;
  // Swapped out, not cleared: a cleared string keeps its allocation.
  std::string().swap(kept_);
  begin_ = scanned_ = 0;
}

MessageBuffer::Taken MessageBuffer::take(std::string_view& message) {
  releaseTaken();
  // First what the session kept: the messages after an earlier one of the
  // same read, or the start of one.
  if (scanned_ < kept_.size()) {
    const std::size_t n = scanner_.scan(std::string_view(kept_).substr(scanned_));
    if (n != std::string_view::npos) {
      const std::size_t end = scanned_ + n;
      if (end - begin_ > kMaxMessageText) return Taken::TooLong;
      message = std::string_view(kept_).substr(begin_, end - begin_);
      begin_ = scanned_ = end;
      return Taken::Message;
    }
    scanned_ = kept_.size();
    if (scanned_ - begin_ > kMaxMessageText) return Taken::TooLong;
  }

  // Then the last read's bytes, all taken now: the thread's buffer is
  // another session's once this one waits.
  const std::string_view bytes(threadReadBuffer(), fresh_);
  fresh_ = 0;
  const std::size_t begun = kept_.size() - begin_;
  const std::size_t n = scanner_.scan(bytes);
  const std::size_t length = n == std::string_view::npos ? bytes.size() : n;
  // Nothing kept holds more than the bound, so the sum cannot overflow.
  if (begun + length > kMaxMessageText) return Taken::TooLong;
  if (n != std::string_view::npos && begun == 0) {
    // The usual case: the message lies whole in the read, taken uncopied;
    // only what follows it is kept (releaseTaken left kept_ empty).
    message = bytes.substr(0, n);
    kept_.assign(bytes.substr(n));
    return Taken::Message;
  }
  // The message (or what came of it) is appended to its start; drop what
  // was taken before it first, so that kept_ holds no more than needed.
  kept_.erase(0, begin_);
  begin_ = 0;
  kept_.append(bytes);
  if (n == std::string_view::npos) {
    scanned_ = kept_.size();
    return Taken::More;
  }
  message = std::string_view(kept_).substr(0, begun + n);
  begin_ = scanned_ = begun + n;
  return Taken::Message;
}

}  // namespace tavrin
