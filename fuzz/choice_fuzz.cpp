// The integer-literal reader of the choice prompt, fed the input the way
// the prompt reads standard input: one byte at a time, number after number
// until a read fails. Every read that succeeds consumes at least one byte,
// so there are never more successful reads than bytes: the prompt cannot
// loop on the same input.
#include <cstddef>
#include <cstdint>

#include "check.h"
#include "preload/choice.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::size_t at = 0;
  tavrin::preload::CharReader in([&]() -> int {
    if (at >= size) return tavrin::preload::kEndOfInput;
    return data[at++];
  });
  for (std::size_t reads = 0;; ++reads) {
    tavrin::Result<std::int64_t> value = tavrin::preload::readIntegerLiteral(in);
    if (!value) {
      FUZZ_REQUIRE(!value.error().message.empty());
      return 0;
    }
    FUZZ_REQUIRE(reads < size);
  }
}
