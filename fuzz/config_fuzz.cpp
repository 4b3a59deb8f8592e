// config.yaml conversion: any text gives a Config or an error, never a
// crash, a hang or runaway memory (aliases must not multiply the input).
// The behaviour scenarios it holds are then asked for the plan of every
// kind of request, and the text is also read as a delay.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "check.h"
#include "domain/config.h"
#include "domain/scenario.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tavrin::domain;
  using tavrin::RequestKind;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)parseDelay(text);
  tavrin::Result<Config> config = parseConfig(text);
  if (!config) {
    FUZZ_REQUIRE(!config.error().message.empty());
    return 0;
  }
  const auto& rules = config.value().Scenarios;
  double next = 0;
  const Draw draw = [&next] {
    next += 0.37;
    if (next >= 1) next -= 1;
    return next;
  };
  for (RequestKind type : {RequestKind::Pay, RequestKind::Refund, RequestKind::Void,
                           RequestKind::Resend}) {
    for (std::string_view amount : {"", "1", "10.00", "7.04"}) {
      Plan plan = decide(type, amount, rules, draw);
      FUZZ_REQUIRE(plan.Rule >= 0 && static_cast<std::size_t>(plan.Rule) <= rules.size());
      if (plan.Rule > 0) {
        const Scenario& rule = rules[static_cast<std::size_t>(plan.Rule - 1)];
        FUZZ_REQUIRE(plan.AckDelay >= rule.AckDelay.Min && plan.AckDelay <= rule.AckDelay.Max);
        FUZZ_REQUIRE(plan.AdviceDelay >= rule.AdviceDelay.Min &&
                     plan.AdviceDelay <= rule.AdviceDelay.Max);
      }
      FUZZ_REQUIRE(!describe(plan).empty());
    }
  }
  return 0;
}
