// Cutting the byte stream of a load tool's connection into messages, with
// the program's own frame scanner (framing.h), for loadgw and loadterm.
//
// A load tool must notice a peer that has gone wrong rather than carry on
// as the program does, so the stream is held to more than the scanner
// asks: only white space may stand between messages, and no message may
// grow past kMaxMessage bytes. Either fault breaks the stream for good.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "framing.h"

namespace bench {

class MessageStream {
 public:
  static constexpr std::size_t kMaxMessage = tavrin::kMaxMessageText;

  enum Next { kMessage, kMore, kBroken };

  // Takes the next message from the front of `bytes` (the bytes just read,
  // or what an earlier call left of them) and sets `message` to its text,
  // valid until the next call. kMore: every byte is taken and the message
  // goes on in the next read. kBroken: a byte other than white space
  // between messages, or a message too long.
  Next next(std::string_view& bytes, std::string_view& message);

 private:
  tavrin::FrameScanner scanner_;
  std::string pending_;     // the start of a message cut by the end of a read
  bool inMessage_ = false;  // its opening brace has been seen
};

}  // namespace bench
