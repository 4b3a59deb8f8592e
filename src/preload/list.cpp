/*
 * Turns a back-office reply into the numbered text the operator chooses from. getTransactionList
 * sends a GET through backOfficeRequest and hands the body to decodeTransactionList, whose field
 * tables point straight into the list being filled; a failure at either step returns its error in
 * place of a list. Display is a separate path: choicesText lays out a decoded list, using
 * formatAmount for the amounts, and printChoices writes the result.
 */
#include "preload/list.h"

#include <charconv>
#include <cstdlib>
#include <string>
#include <utility>

#include "console/console.h"
#include "console/log.h"
#include "iris/backoffice.h"
#include "style/style.h"
#include "support/json.h"

namespace tavrin::preload {
namespace {

constexpr std::string_view kListPath =
    "/internal-api/preload-transactions?page=1&limit=50";

// The fields hold pointers into `t`, so they are usable only while that element stays alive and in
// place.
std::vector<json::Field> transactionFields(Transaction& t) {
  return {
      {"transactionId", &t.TransactionId},
      {"amount", &t.Amount},
      {"currency", &t.Currency},
      {"type", &t.Type},
      {"terminal", &t.Terminal},
      {"status", &t.Status},
      {"createdAt", &t.CreatedAt},
      {"description", &t.Description},
  };
}

}  // namespace

Result<TransactionList> decodeTransactionList(std::string_view body) {
  TransactionList list;
  const json::Field fields[] = {
      {"total_count", &list.TotalCount},
      {"page", &list.Page},
      {"items", json::objectList(list.Items, transactionFields)},
  };
  Status status = json::decode(body, fields);
  if (!status) return status.error();
  return list;
}

Result<TransactionList> getTransactionList(std::string_view apiUrl,
                                           std::string_view token) {
  backoffice::BackOfficeRequest request;
  request.method = "GET";
  request.path = std::string(kListPath);
  request.authorization = "Bearer " + std::string(token);
  Result<std::string> body = backoffice::backOfficeRequest(apiUrl, request);
  if (!body) return body.error();
  return decodeTransactionList(body.value());
}

std::string formatAmount(std::int64_t amount) {
  // Single precision on purpose: large amounts lose their last digits the
  // way the operator has always seen them.
  const float value = static_cast<float>(amount) / 100.0f;

  // The scientific form gives the shortest round-trip digits and the
  // decimal exponent; the layout below is %g's with that precision.
  char buf[64];
  // to_chars writes no terminator, so r.ptr marks the end. 123456 hundredths become 1234.56 and
  // give "1.23456e+03" here; a float's longest form fits the buffer easily.
  std::to_chars_result r =
      std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<std::size_t>(r.ptr - buf));

  std::string out;
  if (!sci.empty() && sci.front() == '-') {
    out.push_back('-');
    sci.remove_prefix(1);
  }
  const std::size_t e = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, e)) {
    if (c != '.') digits.push_back(c);
  }
  // atoi takes the sign and the leading zero, so "+03" is 3; the copy supplies the terminator it
  // needs.
  const int exponent = std::atoi(std::string(sci.substr(e + 1)).c_str());

  // 100000000 hundredths are "1e+06": exponent 6 is past the plain range, and a single digit gets
  // no point.
  if (exponent < -4 || exponent > 5) {
    out.push_back(digits[0]);
    if (digits.size() > 1) {
      out.push_back('.');
      out.append(digits, 1);
    }
    out.push_back('e');
    out.push_back(exponent < 0 ? '-' : '+');
    const int magnitude = exponent < 0 ? -exponent : exponent;
    if (magnitude < 10) out.push_back('0');
    out.append(std::to_string(magnitude));
    return out;
  }

  // Number of digits before the decimal point.
  const int point = exponent + 1;
  const int count = static_cast<int>(digits.size());
  // 5 hundredths have digits "5" and exponent -2, so point is -1 and one zero is inserted: "0.05".
  // 10000 have digit "1" and point 3, padded to "100". 123456 have point 4, which splits the
  // digits into "1234.56".
  if (point <= 0) {
    out.append("0.");
    out.append(static_cast<std::size_t>(-point), '0');
    out.append(digits);
  } else if (point >= count) {
    out.append(digits);
    out.append(static_cast<std::size_t>(point - count), '0');
  } else {
    out.append(digits, 0, static_cast<std::size_t>(point));
    out.push_back('.');
    out.append(digits, static_cast<std::size_t>(point));
  }
  return out;
}

std::string choicesText(const TransactionList& list) {
  std::string out = "\nTransaction List:\n\n";
  if (list.Items.empty()) {
    out += style::Red(style::Bold("\tNo preloaded transactions found.\n\n"));
    return out;
  }
  // Incremented before printing, so Items[0] is shown as 1.
  std::size_t n = 0;
  for (const Transaction& t : list.Items) {
    // Back-office texts are appended as they are, never used as a format.
    out += style::Bold(std::to_string(++n));
    out += ":\tTransaction ID: ";
    out += t.TransactionId;
    out += "\n\tDescription: ";
    out += t.Description;
    out += "\n\tAmount: ";
    out += formatAmount(t.Amount);
    out += "\n\tCreated At:";
    out += t.CreatedAt;
    out += "\n\n";
  }
  return out;
}

void printChoices(const TransactionList& list) { console::print(choicesText(list)); }

}  // namespace tavrin::preload
