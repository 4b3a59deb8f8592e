// The gateway's byte stream: framing, the type probe and the decoding of
// every incoming record kind.
//
// Properties beyond "no crash, no sanitizer finding":
// - the message texts and the unfinished rest put together give back the
//   stream, each text ends with "}", and the split does not depend on how
//   the stream is chunked by the reads;
// - the quick type reader agrees with the full decoder whenever it answers.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "check.h"
#include "framing.h"
#include "iris/records.h"
#include "support/json.h"
#include "transaction.h"

namespace {

using namespace tavrin;

// Message texts of `stream` read `chunk` bytes at a time; `rest` gets the
// unfinished tail.
std::vector<std::string> split(std::string_view stream, std::size_t chunk, std::string& rest) {
  FrameScanner scanner;
  std::vector<std::string> messages;
  std::string current;
  while (!stream.empty()) {
    std::string_view piece = stream.substr(0, chunk);
    stream.remove_prefix(piece.size());
    while (!piece.empty()) {
      const std::size_t n = scanner.scan(piece);
      if (n == std::string_view::npos) {
        current.append(piece);
        break;
      }
      current.append(piece.substr(0, n));
      messages.push_back(std::move(current));
      current.clear();
      piece.remove_prefix(n);
    }
  }
  rest = std::move(current);
  return messages;
}

template <class Record>
void decodeAs(std::string_view text) {
  Record record;
  auto fields = fieldsOf(record);
  (void)json::decode(text, fields);
}

void checkMessage(std::string_view text) {
  std::string decodedType = "unset";
  const json::Field probe[] = {{"type", &decodedType}};
  const Status decoded = json::decode(text, probe);
  std::string quickType = "unset";
  if (quickMessageType(text, quickType)) {
    FUZZ_REQUIRE(decoded.has_value());
    FUZZ_REQUIRE(quickType == decodedType);
  }

  // The session decodes the request records only after a good probe, but
  // the decoders must stand any text.
  decodeAs<Initiation>(text);
  decodeAs<RefundInitiation>(text);
  decodeAs<iris::IrisResult>(text);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  // The first byte picks the read size, the rest is the stream.
  const std::size_t chunk = data[0] % 64 + 1;
  const std::string_view stream(reinterpret_cast<const char*>(data) + 1, size - 1);

  std::string rest;
  const std::vector<std::string> messages = split(stream, stream.size() + 1, rest);
  // Framing is checked on every message; the decoders on the first few,
  // since an input of thousands of one-byte messages would otherwise spend
  // the run on the same error path.
  constexpr std::size_t kDecoded = 16;
  std::string joined;
  for (std::size_t i = 0; i < messages.size(); ++i) {
    FUZZ_REQUIRE(!messages[i].empty() && messages[i].back() == '}');
    if (i < kDecoded) checkMessage(messages[i]);
    joined += messages[i];
  }
  FUZZ_REQUIRE(joined + rest == stream);

  std::string chunkedRest;
  FUZZ_REQUIRE(split(stream, chunk, chunkedRest) == messages);
  FUZZ_REQUIRE(chunkedRest == rest);
  return 0;
}
