/*
 * Cuts one message per call off the front of the caller's view; a message whose end has not
 * arrived collects in pending_ across calls until the scanner finds it.
 */
#include "message_stream.h"

namespace bench {

MessageStream::Next MessageStream::next(std::string_view& bytes, std::string_view& message) {
  if (!inMessage_) {
    // What is kept between messages is the text of the one handed out last.
    pending_.clear();
    const std::size_t start = bytes.find_first_not_of(" \t\r\n");
    if (start == std::string_view::npos) {
      bytes = {};
      return kMore;
    }
    if (bytes[start] != '{') return kBroken;
    bytes.remove_prefix(start);
    inMessage_ = true;
  }
  const std::size_t n = scanner_.scan(bytes);
  if (n == std::string_view::npos) {
    pending_.append(bytes);
    bytes = {};
    return pending_.size() <= kMaxMessage ? kMore : kBroken;
  }
  inMessage_ = false;
  message = bytes.substr(0, n);
  bytes.remove_prefix(n);
  // A message cut by a read is joined here, so its view points into pending_ instead of the
  // caller's bytes.
  if (!pending_.empty()) {
    pending_.append(message);
    message = pending_;
  }
  return kMessage;
}

}  // namespace bench
