#include "framing.h"

#include <array>
#include <cstdint>
#include <cstring>

#include "support/json.h"

namespace tavrin {
namespace {

// Byte classes for the scans below, one table lookup per byte: most bytes
// of a message are string contents that only need to be stepped over.
enum : unsigned char {
  kOrdinary = 0,
  kQuote,      // "
  kBackslash,  // \ (matters inside strings)
  kOpen,       // { (matters outside strings)
  kClose,      // } (matters outside strings)
};

constexpr std::array<unsigned char, 256> kClasses = [] {
  std::array<unsigned char, 256> table{};
  table['"'] = kQuote;
  table['\\'] = kBackslash;
  table['{'] = kOpen;
  table['}'] = kClose;
  return table;
}();

// Bytes that a string can hold as they are for quickMessageType: printable
// ASCII but the quote and the backslash.
constexpr std::array<bool, 256> kPlainStringBytes = [] {
  std::array<bool, 256> table{};
  for (int c = 0x20; c <= 0x7E; ++c) table[c] = c != '"' && c != '\\';
  return table;
}();

unsigned char classOf(char c) { return kClasses[static_cast<unsigned char>(c)]; }

// Whether one of the 8 bytes at `p` is a quote or a backslash, tested on
// all 8 at once (the classic "has zero byte" bit trick).
bool quoteOrBackslashIn8(const char* p) {
  constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
  constexpr std::uint64_t kHighBits = 0x8080808080808080ULL;
  std::uint64_t word;
  std::memcpy(&word, p, sizeof word);
  const std::uint64_t quotes = word ^ (kOnes * '"');
  const std::uint64_t backslashes = word ^ (kOnes * '\\');
  return (((quotes - kOnes) & ~quotes) | ((backslashes - kOnes) & ~backslashes)) & kHighBits;
}

bool isJsonSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// The string starting at the quote at `at`, when it holds only printable
// ASCII and no escape, so that its text is its bytes; moves `at` past it.
bool plainString(std::string_view text, std::size_t& at, std::string_view& out) {
  const std::size_t start = ++at;
  while (at < text.size() && kPlainStringBytes[static_cast<unsigned char>(text[at])]) ++at;
  if (at == text.size() || text[at] != '"') return false;
  out = text.substr(start, at - start);
  ++at;
  return true;
}

// `key` is `name` (lower case) in any mix of letter case, as the decoder
// matches keys.
bool isKey(std::string_view key, std::string_view name) {
  if (key.size() != name.size()) return false;
  for (std::size_t i = 0; i < key.size(); ++i) {
    if ((key[i] | 0x20) != name[i]) return false;
  }
  return true;
}

}  // namespace

bool quickMessageFields(std::string_view text, MessageFields& fields) {
  std::size_t at = 0;
  const auto skipSpace = [&] {
    while (at < text.size() && isJsonSpace(text[at])) ++at;
  };
  const auto next = [&](char c) { return at < text.size() && text[at] == c; };
  skipSpace();
  if (!next('{')) return false;
  ++at;
  skipSpace();
  MessageFields found;
  if (next('}')) {
    ++at;
  } else {
    for (;;) {
      std::string_view key, value;
      if (!next('"') || !plainString(text, at, key)) return false;
      skipSpace();
      if (!next(':')) return false;
      ++at;
      skipSpace();
      if (!next('"') || !plainString(text, at, value)) return false;
      if (isKey(key, "type")) {
        found.type = value;
        found.hasType = true;
      } else if (isKey(key, "id")) {
        found.id = value;
        found.hasId = true;
      } else if (isKey(key, "result")) {
        found.result = value;
        found.hasResult = true;
      }
      skipSpace();
      if (next(',')) {
        ++at;
        skipSpace();
        continue;
      }
      if (!next('}')) return false;
      ++at;
      break;
    }
  }
  skipSpace();
  if (at != text.size()) return false;
  fields = found;
  return true;
}

bool quickMessageType(std::string_view text, std::string& type) {
  MessageFields fields;
  if (!quickMessageFields(text, fields)) return false;
  if (fields.hasType) type.assign(fields.type);
  return true;
}

namespace {

// A result the decoder never writes: it stands for a message without one.
constexpr char kNoResult = '\x01';

}  // namespace

Status readMessageFields(std::string_view text, MessageFields& fields, MessageScratch& scratch,
                         bool all) {
  // The full decoder costs several times the rest of a print-only message.
  if (quickMessageFields(text, fields)) return {};
  scratch.type.clear();
  const json::Field probe[] = {{"type", &scratch.type}};
  Status decoded = json::decode(text, probe);
  if (!decoded) return decoded;
  fields = MessageFields{};
  fields.type = scratch.type;
  fields.hasType = !scratch.type.empty();
  if (!all) return {};
  // Apart from the type, so that an id or result of another JSON type
  // only leaves it out, as the record's decoding would.
  scratch.id.clear();
  scratch.result.assign(1, kNoResult);
  const json::Field more[] = {{"id", &scratch.id}, {"result", &scratch.result}};
  (void)json::decode(text, more);
  fields.id = scratch.id;
  fields.hasId = !scratch.id.empty();
  fields.hasResult = scratch.result.size() != 1 || scratch.result[0] != kNoResult;
  if (fields.hasResult) fields.result = scratch.result;
  return {};
}

Result<std::string> messageType(std::string_view text) {
  MessageFields fields;
  MessageScratch scratch;
  Status read = readMessageFields(text, fields, scratch, false);
  if (!read) return read.error();
  return std::string(fields.type);
}

std::size_t FrameScanner::scan(std::string_view bytes) {
  // The state lives in locals while scanning, so that the byte loops can
  // keep it in registers.
  const char* const data = bytes.data();
  const std::size_t size = bytes.size();
  std::size_t depth = depth_;
  bool inString = inString_;
  bool escaped = escaped_;
  std::size_t i = 0;
  while (i < size) {
    if (inString) {
      if (escaped) {
        escaped = false;
        ++i;
        continue;
      }
      while (i + 8 <= size && !quoteOrBackslashIn8(data + i)) i += 8;
      while (i < size && classOf(data[i]) != kQuote && classOf(data[i]) != kBackslash) ++i;
      if (i == size) break;
      if (data[i] == '"') {
        inString = false;
      } else {
        escaped = true;
      }
      ++i;
      continue;
    }
    while (i < size && classOf(data[i]) == kOrdinary) ++i;
    if (i == size) break;
    switch (classOf(data[i++])) {
      case kQuote:
        // Quotes before the object's opening brace start no string.
        if (depth > 0) inString = true;
        break;
      case kOpen:
        ++depth;
        break;
      case kClose:
        if (depth <= 1) {
          depth_ = 0;
          inString_ = false;
          escaped_ = false;
          return i;
        }
        --depth;
        break;
      default:  // a backslash outside strings is nothing to framing
        break;
    }
  }
  depth_ = depth;
  inString_ = inString;
  escaped_ = escaped;
  return std::string_view::npos;
}

BufferedWriter::BufferedWriter(std::size_t capacity, Sink sink)
    : capacity_(capacity), sink_(std::move(sink)) {}

Task<Status> BufferedWriter::write(std::string_view text) {
  while (text.size() > capacity_ - buffer_.size() && failure_) {
    if (buffer_.empty()) {
      // A large text with an empty buffer goes out directly, uncopied.
      Status s = co_await sink_(text);
      if (!s) failure_ = s;
      text = {};
    } else {
      std::size_t n = capacity_ - buffer_.size();
      buffer_.append(text.substr(0, n));
      text.remove_prefix(n);
      (void)co_await flush();
    }
  }
  if (!failure_) co_return failure_;
  buffer_.append(text);
  co_return Status{};
}

Task<Status> BufferedWriter::flush() {
  if (!failure_) co_return failure_;
  if (buffer_.empty()) co_return Status{};
  Status s = co_await sink_(buffer_);
  if (!s) {
    failure_ = s;
    co_return s;
  }
  // Swapped out, not cleared: a writer with nothing to send holds no
  // buffer (a cleared string keeps its allocation).
  std::string().swap(buffer_);
  co_return Status{};
}

}  // namespace tavrin
