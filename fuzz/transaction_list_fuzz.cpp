// The back office's list of preloaded transactions, and its display.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "check.h"
#include "preload/list.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  tavrin::Result<tavrin::preload::TransactionList> list =
      tavrin::preload::decodeTransactionList(body);
  if (!list) {
    FUZZ_REQUIRE(!list.error().message.empty());
    return 0;
  }
  // Whatever was decoded is shown to the operator: every amount formats.
  const std::string text = tavrin::preload::choicesText(list.value());
  FUZZ_REQUIRE(!text.empty());
  return 0;
}
