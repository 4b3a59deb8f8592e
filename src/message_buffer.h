// Where a session's incoming bytes wait until they are taken as message
// texts. Every session on a thread reads into that thread's one read
// buffer, and takes what it needs from it before it next waits: the
// messages whole in it are taken there, uncopied, and the session keeps
// only what is left of a read (a message begun, the messages after the one
// being handled). A session waiting for bytes with nothing begun keeps no
// buffer at all. Free of I/O: the reads are its driver's.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "framing.h"

namespace tavrin {

// The size of a thread's read buffer, and so of the largest read.
inline constexpr std::size_t kReadBufferSize = 4096;

// The calling thread's read buffer, kReadBufferSize bytes, made at its
// first use and freed as the thread ends (a thread-exit hook). Its bytes
// are the reading session's only until that session next waits.
char* threadReadBuffer();

class MessageBuffer {
 public:
  enum class Taken { Message, More, TooLong };

  // Where the next read puts its bytes, at most kReadBufferSize: the
  // thread's read buffer.
  char* readSpace() const { return threadReadBuffer(); }
  // The read into readSpace() got `size` bytes. Call it as the read
  // finishes, and take them before the session waits on anything else.
  void received(std::size_t size) { fresh_ = size; }

  // Message: sets `message` to the next message text; it stays valid until
  // the next call, or until the session waits when it lies in the thread's
  // read buffer. More: no whole message is left; whatever was received of
  // one is kept. TooLong: the message text passes kMaxMessageText; the
  // buffer is then of no more use.
  Taken take(std::string_view& message);

  // Bytes kept for later takes (for tests and figures).
  std::size_t kept() const { return kept_.size() - begin_; }

 private:
  // Frees kept_ once everything in it was taken.
  void releaseTaken();

  FrameScanner scanner_;
  // kept_[begin_, scanned_) is the start of the next message, scanned;
  // kept_[scanned_, end) not scanned yet. Before begin_: taken.
  std::string kept_;
  std::size_t begin_ = 0;
  std::size_t scanned_ = 0;
  // The bytes of the last read still in the thread's buffer.
  std::size_t fresh_ = 0;
};

}  // namespace tavrin
