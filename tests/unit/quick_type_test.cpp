// The quick type reader of the read loop must never disagree with the JSON
// decoder: whenever it answers, the decoder accepts the text and finds the
// same type. And it must answer for the plain shapes gateways send, or the
// read loop loses its speed.
#include <gtest/gtest.h>

#include <string>

#include "framing.h"
#include "support/json.h"

namespace tavrin {
namespace {

struct QuickCase {
  std::string text;
  bool quick;        // answered without the decoder
  std::string type;  // the type found ("" when there is none)
};

TEST(QuickTypeTest, AnswersOnlyWhereTheDecoderAgrees) {
  const QuickCase cases[] = {
      // Plain shapes: answered.
      {R"({"type":"PAYADVACK","id":"0f8e","result":"OK"})", true, "PAYADVACK"},
      {"\n{\"type\":\"PAY\"}", true, "PAY"},
      {" \t\r\n{ \"type\" : \"VOID\" , \"id\" : \"x\" } \n", true, "VOID"},
      {"{}", true, ""},
      {R"({"id":"x","result":""})", true, ""},
      {R"({"TYPE":"REFUND"})", true, "REFUND"},
      {R"({"tYpE":"a","type":"b"})", true, "b"},
      {R"({"type":"a","TYPE":"b"})", true, "b"},
      {R"({"typ":"x","types":"y","":""})", true, ""},
      {R"({"id":"a}b{c","type":"IRIS"})", true, "IRIS"},
      {R"({"type":"~ !#$%&'()*+,-./:;<=>?@[]^_`{|}"})", true, "~ !#$%&'()*+,-./:;<=>?@[]^_`{|}"},
      // Anything else goes to the decoder, valid or not.
      {R"({"type":1})", false, ""},
      {R"({"type":null})", false, ""},
      {R"({"type":"PAY","amount":10})", false, ""},
      {R"({"type":"PAY","ok":true})", false, ""},
      {R"({"type":"PAY","nested":{"a":"b"}})", false, ""},
      {R"({"type":"PAY","list":["a"]})", false, ""},
      {R"({"type":"P\u0041Y"})", false, ""},
      {R"({"type":"PAY\/"})", false, ""},
      {"{\"type\":\"PAY\xC3\xA9\"}", false, ""},
      {"{\"type\":\"PAY\xFF\"}", false, ""},
      {"{\"type\":\"a\tb\"}", false, ""},
      {"{\"type\":\"a\x7F\"}", false, ""},
      {std::string("{\"type\":\"a\0b\"}", 14), false, ""},
      {"\xEF\xBB\xBF{\"type\":\"PAY\"}", false, ""},
      {R"({"type":"PAY",})", false, ""},
      {R"({,"type":"PAY"})", false, ""},
      {R"({"type" "PAY"})", false, ""},
      {R"({"type":"PAY")", false, ""},
      {R"({"type":"PAY"}})", false, ""},
      {R"({"type":"PAY"}x)", false, ""},
      {R"(12{"type":"PAY"})", false, ""},
      {R"("x"})", false, ""},
      {"}", false, ""},
      {"", false, ""},
      {"\f{}", false, ""},
  };
  for (const QuickCase& c : cases) {
    SCOPED_TRACE(c.text);
    std::string quick;
    const bool answered = quickMessageType(c.text, quick);
    EXPECT_EQ(answered, c.quick);
    std::string decoded;
    const json::Field probe[] = {{"type", &decoded}};
    const Status status = json::decode(c.text, probe);
    if (answered) {
      EXPECT_EQ(quick, c.type);
      ASSERT_TRUE(status.has_value()) << status.error().message;
      EXPECT_EQ(decoded, quick);
    }
  }
}

TEST(QuickTypeTest, LeavesTheTypeAloneWhenThereIsNone) {
  std::string type = "before";
  ASSERT_TRUE(quickMessageType(R"({"id":"1"})", type));
  EXPECT_EQ(type, "before");
  ASSERT_FALSE(quickMessageType(R"({"type":5})", type));
  EXPECT_EQ(type, "before");
}

struct TypeCase {
  std::string text;
  bool read;         // a type was read (else the text is refused)
  std::string type;  // the type read
};

// Both routes of messageType, the quick one and the decoder's, match the
// key without regard to case and let the later duplicate win.
TEST(MessageTypeTest, ReadsTheTypeAsTheSessionRoutesIt) {
  const TypeCase cases[] = {
      {R"({"type":"PAY","id":"1"})", true, "PAY"},
      {R"({"TYPE":"PAY","id":"1"})", true, "PAY"},
      {R"({"Type":"PAY","amount":10})", true, "PAY"},
      {R"({"TYPE":"PAY","nested":{"type":"VOID"}})", true, "PAY"},
      {R"({"type":"VOID","TYPE":"PAY","ok":true})", true, "PAY"},
      {R"({"type":"P\u0041Y"})", true, "PAY"},
      {"{\"type\":\"PAY\",\"note\":\"\xFF\",\"n\":1}", true, "PAY"},
      {R"({"id":"1"})", true, ""},
      {R"({"type":null,"n":1})", true, ""},
      {R"({"type":5})", false, ""},
      {R"({"type":["PAY"]})", false, ""},
      {R"({"type":"PAY")", false, ""},
      {"not json", false, ""},
      {"", false, ""},
  };
  for (const TypeCase& c : cases) {
    SCOPED_TRACE(c.text);
    const Result<std::string> type = messageType(c.text);
    ASSERT_EQ(type.has_value(), c.read);
    if (c.read) {
      EXPECT_EQ(type.value(), c.type);
    }
  }
}

}  // namespace
}  // namespace tavrin
