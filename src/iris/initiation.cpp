#include "iris/initiation.h"

#include <cmath>
#include <vector>

#include "iris/backoffice.h"
#include "iris/expiry.h"
#include "style/style.h"
#include "support/decimal.h"
#include "support/json.h"
#include "support/url.h"

namespace tavrin::iris {
namespace {

Error parseError(std::string_view field, std::string_view text,
                 std::string_view reason) {
  std::string message(field);
  message += ": parsing ";
  json::appendQuoted(message, text);
  message += ": ";
  message += reason;
  return Error{message};
}

}  // namespace

std::string encode(const IrisInitiation& initiation) {
  json::ObjectWriter writer;
  writer.text("transactionId", initiation.Id)
      .integer("amount", initiation.Amount)
      .integer("tip", initiation.Tip)
      .text("batch", initiation.Batch);
  return std::move(writer).finish();
}

Result<double> parseDecimal(std::string_view field, std::string_view text) {
  // A value too small to represent is taken as zero; only overflow is out
  // of range.
  Result<double> value = decimal::parse(text, decimal::Underflow::kZero);
  if (!value) return parseError(field, text, value.error().message);
  return value;
}

Result<std::int64_t> toHundredths(std::string_view field,
                                  std::string_view text) {
  Result<double> value = parseDecimal(field, text);
  if (!value) return value.error();
  // Rounded, not truncated: 0.29 * 100 is 28.999999999999996.
  double hundredths = value.value() * 100;
  // 2^63 is exact as a double; the range check keeps llround defined.
  constexpr double kLimit = 9223372036854775808.0;
  if (!(hundredths >= -kLimit && hundredths < kLimit)) {
    return parseError(field, text, "value out of range");
  }
  return static_cast<std::int64_t>(std::llround(hundredths));
}

std::string operatorInstructions(const IrisInitiationResponse& response,
                                 std::string_view formattedExpiresAt,
                                 std::string_view bankHost) {
  constexpr std::string_view kQuery = "?authorizationRequestID=";
  std::string linkTemplate = "https://";
  linkTemplate += bankHost;
  linkTemplate += "/iris-ecommerce-demo/webBanking.html";
  linkTemplate += kQuery;
  linkTemplate += "%s&language=en\n";
  // The template is styled first and the id goes into its one placeholder
  // afterwards, as text: a "%" in the id (or the host) is printed as it is.
  std::string link = style::Bold(style::Green(linkTemplate));
  link.replace(link.rfind(kQuery) + kQuery.size(), 2, response.AuthorisationRequestId);

  std::string out = "\nFollow the link to confirm/cancel the transaction:\n";
  out += link;
  out += "\nTo complete the transaction successfully:\n";
  out += "\t * For 'Local instrument' select 'INST'\n";
  out += "\t * For 'Debtor IBAN' every option works\n";
  out +=
      "\t * And finally press the 'Confirmation transaction' button to "
      "complete the transaction\n";
  out += "The transaction expires at: ";
  out += style::Red(formattedExpiresAt);
  out += " (3 minutes)\n\n";
  return out;
}

Status PayWithIris(Trace& trace, const Initiation& initiation, const domain::Config& config) {
  Result<std::int64_t> amount = toHundredths("amount", initiation.Amount);
  if (!amount) return amount.error();
  // A missing tip counts as 0, as on the card road, rather than ending the
  // process after PAYACK has gone out.
  std::int64_t tip = 0;
  if (!initiation.Tip.empty()) {
    Result<std::int64_t> parsed = toHundredths("tip", initiation.Tip);
    if (!parsed) return parsed.error();
    tip = parsed.value();
  }

  IrisInitiation request;
  request.Id = initiation.Id;
  request.Amount = amount.value();
  request.Tip = tip;
  request.Batch = config.Batch;
  return InitiateIrisTransaction(trace, std::move(request), config);
}

Status InitiateIrisTransaction(Trace& trace, IrisInitiation initiation,
                               const domain::Config& config) {
  using namespace backoffice;
  trace.printLine("Initializing IRIS transaction");
  // The web requests may take up to 30 seconds each: what is printed so
  // far shows before they start, as before any other wait.
  trace.flush();

  Result<std::string> token =
      getAuthToken(config, "/webview/iris/" + url::escapePathSegment(initiation.Id));
  if (!token) return token.error();

  BackOfficeRequest request;
  request.method = "POST";
  request.path = "/internal-api/iris/initiate";
  request.authorization = "Bearer " + token.value();
  request.jsonBody = encode(initiation);
  request.hasBody = true;
  Result<std::string> replied = backOfficeRequest(config.ApiUrl, request);
  if (!replied) return replied.error();
  const std::string& reply = replied.value();
  trace.printLine("Response", reply);

  IrisInitiationResponse response;
  std::vector<json::Field> fields = {
      {"expiresAt", &response.ExpiresAt},
      {"authorisationRequestID", &response.AuthorisationRequestId},
  };
  if (Status s = json::decode(reply, fields); !s) return s;

  std::string expiresAt = formatExpiry(response.ExpiresAt, trace);
  // One call, so that output of the deferred preload task cannot land
  // inside the instructions.
  trace.print(operatorInstructions(response, expiresAt, config.IrisBankHost));
  return {};
}

}  // namespace tavrin::iris
