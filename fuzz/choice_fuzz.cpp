// The integer-literal reader of the choice prompt, fed the input the way
// the prompt reads standard input: one byte at a time, number after number
// until a read fails. A read that succeeds has consumed at least one byte,
// so the prompt cannot loop on the same input.
#include <cstddef>
#include <cstdint>

#include "check.h"
#include "preload/choice.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::size_t at = 0;
  const tavrin::preload::ByteSource next = [&]() -> int {
    if (at >= size) return tavrin::preload::kEndOfInput;
    return data[at++];
  };
  for (;;) {
    const std::size_t before = at;
    tavrin::Result<std::int64_t> value = tavrin::preload::readIntegerLiteral(next);
    if (!value) {
      FUZZ_REQUIRE(!value.error().message.empty());
      return 0;
    }
    FUZZ_REQUIRE(at > before);
  }
}
