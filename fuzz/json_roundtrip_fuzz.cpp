// The JSON encoder against the decoder: a record decoded from any text,
// encoded and decoded again, is the same record. Covers text members
// (escaping, U+FFFD, members left out when empty) and whole numbers; and
// the hiding of a member against the validator and the decoder.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "check.h"
#include "iris/initiation.h"
#include "support/json.h"
#include "transaction.h"

namespace {

using namespace tavrin;

std::vector<json::Field> adviceFields(Advice& a) {
  return {
      {"id", &a.Id},         {"type", &a.Type},
      {"result", &a.Result}, {"tid", &a.Tid},
      {"mid", &a.Mid},       {"pan", &a.Pan},
      {"authcode", &a.AuthCode}, {"tip", &a.Tip},
      {"authdatetime", &a.Authdatetime}, {"authaid", &a.Authaid},
      {"entrytype", &a.Entrytype}, {"ips", &a.Ips},
      {"rrc", &a.Rrc},       {"transactiontype", &a.Transactiontype},
      {"amount", &a.Amount}, {"batch", &a.Batch},
      {"responsecode", &a.Responsecode},
  };
}

bool sameAdvice(Advice& a, Advice& b) {
  const std::vector<json::Field> x = adviceFields(a);
  const std::vector<json::Field> y = adviceFields(b);
  for (std::size_t i = 0; i < x.size(); ++i) {
    if (*std::get<std::string*>(x[i].target) != *std::get<std::string*>(y[i].target)) return false;
  }
  return true;
}

std::vector<json::Field> initiationFields(iris::IrisInitiation& r) {
  return {{"transactionId", &r.Id}, {"amount", &r.Amount}, {"tip", &r.Tip}, {"batch", &r.Batch}};
}

void adviceRoundTrip(std::string_view text) {
  Advice first;
  auto fields = adviceFields(first);
  (void)json::decode(text, fields);
  const std::string encoded = encode(first);
  FUZZ_REQUIRE(json::validate(encoded).has_value());
  Advice second;
  auto again = adviceFields(second);
  FUZZ_REQUIRE(json::decode(encoded, again).has_value());
  FUZZ_REQUIRE(sameAdvice(first, second));
  FUZZ_REQUIRE(encode(second) == encoded);
}

// Hiding a member keeps valid JSON valid, leaves nothing for the decoder
// to read under that key but the hidden value, and hides nothing twice.
void hiddenMember(std::string_view text) {
  const std::string shown = json::hideMembers(text, "token", "\"***\"");
  FUZZ_REQUIRE(json::hideMembers(shown, "token", "\"***\"") == shown);
  if (!json::validate(text).has_value()) return;
  FUZZ_REQUIRE(json::validate(shown).has_value());
  std::string token = "-";
  const json::Field member[] = {{"token", &token}};
  if (json::decode(shown, member).has_value()) FUZZ_REQUIRE(token == "-" || token == "***");
}

void initiationRoundTrip(std::string_view text) {
  iris::IrisInitiation first;
  auto fields = initiationFields(first);
  (void)json::decode(text, fields);
  const std::string encoded = iris::encode(first);
  iris::IrisInitiation second;
  auto again = initiationFields(second);
  FUZZ_REQUIRE(json::decode(encoded, again).has_value());
  FUZZ_REQUIRE(first.Id == second.Id && first.Amount == second.Amount &&
               first.Tip == second.Tip && first.Batch == second.Batch);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  adviceRoundTrip(text);
  initiationRoundTrip(text);
  hiddenMember(text);
  // Any bytes as a text member: the encoder writes valid JSON, loses
  // nothing of valid UTF-8, and a second round changes nothing.
  const std::string raw = json::ObjectWriter().text("raw", text).finish();
  std::string back;
  const json::Field member[] = {{"raw", &back}};
  FUZZ_REQUIRE(json::decode(raw, member).has_value());
  // Without backslashes, sanitize changes exactly the invalid UTF-8.
  if (text.find('\\') == std::string_view::npos && json::sanitize(text) == text) {
    FUZZ_REQUIRE(back == text);
  }
  const std::string again = json::ObjectWriter().text("raw", back).finish();
  std::string backAgain;
  const json::Field memberAgain[] = {{"raw", &backAgain}};
  FUZZ_REQUIRE(json::decode(again, memberAgain).has_value());
  FUZZ_REQUIRE(backAgain == back);
  return 0;
}
