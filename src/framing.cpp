#include "framing.h"

namespace tavrin {

std::size_t FrameScanner::scan(std::string_view bytes) {
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    char c = bytes[i];
    if (inString_) {
      if (escaped_) {
        escaped_ = false;
      } else if (c == '\\') {
        escaped_ = true;
      } else if (c == '"') {
        inString_ = false;
      }
      continue;
    }
    switch (c) {
      case '"':
        if (depth_ > 0) inString_ = true;
        break;
      case '{':
        ++depth_;
        break;
      case '}':
        if (depth_ <= 1) {
          depth_ = 0;
          return i + 1;
        }
        --depth_;
        break;
      default:
        break;
    }
  }
  return std::string_view::npos;
}

BufferedWriter::BufferedWriter(std::size_t capacity, Sink sink)
    : capacity_(capacity), sink_(std::move(sink)) {
  buffer_.reserve(capacity_);
}

Status BufferedWriter::write(std::string_view text) {
  while (text.size() > capacity_ - buffer_.size() && failure_) {
    if (buffer_.empty()) {
      // A large text with an empty buffer goes out directly, uncopied.
      Status s = sink_(text);
      if (!s) failure_ = s;
      text = {};
    } else {
      std::size_t n = capacity_ - buffer_.size();
      buffer_.append(text.substr(0, n));
      text.remove_prefix(n);
      (void)flush();
    }
  }
  if (!failure_) return failure_;
  buffer_.append(text);
  return {};
}

Status BufferedWriter::flush() {
  if (!failure_) return failure_;
  if (buffer_.empty()) return {};
  Status s = sink_(buffer_);
  if (!s) {
    failure_ = s;
    return s;
  }
  buffer_.clear();
  return {};
}

}  // namespace tavrin
