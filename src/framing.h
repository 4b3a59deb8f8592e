// Framing of the gateway session, free of I/O so that it can be fed any
// split of the byte stream.
//
// Incoming: a message text runs up to and including the "}" that closes its
// top-level object; braces inside strings or nested objects do not end it.
// Bytes before the opening brace belong to the message text, and a "}" seen
// before any "{" ends the text at once. A message text is at most
// kMaxMessageText bytes long.
//
// The type of most messages can be read without the full JSON decoder: a
// flat object whose keys and values are plain ASCII strings. Anything else
// goes to the decoder.
//
// Outgoing: a buffered writer with a buffer of bounded size, held only
// while bytes wait in it, whose first write failure sticks: every later
// write or flush fails with the same error. Its sink is a coroutine, so
// that writing out waits as its driver decides.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

#include "support/result.h"
#include "support/task.h"

namespace tavrin {

// The longest message text a session takes: 1 MiB, every byte of the text
// counted (its braces, and whatever stands before its opening brace). A
// longer one ends the session as a failed read does, whether its closing
// brace has arrived or not, so that a peer cannot make the session hold
// more than this of one message.
inline constexpr std::size_t kMaxMessageText = std::size_t{1} << 20;

class FrameScanner {
 public:
  // Scans the next bytes of the current message. Returns the number of
  // bytes up to and including the closing brace, or npos when the message
  // goes on past `bytes`. After a complete message the scanner is reset.
  std::size_t scan(std::string_view bytes);

 private:
  std::size_t depth_ = 0;
  bool inString_ = false;
  bool escaped_ = false;
};

// Reads the `type` member of `text` when the text is a JSON object (white
// space around it allowed) whose members all have printable ASCII keys and
// string values without escapes. Sets `type` as json::decode would (keys
// matched without regard to case, the later duplicate wins, unchanged when
// there is none) and returns true; returns false for any other text, which
// then needs json::decode.
bool quickMessageType(std::string_view text, std::string& type);



// The members of a message read before its record: its type, its id and
// its result, each with whether the message has it.
struct MessageFields {
  std::string_view type, id, result;
  bool hasType = false, hasId = false, hasResult = false;
};

// The same reading as quickMessageType, for all three members at once:
// on true, `fields` views into `text`; false for a text that needs the
// decoder.
bool quickMessageFields(std::string_view text, MessageFields& fields);

// The decoder's copies of a message's fields, for a message that
// quickMessageFields cannot read; kept by its reader so that reading again
// allocates nothing.
struct MessageScratch {
  std::string type, id, result;
};

// The type (and, with `all`, the id and the result) of message `text` as
// the session routes it: through quickMessageFields when it answers, else
// through json::decode (keys matched without regard to case, the later
// duplicate wins), into `fields`, which may then view into `scratch`.
// Fails when the text is not JSON or its type is not a string.
Status readMessageFields(std::string_view text, MessageFields& fields, MessageScratch& scratch,
                         bool all);

// The `type` member of message `text` as the session routes it: through
// quickMessageType when it answers, else through json::decode (keys matched
// without regard to case, the later duplicate wins). Empty when there is
// none or it is null; fails when the text is not JSON or the type is not a
// string.
Result<std::string> messageType(std::string_view text);

class BufferedWriter {
 public:
  using Sink = std::function<Task<Status>(std::string_view)>;
  BufferedWriter(std::size_t capacity, Sink sink);

  // Appends `text`; whenever the buffer fills it is written to the sink, and
  // a text longer than the free space with an empty buffer goes straight to
  // the sink.
  Task<Status> write(std::string_view text);
  // Writes out everything buffered, and frees the buffer once it has.
  Task<Status> flush();

 private:
  std::size_t capacity_;
  Sink sink_;
  std::string buffer_;
  Status failure_;
};

}  // namespace tavrin
