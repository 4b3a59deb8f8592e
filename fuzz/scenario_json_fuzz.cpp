// Rules given as JSON (a control API's request body): any text gives
// rules or an error, never a crash, a hang or runaway memory. A rule that
// is read writes back as JSON that reads again to the same rule.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "check.h"
#include "domain/scenario.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tavrin::domain;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  for (bool list : {false, true}) {
    tavrin::Result<std::vector<Scenario>> rules = scenariosFromJson(text, list);
    if (!rules) {
      FUZZ_REQUIRE(!rules.error().message.empty());
      continue;
    }
    FUZZ_REQUIRE(list || rules.value().size() == 1);
    for (const Scenario& rule : rules.value()) {
      tavrin::Result<std::vector<Scenario>> again = scenariosFromJson(scenarioToJson(rule), false);
      FUZZ_REQUIRE(again.has_value() && again.value().size() == 1 && again.value()[0] == rule);
    }
  }
  return 0;
}
