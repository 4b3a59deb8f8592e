// config.yaml conversion: any text gives a Config or an error, never a
// crash, a hang or runaway memory (aliases must not multiply the input).
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "check.h"
#include "domain/config.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  tavrin::Result<tavrin::domain::Config> config = tavrin::domain::parseConfig(text);
  if (!config) FUZZ_REQUIRE(!config.error().message.empty());
  return 0;
}
