/*
 * Checks the parts of the preload step that need neither network nor terminal: the text of an
 * amount, the number reader behind the operator's choice, the printed list and the decoding of the
 * back office's reply. The reader tests feed bytes through a CharReader and look at what is left
 * in the source as well as at the value, since one read must not swallow the next one's input.
 * Printed output is compared as the whole string choicesText returns, escape sequences included.
 * Most tests loop over a table and name the failing case in the message.
 */
#include <cstdint>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "preload/choice.h"
#include "preload/list.h"

namespace tavrin::preload {
namespace {

// ---- amount display -------------------------------------------------------

TEST(PreloadTestAmount, MatchesTable) {
  // `amount` counts hundredths. Trailing zeros of the fraction are dropped, so 1050 shows as 10.5
  // and 1000 as 10.
  struct Case {
    std::int64_t amount;
    const char* shown;
  };
  // The limits show where single precision bites: 99999999 is 999999.99, which rounds to one
  // million and so already takes the exponent form. The largest and smallest values differ by one
  // in magnitude yet show the same digits.
  const Case cases[] = {
      {1050, "10.5"},
      {1000, "10"},
      {1999, "19.99"},
      {1, "0.01"},
      {5, "0.05"},
      {0, "0"},
      {100, "1"},
      {-250, "-2.5"},
      {-1, "-0.01"},
      {99999, "999.99"},
      {100000, "1000"},
      {9999999, "99999.99"},
      {12345678, "123456.78"},
      // Single precision: 2^24 + 1 hundredths is indistinguishable from 2^24.
      {16777216, "167772.16"},
      {16777217, "167772.16"},
      // From one million up (after rounding to single precision) the
      // exponent form takes over.
      {99999999, "1e+06"},
      {-99999999, "-1e+06"},
      {123456789, "1.2345679e+06"},
      {-123456789, "-1.2345679e+06"},
      {1000000000000, "1e+10"},
      {std::numeric_limits<std::int64_t>::max(), "9.223372e+16"},
      {std::numeric_limits<std::int64_t>::min(), "-9.223372e+16"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(formatAmount(c.amount), c.shown) << "amount " << c.amount;
  }
}

// ---- integer-literal reader -----------------------------------------------

// Feeds `input` byte by byte and keeps track of what is left unread.
class StringSource {
 public:
  explicit StringSource(std::string input) : input_(std::move(input)) {}

  // The returned function holds a pointer to this object, so the object must outlive every reader
  // built on it. Both share `pos_`, which is how rest() sees what the reader took.
  ByteSource source() {
    return [this]() -> int {
      // The position stays put at the end, so asking again gives the end again.
      if (pos_ >= input_.size()) return kEndOfInput;
      // Without the cast, a byte such as 0xC3 would become a negative int where char is signed,
      // and could no longer be told from a special value.
      return static_cast<unsigned char>(input_[pos_++]);
    };
  }
  std::string rest() const { return input_.substr(pos_); }

 private:
  std::string input_;
  std::size_t pos_ = 0;
};

// Each case checks the value and the unread rest. A prefix picks the base, and a bare leading zero
// means octal, so 010 gives 8.
TEST(PreloadTestChoice, ReadsLiterals) {
  struct Case {
    const char* input;
    std::int64_t value;
    const char* rest;  // unread after the number and its ending character
  };
  // In 12abc the letter a ends the number and is consumed, which leaves bc. The two smallest
  // values have a magnitude one above the largest positive one, so the range check has to take the
  // sign into account.
  const Case cases[] = {
      {"4\n", 4, ""},
      {"-1\n", -1, ""},
      {"0\n", 0, ""},
      {"2\n", 2, ""},
      {"+2\n", 2, ""},
      {"0x2\n", 2, ""},
      {"0X1f\n", 31, ""},
      {"0xFF\n", 255, ""},
      {"0b11\n", 3, ""},
      {"0B101\n", 5, ""},
      {"0o7\n", 7, ""},
      {"0O17\n", 15, ""},
      {"010\n", 8, ""},
      {"-010\n", -8, ""},
      // The 8 is not an octal digit: it ends the number and is dropped.
      {"08\n", 0, "\n"},
      {"0_7\n", 7, ""},
      {"0x_1\n", 1, ""},
      {"1_000\n", 1000, ""},
      {"-0x2\n", -2, ""},
      // Blanks, tabs and empty lines before the number are skipped.
      {"\n\n  \t\r\n3\n", 3, ""},
      // Only the one ending character is taken.
      {"4 2\n", 4, "2\n"},
      {"12abc", 12, "bc"},
      {"7,8", 7, "8"},
      // A character outside ASCII that ends the number is taken whole.
      {"5\xC3\xA9" "6", 5, "6"},
      {"9\xE2\x82\xAC" "1", 9, "1"},
      // The end of input ends a number as well.
      {"42", 42, ""},
      {"9223372036854775807\n", std::numeric_limits<std::int64_t>::max(), ""},
      {"-9223372036854775808\n", std::numeric_limits<std::int64_t>::min(), ""},
      {"0x7fffffffffffffff\n", std::numeric_limits<std::int64_t>::max(), ""},
      {"-0x8000000000000000\n", std::numeric_limits<std::int64_t>::min(), ""},
  };
  for (const Case& c : cases) {
    // A new source and reader for each case keep leftover bytes or an end-of-input state from
    // reaching the next one.
    StringSource in(c.input);
    CharReader reader(in.source());
    Result<std::int64_t> got = readIntegerLiteral(reader);
    // The message is evaluated only when the assertion fails, so error() is not called on a
    // success. Stopping here also protects the value() call below.
    ASSERT_TRUE(got.has_value()) << "input \"" << c.input << "\": " << got.error().message;
    EXPECT_EQ(got.value(), c.value) << "input \"" << c.input << "\"";
    EXPECT_EQ(in.rest(), c.rest) << "input \"" << c.input << "\"";
  }
}

// Covers three outcomes: no number before the end of input, a first character that cannot start
// one, and a literal that is malformed or out of range. The last kind quotes the literal as read.
TEST(PreloadTestChoice, RejectsLiterals) {
  struct Case {
    const char* input;
    const char* error;
  };
  // A lone sign gives EOF if the input stops there, but "expected integer" if another character
  // follows. In 0b2 the 2 is no binary digit, so it ends the literal and the message quotes only
  // 0b. 0x8000000000000000 fails here although the same digits with a minus sign are accepted.
  const Case cases[] = {
      {"", "EOF"},
      {"  \n\t\n", "EOF"},
      {"+", "EOF"},
      {"abc\n", "expected integer"},
      {"-\n", "expected integer"},
      {"+ 1\n", "expected integer"},
      {"--1\n", "expected integer"},
      {"\xC3\xA9\n", "expected integer"},
      {"1__0\n", "parsing \"1__0\": invalid syntax"},
      {"_1\n", "parsing \"_1\": invalid syntax"},
      {"1_\n", "parsing \"1_\": invalid syntax"},
      {"0_\n", "parsing \"0_\": invalid syntax"},
      {"0x\n", "parsing \"0x\": invalid syntax"},
      {"0b2\n", "parsing \"0b\": invalid syntax"},
      {"0x_\n", "parsing \"0x_\": invalid syntax"},
      {"9223372036854775808\n", "parsing \"9223372036854775808\": value out of range"},
      {"-9223372036854775809\n", "parsing \"-9223372036854775809\": value out of range"},
      {"0x8000000000000000\n", "parsing \"0x8000000000000000\": value out of range"},
      {"99999999999999999999999\n",
       "parsing \"99999999999999999999999\": value out of range"},
  };
  for (const Case& c : cases) {
    StringSource in(c.input);
    CharReader reader(in.source());
    Result<std::int64_t> got = readIntegerLiteral(reader);
    ASSERT_FALSE(got.has_value()) << "input \"" << c.input << "\" gave " << got.value();
    EXPECT_EQ(got.error().message, c.error) << "input \"" << c.input << "\"";
  }
}

// Several numbers typed on one line are read in turn, each read taking only
// its own number and ending character.
TEST(PreloadTestChoice, ReadsSuccessiveNumbers) {
  // The blank ends 4 and the first newline ends 2. The second newline and the blanks are skipped
  // before -1, which the tab ends, and 0x10 takes the last newline, so nothing remains.
  StringSource in("4 2\n\n  -1\t0x10\n");
  CharReader reader(in.source());
  const std::int64_t expected[] = {4, 2, -1, 16};
  for (std::int64_t want : expected) {
    Result<std::int64_t> got = readIntegerLiteral(reader);
    ASSERT_TRUE(got.has_value()) << got.error().message;
    EXPECT_EQ(got.value(), want);
  }
  EXPECT_EQ(in.rest(), "");
  // With the source used up, a further read must report the end rather than repeat a number.
  Result<std::int64_t> end = readIntegerLiteral(reader);
  ASSERT_FALSE(end.has_value());
  EXPECT_EQ(end.error().message, "EOF");
}

// Once the source has reported its end, the reader does not ask it again.
TEST(PreloadTestChoice, StopsAskingAfterEndOfInput) {
  int calls = 0;
  ByteSource source = [&calls]() -> int {
    ++calls;
    // One digit, then the end for every later call.
    return calls == 1 ? '7' : kEndOfInput;
  };
  CharReader reader(source);
  Result<std::int64_t> got = readIntegerLiteral(reader);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got.value(), 7);
  // One call fetched the digit and one found the end that closes the number.
  EXPECT_EQ(calls, 2);
  // This read must fail from the remembered end alone, so the count below stays at 2.
  EXPECT_EQ(readIntegerLiteral(reader).error().message, "EOF");
  EXPECT_EQ(calls, 2);
}

// A character outside ASCII ends a number whole: a well-formed sequence,
// or the invalid part of an ill-formed one. A byte read only to find that
// such a part had ended belongs to what follows and starts the next read.
TEST(PreloadTestChoice, InvalidSequenceLosesNoByte) {
  struct Case {
    const char* name;
    std::string input;
    std::vector<std::int64_t> numbers;  // read in turn
    const char* end;                    // then this error
  };
  // After E2 82 the reader must fetch the 7 to learn that the sequence is broken, and has to keep
  // it for the next read. C0 can never start a character, so it alone ends the 3, and AF then
  // makes the next read fail; ED followed by A0 behaves the same way. The literals are split
  // because a hex escape would otherwise absorb the digit after it.
  const Case cases[] = {
      {"lead byte, then an ASCII digit", "5\xC3" "6\n", {5, 6}, "EOF"},
      {"three-byte lead, one continuation, then a digit", "5\xE2\x82" "7\n", {5, 7}, "EOF"},
      {"four-byte lead, then a digit", "1\xF0" "2\n", {1, 2}, "EOF"},
      {"lone continuation byte", "3\x80" "4\n", {3, 4}, "EOF"},
      {"byte never in UTF-8", "3\xFF" "4\n", {3, 4}, "EOF"},
      {"overlong lead", "3\xC0\xAF" "4\n", {3}, "expected integer"},
      {"surrogate", "3\xED\xA0\x80" "4\n", {3}, "expected integer"},
      {"lead byte then a blank and a digit", "8\xC3 9", {8, 9}, "EOF"},
      {"lead byte at the end of input", "5\xC3", {5}, "EOF"},
      {"well-formed character, then a digit", "5\xC3\xA9" "6", {5, 6}, "EOF"},
  };
  for (const Case& c : cases) {
    StringSource in(c.input);
    CharReader reader(in.source());
    std::vector<std::int64_t> got;
    // Reads until the first error, the loop's only exit, so every case needs an expected one.
    for (;;) {
      Result<std::int64_t> n = readIntegerLiteral(reader);
      if (!n) {
        EXPECT_EQ(n.error().message, c.end) << c.name;
        break;
      }
      got.push_back(n.value());
    }
    EXPECT_EQ(got, c.numbers) << c.name;
  }
}

// ---- printed list ---------------------------------------------------------

TEST(PreloadTestPrint, EmptyList) {
  // The heading appears even without items, and the notice switches on red and bold, then resets
  // twice.
  EXPECT_EQ(choicesText(TransactionList{}),
            "\nTransaction List:\n\n"
            "\033[31m\033[1m\tNo preloaded transactions found.\n\n\033[0m\033[0m");
}

TEST(PreloadTestPrint, TwoItems) {
  TransactionList list;
  // Neither number shows up in the expected text: positions start at 1 whatever the page, and
  // follow the items held rather than the total.
  list.TotalCount = 99;
  list.Page = 3;
  // The values are matched to members by position, so a change of member order in Transaction must
  // be followed here.
  list.Items.push_back({"tx-1", 1050, "EUR", "SALE", "T1", "NEW",
                        "2024-01-02T03:04:05Z", "Coffee"});
  // Texts with format characters and surrounding blanks are printed as
  // they are.
  list.Items.push_back({"id %s %d", 123456789, "", "", "", "",
                        " now ", "100% \\n"});
  EXPECT_EQ(choicesText(list),
            "\nTransaction List:\n\n"
            "\033[1m1\033[0m:\tTransaction ID: tx-1\n"
            "\tDescription: Coffee\n"
            "\tAmount: 10.5\n"
            "\tCreated At:2024-01-02T03:04:05Z\n\n"
            "\033[1m2\033[0m:\tTransaction ID: id %s %d\n"
            "\tDescription: 100% \\n\n"
            "\tAmount: 1.2345679e+06\n"
            "\tCreated At: now \n\n");
}

TEST(PreloadTestPrint, NumbersPastFifty) {
  TransactionList list;
  list.Items.resize(52);
  std::string text = choicesText(list);
  EXPECT_NE(text.find("\033[1m52\033[0m:\tTransaction ID: \n"), std::string::npos);
  // The list must stop at its last item, with no number beyond 52.
  EXPECT_EQ(text.find("\033[1m53\033[0m"), std::string::npos);
}

// ---- list decoding --------------------------------------------------------

TEST(PreloadTestDecode, EmptyForms) {
  // A null body, a missing member and a null member all count as an empty list, not as a failure.
  const char* bodies[] = {
      "null",
      " null \n",
      "{}",
      "{\"total_count\":0,\"page\":1}",
      "{\"items\":null}",
      "{\"items\":[]}",
  };
  for (const char* body : bodies) {
    Result<TransactionList> list = decodeTransactionList(body);
    ASSERT_TRUE(list.has_value()) << body << ": " << list.error().message;
    EXPECT_TRUE(list.value().Items.empty()) << body;
  }
}

// Keys match in any letter case, unknown members are skipped whatever their type, and a null text
// leaves the member empty.
TEST(PreloadTestDecode, ItemsInOrderWithAnyKeyCase) {
  Result<TransactionList> list = decodeTransactionList(
      R"({"total_count":7,"page":1,"unknown":[1,2],"items":[)"
      R"({"transactionId":"a","amount":1050,"currency":"EUR","type":"SALE",)"
      R"("terminal":"T1","status":"NEW","createdAt":"c1","description":"d1","x":{}},)"
      R"({"TRANSACTIONID":"b","Amount":-5,"CREATEDAT":"c2","Description":null}]})");
  ASSERT_TRUE(list.has_value()) << list.error().message;
  const TransactionList& l = list.value();
  EXPECT_EQ(l.TotalCount, 7);
  EXPECT_EQ(l.Page, 1);
  // The size is asserted first because the indexing below would otherwise run past the end.
  ASSERT_EQ(l.Items.size(), 2u);
  EXPECT_EQ(l.Items[0].TransactionId, "a");
  EXPECT_EQ(l.Items[0].Amount, 1050);
  EXPECT_EQ(l.Items[0].Currency, "EUR");
  EXPECT_EQ(l.Items[0].Type, "SALE");
  EXPECT_EQ(l.Items[0].Terminal, "T1");
  EXPECT_EQ(l.Items[0].Status, "NEW");
  EXPECT_EQ(l.Items[0].CreatedAt, "c1");
  EXPECT_EQ(l.Items[0].Description, "d1");
  EXPECT_EQ(l.Items[1].TransactionId, "b");
  EXPECT_EQ(l.Items[1].Amount, -5);
  EXPECT_EQ(l.Items[1].CreatedAt, "c2");
  EXPECT_EQ(l.Items[1].Description, "");
}

// ITEMS names the same member as items, so the second array replaces the first: one item results,
// not three.
TEST(PreloadTestDecode, RepeatedItemsMemberReplacesEarlierItems) {
  Result<TransactionList> list = decodeTransactionList(
      R"({"items":[{"transactionId":"a"},{"transactionId":"b"}],)"
      R"("ITEMS":[{"transactionId":"c"}]})");
  ASSERT_TRUE(list.has_value()) << list.error().message;
  ASSERT_EQ(list.value().Items.size(), 1u);
  EXPECT_EQ(list.value().Items[0].TransactionId, "c");
}

// Dropping the null would shift later items, and List picks the transaction by position, as the
// operator's number minus one.
TEST(PreloadTestDecode, NullItemKeepsItsPlace) {
  Result<TransactionList> list =
      decodeTransactionList(R"({"items":[null,{"transactionId":"x","amount":7}]})");
  ASSERT_TRUE(list.has_value()) << list.error().message;
  ASSERT_EQ(list.value().Items.size(), 2u);
  EXPECT_EQ(list.value().Items[0].TransactionId, "");
  EXPECT_EQ(list.value().Items[0].Amount, 0);
  EXPECT_EQ(list.value().Items[1].TransactionId, "x");
}

TEST(PreloadTestDecode, ManyItems) {
  std::string body = "{\"items\":[";
  for (int i = 1; i <= 60; ++i) {
    // JSON allows no trailing comma, so the separator goes before every item but the first.
    if (i > 1) body += ',';
    body += "{\"transactionId\":\"t" + std::to_string(i) + "\",\"amount\":" +
            std::to_string(i) + "}";
  }
  body += "]}";
  Result<TransactionList> list = decodeTransactionList(body);
  ASSERT_TRUE(list.has_value()) << list.error().message;
  ASSERT_EQ(list.value().Items.size(), 60u);
  for (int i = 1; i <= 60; ++i) {
    EXPECT_EQ(list.value().Items[i - 1].TransactionId, "t" + std::to_string(i));
    EXPECT_EQ(list.value().Items[i - 1].Amount, i);
  }
}

// Integers must be written as integers: 1e3 and 1.0 are refused although their values are whole.
// 9223372036854775808 is one above the largest 64-bit value, and {} {} has text after a complete
// document.
TEST(PreloadTestDecode, Rejects) {
  const char* bodies[] = {
      "",
      "<html><body>500</body></html>",
      "[]",
      "\"text\"",
      "42",
      "{} {}",
      "{\"items\":[{\"amount\":10.5}]}",
      "{\"items\":[{\"amount\":1e3}]}",
      "{\"items\":[{\"amount\":\"1050\"}]}",
      "{\"items\":[{\"amount\":9223372036854775808}]}",
      "{\"items\":[{\"transactionId\":5}]}",
      "{\"total_count\":1.0}",
      "{\"page\":\"1\"}",
      "{\"items\":{}}",
      "{\"items\":[{\"amount\":1}]",
  };
  for (const char* body : bodies) {
    Result<TransactionList> list = decodeTransactionList(body);
    EXPECT_FALSE(list.has_value()) << "accepted: " << body;
    // The check above does not stop the test, so an accepted body must not reach error().
    if (!list.has_value()) {
      EXPECT_FALSE(list.error().message.empty()) << body;
    }
  }
}

}  // namespace
}  // namespace tavrin::preload
