// The expiry-time parser. A text it accepts has one of the two lengths of
// its pattern (27 with "Z", 32 with an offset), and its instant can be
// shown in local time.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "check.h"
#include "iris/expiry.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  tavrin::Result<std::int64_t> instant = tavrin::iris::parseExpiry(text);
  if (!instant) return 0;
  FUZZ_REQUIRE(text.size() == 27 || text.size() == 32);
  FUZZ_REQUIRE(tavrin::iris::formatLocalTime(instant.value()).size() >= 19);
  return 0;
}
