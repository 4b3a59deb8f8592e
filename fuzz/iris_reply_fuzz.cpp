// The back office's reply to an IRIS initiation, decoded with the same
// members as the initiation does, and its expiry time parsed.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "check.h"
#include "iris/expiry.h"
#include "iris/initiation.h"
#include "support/json.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tavrin;
  const std::string_view reply(reinterpret_cast<const char*>(data), size);
  iris::IrisInitiationResponse response;
  const json::Field fields[] = {
      {"expiresAt", &response.ExpiresAt},
      {"authorisationRequestID", &response.AuthorisationRequestId},
  };
  if (!json::decode(reply, fields)) return 0;
  (void)iris::parseExpiry(response.ExpiresAt);
  const std::string shown = iris::operatorInstructions(response, response.ExpiresAt,
                                                          domain::kDefaultIrisBankHost);
  FUZZ_REQUIRE(shown.find(response.AuthorisationRequestId) != std::string::npos);
  return 0;
}
