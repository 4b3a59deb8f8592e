// The back office's list of preloaded transactions: fetching its first
// page, decoding it, and showing it to the operator as a numbered list.
// Decoding and the display texts are pure functions; fetching and printing
// are thin layers over them.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "support/result.h"

namespace tavrin::preload {

// One preloaded transaction as the back office describes it.
struct Transaction {
  std::string TransactionId;  // transactionId
  std::int64_t Amount = 0;    // amount, in hundredths of the currency unit
  std::string Currency;       // currency
  std::string Type;           // type
  std::string Terminal;       // terminal
  std::string Status;         // status
  std::string CreatedAt;      // createdAt
  std::string Description;    // description
};

// One page of the list. The order of `Items` is the order of the printed
// numbers and of the operator's choice.
struct TransactionList {
  std::int64_t TotalCount = 0;      // total_count
  std::int64_t Page = 0;            // page
  std::vector<Transaction> Items;   // items
};

// Decodes a list reply. JSON null, a missing `items` and a null `items`
// give an empty list. Returns the decoder's error for anything that is not
// one object (or null), or that has a member of the wrong type.
Result<TransactionList> decodeTransactionList(std::string_view body);

// Fetches and decodes the first page (at most 50 items) with the bearer
// `token`. The HTTP status is not examined. Fails with the request's error
// or the decoder's.
Result<TransactionList> getTransactionList(std::string_view apiUrl,
                                           std::string_view token);

// The amount display: `amount` hundredths converted to single precision,
// divided by 100 in single precision, in the shortest form that reads back
// as the same value; plain notation for decimal exponents -4 to 5,
// otherwise mantissa, "e", sign and at least two exponent digits.
std::string formatAmount(std::int64_t amount);

// The whole text that `printChoices` writes for `list`, styling included.
std::string choicesText(const TransactionList& list);

// Writes `choicesText(list)` to standard output.
void printChoices(const TransactionList& list);

}  // namespace tavrin::preload
