/*
 * Checks what readFields accepts, refuses and leaves empty, on the flat scan as well as on the
 * decoder's path. Each test passes fresh Fields, as the scan does not clear them.
 */
#include "fields.h"

#include <gtest/gtest.h>

namespace loadgw {
namespace {

TEST(ReadFields, ReadsTheMembersOfAFlatMessage) {
  Fields f;
  ASSERT_TRUE(readFields(
      R"({"id":"0-7","type":"PAYADV","result":"SUCCESS","tid":"T0000001","pan":"4111"})", f));
  EXPECT_EQ(f.type, "PAYADV");
  EXPECT_EQ(f.id, "0-7");
  EXPECT_EQ(f.result, "SUCCESS");
  EXPECT_EQ(f.tid, "T0000001");
}

TEST(ReadFields, StepsOverNumbersAndLiteralsAndWhiteSpace) {
  Fields f;
  ASSERT_TRUE(readFields(" { \"n\" : 12 , \"t\":true,\"type\" : \"STTL\", \"z\":null } ", f));
  EXPECT_EQ(f.type, "STTL");
}

TEST(ReadFields, KeepsEscapesOfAFlatMessageAsTheyAre) {
  Fields f;
  ASSERT_TRUE(readFields(R"({"type":"PAYACK","id":"a\"b"})", f));
  // Four characters, with the backslash still among them.
  EXPECT_EQ(f.id, R"(a\"b)");
}

TEST(ReadFields, ReadsAMessageWithNestedValuesThroughTheDecoder) {
  Fields f;
  // The inner id must not replace the outer one, and the brace inside a string must not end the
  // object.
  ASSERT_TRUE(readFields(
      R"({"type":"PAYADV","extra":{"id":"inner","list":[1,{"x":"}"}]},"id":"0-9","tags":["a"]})", f));
  EXPECT_EQ(f.type, "PAYADV");
  EXPECT_EQ(f.id, "0-9");
}

TEST(ReadFields, LeavesAMemberOfAnotherTypeEmpty) {
  Fields f;
  // The object as id sends this message to the decoder, while the number as type below is stepped
  // over by the flat scan.
  ASSERT_TRUE(readFields(R"({"type":"PAYADV","id":{"nested":"0-9"}})", f));
  EXPECT_EQ(f.type, "PAYADV");
  EXPECT_EQ(f.id, "");
  Fields g;
  ASSERT_TRUE(readFields(R"({"type":5,"id":"0-1"})", g));
  EXPECT_EQ(g.type, "");
  EXPECT_EQ(g.id, "0-1");
}

TEST(ReadFields, RefusesWhatIsNotOneObject) {
  Fields f;
  EXPECT_FALSE(readFields("", f));
  EXPECT_FALSE(readFields(R"(["type"])", f));
  EXPECT_FALSE(readFields(R"({"type":"PAY")", f));
  EXPECT_FALSE(readFields(R"({"type":"PAY"} {})", f));
  EXPECT_FALSE(readFields(R"({"type" "PAY"})", f));
  // The last two break after a nested value has begun, so it is the decoder's validation that
  // refuses them.
  EXPECT_FALSE(readFields(R"({"type":"PAY","x":{"y":1})", f));
  EXPECT_FALSE(readFields(R"({"x":[1,2}],"type":"PAY"})", f));
}

TEST(ReadFields, AnEmptyObjectLeavesEveryMemberEmpty) {
  Fields f;
  ASSERT_TRUE(readFields("{}", f));
  EXPECT_EQ(f.type, "");
  EXPECT_EQ(f.id, "");
}

}  // namespace
}  // namespace loadgw
