// Decoding rules and the input repair that precedes them.

#include <gtest/gtest.h>

#include <cstdint>
#include <deque>
#include <string>
#include <vector>

#include "support/json.h"

namespace tavrin::json {
namespace {

// Drives the JSON reader, the UTF-8 and surrogate repair in front of it, and member hiding, mostly
// through tables of inputs with the expected results. Decoding works through field tables:
// `fieldsOf` pairs key names with pointers into a record, `decode` writes through those pointers,
// and `show` flattens the record into one string for comparison. A record must therefore exist
// before its table and stay in place while the table is in use. The repair tests compare text
// directly, and the hiding test also decodes its output again to check that reader and hider agree
// on what a key is.
struct Line {
  std::string Name;        // name
  std::int64_t Count = 0;  // count
};

// Starts with marker values so that "left as it was" is visible.
struct Sample {
  std::string Type = "-";       // type
  std::string Id = "-";         // id
  std::int64_t Amount = -1;     // amount
  std::string Code = "-";       // code
  // Differs from `Code` only in the case of its key, which makes it visible whether an exact match
  // is preferred over one that ignores case.
  std::string CodeUpper = "-";  // CODE
  std::vector<Line> Lines;      // lines
};

// The pointers lead into `line` itself, so the table is good only while that object stays at its
// address. A table made for a vector element goes stale when the vector reallocates.
std::vector<Field> fieldsOf(Line& line) {
  return {{"name", &line.Name}, {"count", &line.Count}};
}

// The order of the entries matters: "Code" equals neither "code" nor "CODE" exactly and goes to
// the first entry that matches without regard to case, so swapping the two would change a result
// below.
std::vector<Field> fieldsOf(Sample& s) {
  // `fieldsOf` names several overloads at this point, and the parameter type of `objectList` has
  // to select the one for `Line`. That overload must be declared above.
  return {{"type", &s.Type}, {"id", &s.Id},          {"amount", &s.Amount},
          {"code", &s.Code}, {"CODE", &s.CodeUpper}, {"lines", objectList(s.Lines, fieldsOf)}};
}

// Putting all members into one string lets a single comparison also catch a member that changed
// when it should not have. Two items a/1 and b/2 come out as `lines=[a:1,b:2]`. Nothing is
// escaped, so names holding ',' or ':' would be ambiguous in the expected text.
std::string show(const Sample& s) {
  std::string out = "type=" + s.Type + " id=" + s.Id + " amount=" + std::to_string(s.Amount) +
                    " code=" + s.Code + " CODE=" + s.CodeUpper + " lines=[";
  for (std::size_t i = 0; i < s.Lines.size(); ++i) {
    if (i > 0) out += ',';
    out += s.Lines[i].Name + ":" + std::to_string(s.Lines[i].Count);
  }
  return out + "]";
}

// Must equal `show(Sample{})`. A change to a marker value or to the format of `show` has to be
// repeated here.
constexpr const char* kUntouched = "type=- id=- amount=-1 code=- CODE=- lines=[]";
// Serves as a tag as well as a text: `runCases` compares the pointer, so a case has to name this
// constant and not spell the words out again.
constexpr const char* kSyntax = "syntax error";

struct DecodeCase {
  const char* name;
  // A std::string rather than a char pointer, so that an input can hold NUL bytes when it is built
  // with an explicit length.
  std::string input;
  std::string filled;  // show() of the record afterwards
  const char* error;   // nullptr for success, else a part of the error text
};

// Gives each case its own `Sample`, so nothing filled by one case can show up in the next. Returns
// void because the ASSERT macros leave the function with a plain `return`.
void runCases(const std::vector<DecodeCase>& cases) {
  for (const DecodeCase& c : cases) {
    SCOPED_TRACE(c.name);
    Sample sample;
    const std::vector<Field> fields = fieldsOf(sample);
    const Status status = decode(c.input, fields);
    if (c.error == nullptr) {
      // The streamed operand is evaluated only when the expectation fails, so `error()` is not
      // called on a successful status.
      EXPECT_TRUE(status.has_value()) << status.error().message;
    } else {
      // Has to stop here, since the lines below read the error. The return leaves `runCases`
      // altogether, so the remaining cases of the table are not run either.
      ASSERT_FALSE(status.has_value());
      EXPECT_NE(status.error().message.find(c.error), std::string::npos) << status.error().message;
      // Holds for each failing case, whatever its input: a message stays on one line.
      EXPECT_EQ(status.error().message.find('\n'), std::string::npos);
    }
    // After a syntax error the record may be partly filled.
    if (c.error != kSyntax) {
      // The condition compares addresses, not characters. A separate "syntax error" literal might
      // have another address, and `filled`, which is empty in those cases, would then be compared
      // and fail.
      EXPECT_EQ(show(sample), c.filled);
    }
  }
}

TEST(JsonDecode, MatchesKeysExactlyThenIgnoringCase) {
  runCases({
      {"exact", R"({"type":"PAY","id":"7","amount":5})",
       "type=PAY id=7 amount=5 code=- CODE=- lines=[]", nullptr},
      {"other case", R"({"TYPE":"PAY","Id":"7","aMoUnT":5})",
       "type=PAY id=7 amount=5 code=- CODE=- lines=[]", nullptr},
      {"exact upper key", R"({"CODE":"u"})", "type=- id=- amount=-1 code=- CODE=u lines=[]", nullptr},
      {"exact lower key", R"({"code":"l"})", "type=- id=- amount=-1 code=l CODE=- lines=[]", nullptr},
      {"mixed case takes first folding key", R"({"Code":"m"})",
       "type=- id=- amount=-1 code=m CODE=- lines=[]", nullptr},
      {"not a prefix match", R"({"typ":"x","types":"y","":"z"})", kUntouched, nullptr},
      {"escaped key", R"({"\u0074ype":"PAY"})", "type=PAY id=- amount=-1 code=- CODE=- lines=[]",
       nullptr},
  });
}

// Only letters have a case: '_' and DEL, or '[' and '{', differ by the same
// bit as 'A' and 'a'.
TEST(JsonDecode, CaseFoldingIsForLettersOnly) {
  std::string value = "-";
  const Field fields[] = {{"a_b[", &value}};
  // Each of the three keys differs from `a_b[` by the bit 0x20 in a character that is no letter:
  // DEL (0x7F) for '_' (0x5F), '{' (0x7B) for '[' (0x5B), or both. Folding by setting that bit
  // blindly would match them all and overwrite the marker.
  EXPECT_TRUE(decode(R"({"a\u007fb{":"x","a\u007fb[":"y","a_b{":"z"})", fields).has_value());
  EXPECT_EQ(value, "-");
  // The counterpart: only the letters differ here, so the key has to match. Without this check a
  // table that matched nothing would pass.
  EXPECT_TRUE(decode(R"({"A_B[":"w"})", fields).has_value());
  EXPECT_EQ(value, "w");
}

// Members take effect in text order, and spellings that differ in case count as the same member. A
// null or a value of the wrong type does not undo an earlier value. A repeated list starts afresh:
// [a,b] followed by [c] leaves one item, shown as `c:0` because its count was not given.
TEST(JsonDecode, LaterDuplicateWins) {
  runCases({
      {"same key", R"({"type":"A","type":"B"})", "type=B id=- amount=-1 code=- CODE=- lines=[]", nullptr},
      {"case variants", R"({"type":"A","TYPE":"B","Type":"C"})",
       "type=C id=- amount=-1 code=- CODE=- lines=[]", nullptr},
      {"numbers", R"({"amount":1,"AMOUNT":2})", "type=- id=- amount=2 code=- CODE=- lines=[]", nullptr},
      {"null after value keeps value", R"({"type":"A","type":null})",
       "type=A id=- amount=-1 code=- CODE=- lines=[]", nullptr},
      {"wrong type after value keeps value", R"({"type":"A","type":5})",
       "type=A id=- amount=-1 code=- CODE=- lines=[]", "number into field \"type\" of type string"},
      {"list replaced", R"({"lines":[{"name":"a"},{"name":"b"}],"Lines":[{"name":"c"}]})",
       "type=- id=- amount=-1 code=- CODE=- lines=[c:0]", nullptr},
  });
}

// A null is accepted for text, number and list alike and writes nothing, so the markers survive. A
// null in place of the whole object counts as success too.
TEST(JsonDecode, NullLeavesMembersAsTheyAre) {
  runCases({
      {"every kind", R"({"type":null,"amount":null,"lines":null})", kUntouched, nullptr},
      {"top-level null", "null", kUntouched, nullptr},
      {"top-level null in white space", " \n\tnull\r\n ", kUntouched, nullptr},
  });
}

// A type mismatch does not end decoding: the value is skipped, the member keeps its marker and
// later members are still filled. The first mismatch in the text is the one reported. With
// `"amount":"5"` ahead of `"type":5` that is amount, although type comes first in the field table.
TEST(JsonDecode, WrongTypesLeaveMemberAndReportFirstError) {
  runCases({
      {"number for text", R"({"type":5,"id":"x"})", "type=- id=x amount=-1 code=- CODE=- lines=[]",
       "json: cannot unmarshal number into field \"type\" of type string"},
      {"bool for text", R"({"id":"x","type":true})", "type=- id=x amount=-1 code=- CODE=- lines=[]",
       "bool into field \"type\""},
      {"object for text, rest decoded", R"({"type":{"id":"inner"},"id":"x"})",
       "type=- id=x amount=-1 code=- CODE=- lines=[]", "object into field \"type\""},
      {"array for text", R"({"type":["a"],"amount":3})", "type=- id=- amount=3 code=- CODE=- lines=[]",
       "array into field \"type\""},
      {"first of several errors", R"({"amount":"5","type":5,"id":"x"})",
       "type=- id=x amount=-1 code=- CODE=- lines=[]", "string into field \"amount\" of type int64"},
      {"object for list", R"({"lines":{"name":"a"},"id":"x"})",
       "type=- id=x amount=-1 code=- CODE=- lines=[]", "object into field \"lines\""},
      {"string for list", R"({"lines":"a"})", kUntouched, "string into field \"lines\""},
  });
}

// A number fits only if it is written as an integer and lies within int64. 9223372036854775807 is
// stored, while one more is an error and leaves -1 in place. The spelling decides, not the value:
// `1.0` and `1e3` are refused though they are whole, and `-0` gives 0 while `-0.0` is refused.
TEST(JsonDecode, WholeNumbers) {
  const std::string filled = "type=- id=- amount=%s code=- CODE=- lines=[]";
  // Works on a copy of the template, so each call finds the `%s` again. It is an ordinary search
  // and replace; no printf formatting takes place.
  const auto with = [&](const char* amount) {
    std::string s = filled;
    return s.replace(s.find("%s"), 2, amount);
  };
  runCases({
      {"zero", R"({"amount":0})", with("0"), nullptr},
      {"minus zero", R"({"amount":-0})", with("0"), nullptr},
      {"negative", R"({"amount":-250})", with("-250"), nullptr},
      {"largest", R"({"amount":9223372036854775807})", with("9223372036854775807"), nullptr},
      {"smallest", R"({"amount":-9223372036854775808})", with("-9223372036854775808"), nullptr},
      {"above range", R"({"amount":9223372036854775808})", with("-1"), "number into field \"amount\""},
      {"below range", R"({"amount":-9223372036854775809})", with("-1"), "number into field \"amount\""},
      {"beyond 64 bits", R"({"amount":123456789012345678901234567890})", with("-1"), "number into"},
      {"fraction", R"({"amount":10.5})", with("-1"), "number into field \"amount\" of type int64"},
      {"zero fraction", R"({"amount":1.0})", with("-1"), "number into field \"amount\""},
      {"exponent", R"({"amount":1e3})", with("-1"), "number into field \"amount\""},
      {"minus zero fraction", R"({"amount":-0.0})", with("-1"), "number into field \"amount\""},
      {"string", R"({"amount":"10"})", with("-1"), "string into field \"amount\""},
      {"bool", R"({"amount":false})", with("-1"), "bool into field \"amount\""},
      {"beyond double range", R"({"amount":1e400})", with("-1"), "number into field \"amount\""},
  });
}

// Valid JSON of another type is a type error and not a syntax error, so these cases do check the
// record. The object inside the array must not be taken for the record, hence `type` stays at its
// marker.
TEST(JsonDecode, TopLevelValue) {
  runCases({
      {"empty object", "{}", kUntouched, nullptr},
      {"surrounding white space", " \t\r\n{\"id\":\"x\"} \t\r\n", "type=- id=x amount=-1 code=- CODE=- lines=[]",
       nullptr},
      {"array", R"([{"type":"A"}])", kUntouched, "json: cannot unmarshal array into a value of type object"},
      {"string", R"("PAY")", kUntouched, "string into a value of type object"},
      {"number", "5", kUntouched, "number into a value of type object"},
      {"bool", "true", kUntouched, "bool into a value of type object"},
  });
}

// Expected records are left empty because `runCases` does not compare them after a syntax error.
// The lengths given with the NUL inputs count the bytes by hand: `{"type":"A"}` is 12, the NUL 1
// and `{}` 2, which makes 15. Without a length the string would end at the NUL and the case would
// test valid input.
TEST(JsonDecode, SyntaxErrors) {
  runCases({
      {"empty", "", "", kSyntax},
      {"only white space", " \n ", "", kSyntax},
      {"trailing value", R"({"type":"A"}{})", "", kSyntax},
      {"trailing garbage", R"({"type":"A"} x)", "", kSyntax},
      {"unterminated", R"({"type":"A")", "", kSyntax},
      {"cut at a brace inside a string", R"({"type":"a})", "", kSyntax},
      {"length prefix", R"(12{"type":"A"})", "", kSyntax},
      {"single quotes", R"({'type':'A'})", "", kSyntax},
      {"trailing comma", R"({"type":"A",})", "", kSyntax},
      {"comment", R"({"type":"A"/**/})", "", kSyntax},
      {"byte order mark", "\xEF\xBB\xBF{}", "", kSyntax},
      {"raw control character in string", "{\"type\":\"a\nb\"}", "", kSyntax},
      {"leading zero", R"({"amount":01})", "", kSyntax},
      {"NaN", R"({"amount":NaN})", "", kSyntax},
      {"bad escape", R"({"type":"\x"})", "", kSyntax},
      {"number overflow followed by garbage", R"({"a":1e400 x})", "", kSyntax},
      {"NUL after the value", std::string("{\"type\":\"A\"}\0{}", 15), "", kSyntax},
      {"NUL after white space", std::string("null \0", 6), "", kSyntax},
      {"NUL inside a string", std::string("{\"type\":\"A\0\"}", 14), "", kSyntax},
      {"NUL between members", std::string("{\"type\":\"A\"\0}", 14), "", kSyntax},
  });
}

// A skipped value has to be passed over as a whole: keys inside it that happen to be ours fill
// nothing, and mismatches there are no error. `1e400` is fine in an unknown member, yet for
// `amount` it is reported.
TEST(JsonDecode, UnknownMembersAreSkippedWithTheirContents) {
  runCases({
      {"scalars", R"({"x":1,"y":"s","z":true,"w":null,"id":"x"})",
       "type=- id=x amount=-1 code=- CODE=- lines=[]", nullptr},
      {"nested keys of ours are not filled", R"({"x":{"type":"no","y":[{"id":"no"}]},"amount":4})",
       "type=- id=- amount=4 code=- CODE=- lines=[]", nullptr},
      {"arrays of arrays", R"({"x":[[1,[2,{"type":[]}]],{}],"type":"A"})",
       "type=A id=- amount=-1 code=- CODE=- lines=[]", nullptr},
      {"wrong types inside are not reported", R"({"x":{"amount":"s","type":5},"id":"x"})",
       "type=- id=x amount=-1 code=- CODE=- lines=[]", nullptr},
      {"numbers beyond double range", R"({"x":1e400,"y":-1e999,"z":1e-999,"type":"A"})",
       "type=A id=- amount=-1 code=- CODE=- lines=[]", nullptr},
  });
}

// An array element yields one item even if it is null or of the wrong type, so positions in the
// list match positions in the text: `[1,{"name":"b"},"s",[...]]` gives four items, with b second.
// Errors inside an item carry a dotted path such as `lines.name`.
TEST(JsonDecode, ObjectLists) {
  runCases({
      {"items in order", R"({"lines":[{"name":"a","count":1},{"NAME":"b","count":2}]})",
       "type=- id=- amount=-1 code=- CODE=- lines=[a:1,b:2]", nullptr},
      {"missing", R"({"id":"x"})", "type=- id=x amount=-1 code=- CODE=- lines=[]", nullptr},
      {"empty", R"({"lines":[]})", kUntouched, nullptr},
      {"null", R"({"lines":null})", kUntouched, nullptr},
      {"null item is an empty item", R"({"lines":[null,{"name":"b"}]})",
       "type=- id=- amount=-1 code=- CODE=- lines=[:0,b:0]", nullptr},
      {"wrong item keeps its place", R"({"lines":[1,{"name":"b"},"s",[{"name":"c"}]],"id":"x"})",
       "type=- id=x amount=-1 code=- CODE=- lines=[:0,b:0,:0,:0]",
       "number into an item of field \"lines\" of type object"},
      {"wrong member inside item", R"({"lines":[{"name":1,"count":2}],"type":"A"})",
       "type=A id=- amount=-1 code=- CODE=- lines=[:2]", "number into field \"lines.name\" of type string"},
      {"unknown members inside item", R"({"lines":[{"x":{"name":"no"},"name":"a"}]})",
       "type=- id=- amount=-1 code=- CODE=- lines=[a:0]", nullptr},
      {"members after the list", R"({"lines":[{"name":"a"}],"type":"T","amount":2})",
       "type=T id=- amount=2 code=- CODE=- lines=[a:0]", nullptr},
      // Such a number makes the text be read twice; the list is not doubled.
      {"number beyond double range after the list", R"({"lines":[{"name":"a"}],"x":1e400})",
       "type=- id=- amount=-1 code=- CODE=- lines=[a:0]", nullptr},
  });
}

// A list item that holds a list of its own. The inner container is a deque, so `objectList` is
// used with more than one container type.
struct Group {
  std::string Name;
  std::deque<Line> Lines;
};

// Points into `g`, including its inner list. When groups live in a vector, a table made for an
// earlier group may dangle once the vector grows.
std::vector<Field> fieldsOf(Group& g) {
  return {{"name", &g.Name}, {"lines", objectList(g.Lines, fieldsOf)}};
}

// The first group has its list ahead of its name, so decoding must find its way back from the
// inner items to the fields of the group. The mismatch in the second group must not keep the third
// from being read, and the "name" under "after" must not reach a group once the list has ended.
TEST(JsonDecode, ListsInsideListItems) {
  std::vector<Group> groups;
  const Field fields[] = {{"groups", objectList(groups, fieldsOf)}};
  const Status status = decode(
      R"({"groups":[{"lines":[{"name":"a"},{"name":"b","count":2}],"name":"g1"},)"
      R"({"name":"g2","lines":[{"count":"x"}]},{"name":"g3"}],"after":[{"name":"no"}]})",
      fields);
  ASSERT_FALSE(status.has_value());
  EXPECT_EQ(status.error().message,
            "json: cannot unmarshal string into field \"groups.lines.count\" of type int64");
  // Has to be an ASSERT, as the indexing below would run past the end of a shorter vector. The
  // same goes for the checks on the inner lists.
  ASSERT_EQ(groups.size(), 3u);
  EXPECT_EQ(groups[0].Name, "g1");
  ASSERT_EQ(groups[0].Lines.size(), 2u);
  EXPECT_EQ(groups[0].Lines[1].Name, "b");
  EXPECT_EQ(groups[0].Lines[1].Count, 2);
  EXPECT_EQ(groups[1].Name, "g2");
  ASSERT_EQ(groups[1].Lines.size(), 1u);
  EXPECT_EQ(groups[1].Lines[0].Count, 0);
  EXPECT_EQ(groups[2].Name, "g3");
  EXPECT_TRUE(groups[2].Lines.empty());
}

// A list member given without `clear` cannot be emptied, so a repeated
// member adds its items to the earlier ones.
TEST(JsonDecode, ListWithoutClearAddsOnRepeat) {
  std::vector<Line> lines;
  // The callable appends an item and returns the table that points into it. Its pointers hold only
  // until the next append, which may move the items.
  const Field fields[] = {{"lines", ObjectList{[&lines] { return fieldsOf(lines.emplace_back()); }}}};
  EXPECT_TRUE(decode(R"({"lines":[{"name":"a"}],"lines":[{"name":"b"}]})", fields).has_value());
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[1].Name, "b");
}

// Malformed UTF-8 and lone surrogate escapes inside a string are accepted, since the repair turns
// them into U+FFFD. A bare 0xFF outside a string stays an error, because a replacement character
// is no JSON value either. Range does not matter here, so `1e400` passes.
TEST(JsonValidate, AcceptsAnySingleValue) {
  for (const char* text : {"{}", "[]", "null", "true", " 5 ", "\"s\"", "-0.5e-3", "1e400", "[1e400,-1e400]",
                           "\"\xFF\"", R"(["\ud800"])"}) {
    EXPECT_TRUE(validate(text).has_value()) << text;
  }
  for (const char* text : {"", "1 2", "[", "{\"a\"}", "tru", "\xEF\xBB\xBF[]", "[1,]", "\xFF"}) {
    EXPECT_FALSE(validate(text).has_value()) << text;
  }
}

// Covers escapes and repair together. In the invalid UTF-8 case 0xFF is one bad unit and the
// cut-off pair E2 82 another, so two replacement characters precede the z. A damaged key is
// repaired as well, but then reads as a different name and fills nothing. The NUL case joins its
// expected text from pieces, as a single literal would be cut at the NUL.
TEST(JsonDecode, StringsAreUnescapedAndRepaired) {
  runCases({
      {"escapes", R"({"type":"q\" b\\ s\/ \b\f\n\r\t \u00e9\u20ac \ud83d\ude00"})",
       "type=q\" b\\ s/ \b\f\n\r\t \xC3\xA9\xE2\x82\xAC \xF0\x9F\x98\x80 id=- amount=-1 code=- CODE=- lines=[]",
       nullptr},
      {"NUL escape", R"({"type":"a\u0000b"})", std::string("type=a") + '\0' + "b id=- amount=-1 code=- CODE=- lines=[]",
       nullptr},
      {"raw UTF-8", "{\"type\":\"\xC3\xA9\xF0\x9F\x98\x80\"}",
       "type=\xC3\xA9\xF0\x9F\x98\x80 id=- amount=-1 code=- CODE=- lines=[]", nullptr},
      {"invalid UTF-8", "{\"type\":\"a\xFF\xE2\x82z\"}",
       "type=a\xEF\xBF\xBD\xEF\xBF\xBDz id=- amount=-1 code=- CODE=- lines=[]", nullptr},
      {"lone surrogates", R"({"type":"\ud800|\udc00|\ud83dx"})",
       "type=\xEF\xBF\xBD|\xEF\xBF\xBD|\xEF\xBF\xBDx id=- amount=-1 code=- CODE=- lines=[]", nullptr},
      {"invalid UTF-8 in a key", "{\"ty\xFFpe\":\"A\",\"id\":\"\xC0\"}",
       "type=- id=\xEF\xBF\xBD amount=-1 code=- CODE=- lines=[]", nullptr},
  });
}

TEST(JsonDecode, DeepNestingDoesNotExhaustTheStack) {
  // Deep enough that a reader using one stack frame per level would be likely to overflow a usual
  // stack.
  constexpr int kDepth = 200000;
  const std::string arrays = std::string(kDepth, '[') + std::string(kDepth, ']');
  std::string objects;
  // Each round opens one more object as the value of "a"; the innermost value is 1, followed by as
  // many closing braces.
  for (int i = 0; i < kDepth; ++i) objects += "{\"a\":";
  objects += "1" + std::string(kDepth, '}');

  runCases({
      {"deep arrays in unknown member", "{\"x\":" + arrays + ",\"type\":\"A\"}",
       "type=A id=- amount=-1 code=- CODE=- lines=[]", nullptr},
      {"deep objects in unknown member", "{\"x\":" + objects + ",\"type\":\"A\"}",
       "type=A id=- amount=-1 code=- CODE=- lines=[]", nullptr},
      {"deep arrays in a text member", "{\"type\":" + arrays + "}", kUntouched, "array into field \"type\""},
      {"deep arrays at top level", arrays, kUntouched, "array into a value of type object"},
      {"deep and unclosed", std::string(kDepth, '['), "", kSyntax},
  });
  EXPECT_TRUE(validate(objects).has_value());
}

// With no fields everything is unknown and skipped, yet the syntax is still checked: a missing
// value remains an error.
TEST(JsonDecode, EmptyFieldTableAcceptsAnyObject) {
  EXPECT_TRUE(decode(R"({"a":[1,{"b":null}],"c":"d"})", {}).has_value());
  EXPECT_FALSE(decode(R"({"a":})", {}).has_value());
}

TEST(JsonDecode, SyntaxErrorTextIsOneShortLine) {
  // An unterminated string of 5000 characters. The bound of 300 below fails if the message quotes
  // the input at length.
  const std::string longString = "{\"type\":\"" + std::string(5000, 'x');
  const Status status = decode(longString, {});
  ASSERT_FALSE(status.has_value());
  EXPECT_LT(status.error().message.size(), 300u) << status.error().message;
  // `rfind` with position 0 can match only at the very start, which makes this a prefix test.
  EXPECT_EQ(status.error().message.rfind("json: ", 0), 0u) << status.error().message;

  // The offending character is itself a newline, so a message that repeated it raw would break
  // into two lines.
  const Status control = decode("{\"type\":\"a\n\"}", {});
  ASSERT_FALSE(control.has_value());
  EXPECT_EQ(control.error().message.find('\n'), std::string::npos) << control.error().message;
}

struct SanitizeCase {
  const char* name;
  std::string input;
  std::string expected;
};

constexpr const char* kFffd = "\xEF\xBF\xBD";

TEST(JsonSanitize, ReplacesInvalidSequencesAndLoneSurrogates) {
  const std::string r = kFffd;
  const SanitizeCase cases[] = {
      {"empty", "", ""},
      {"valid multibyte", "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\xF4\x8F\xBF\xBF",
       "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\xF4\x8F\xBF\xBF"},
      {"stray continuation", "a\x80z", "a" + r + "z"},
      {"invalid lead bytes", "\xC0\xC1\xF5\xFF", r + r + r + r},
      {"overlong two bytes", "\xC0\x80", r + r},
      {"overlong three bytes", "\xE0\x9F\x80", r + r + r},
      {"truncated three bytes is one subpart", "\xE2\x82z", r + "z"},
      {"truncated four bytes is one subpart", "\xF0\x9F\x98", r},
      {"encoded surrogate", "\xED\xA0\x80", r + r + r},
      {"above U+10FFFF", "\xF4\x90\x80\x80", r + r + r + r},
      {"mixed subparts", "\x61\xF1\x80\x80\xE1\x80\xC2\x62\x80\x63\x80\xBF\x64",
       "a" + r + r + r + "b" + r + "c" + r + r + "d"},
      {"high surrogate alone", R"("\ud800")", R"("\ufffd")"},
      {"low surrogate alone", R"("\uDC00")", R"("\ufffd")"},
      {"pair kept", R"("\ud83d\ude00")", R"("\ud83d\ude00")"},
      {"high then other escape", R"("\ud83d\u0041")", R"("\ufffd\u0041")"},
      {"high then pair", R"("\ud83d\ud83d\ude00")", R"("\ufffd\ud83d\ude00")"},
      {"reversed pair", R"("\ude00\ud83d")", R"("\ufffd\ufffd")"},
      {"high at the end", R"("x\uD83D)", R"("x\ufffd)"},
      {"escaped backslash is no escape", R"("\\ud800")", R"("\\ud800")"},
      {"escape after escaped backslash", R"("\\\ud800")", R"("\\\ufffd")"},
      {"short escape left to the parser", R"("\ud8")", R"("\ud8")"},
      {"both kinds", "\"\xFF\\ud800\"", "\"" + r + "\\ufffd\""},
      {"backslash before invalid byte", "\"\\\xFF\"", "\"\\" + r + "\""},
  };
  for (const SanitizeCase& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(sanitize(c.input), c.expected);
    std::string scratch;
    // The view returned here may refer to `c.input` or to `scratch`; both outlive the comparison.
    EXPECT_EQ(sanitize(c.input, scratch), c.expected);
  }
}

TEST(JsonSanitize, CleanInputIsReturnedItself) {
  // Holds a raw multibyte character and several escapes, so the scan has to leave its eight-byte
  // steps and still find nothing to repair.
  const std::string clean = R"({"type":"PAY","amount":"10.00","note":"\u00e9 \" \\ é"})";
  std::string scratch;
  const std::string_view result = sanitize(clean, scratch);
  // Compares addresses and not contents: clean text must come back as a view of the input, without
  // a copy.
  EXPECT_EQ(result.data(), clean.data());
  EXPECT_TRUE(scratch.empty());
}

// The clean scan reads eight bytes at a time; a problem at any offset of
// such a block must still be found.
TEST(JsonSanitize, FindsProblemsAtEveryOffset) {
  // Covers three blocks of eight. With `at` = 11 the first block is skipped whole, the word at 8
  // is not plain, and the scan then moves by single bytes until it stops at 11.
  for (std::size_t at = 0; at < 24; ++at) {
    // The two problems exercise both halves of the word test: 0xFF has its high bit set, whereas
    // the lone low surrogate escape is pure ASCII and is noticed only by its backslash.
    for (const std::string& bad : {std::string("\xFF"), std::string("\\udc00")}) {
      const std::string input = std::string(at, 'a') + bad + std::string(17, 'b');
      const std::string replaced = bad == "\xFF" ? kFffd : "\\ufffd";
      EXPECT_EQ(sanitize(input), std::string(at, 'a') + replaced + std::string(17, 'b')) << at;
    }
  }
}

TEST(JsonHideMembers, HidesEachValueOfTheKeyAndNothingElse) {
  const std::pair<std::string, std::string> cases[] = {
      {R"({"type":"AUTH","tid":"T1","mid":"M1","token":"s3cret"})",
       R"({"type":"AUTH","tid":"T1","mid":"M1","token":"***"})"},
      {"{ \"token\"\t:\n \"a \\\"b\\\" c\" , \"x\":1}", "{ \"token\"\t:\n \"***\" , \"x\":1}"},
      {R"({"TOKEN":"a","Token":"b","tOkEn":""})", R"({"TOKEN":"***","Token":"***","tOkEn":"***"})"},
      {R"({"\u0074oken":"a","to\u006Ben":"b","tok\/en":"c"})",
       R"({"\u0074oken":"***","to\u006Ben":"***","tok\/en":"c"})"},
      {R"({"token":12345,"n":null})", R"({"token":"***","n":null})"},
      {R"({"token":null})", R"({"token":"***"})"},
      {R"({"token":{"a":"}","b":[1,{"c":"]"}]},"x":"y"})", R"({"token":"***","x":"y"})"},
      {R"({"token":["a","b"]})", R"({"token":"***"})"},
      {R"({"a":{"token":"x"},"b":[{"token":1},{"other":"token"}]})",
       R"({"a":{"token":"***"},"b":[{"token":"***"},{"other":"token"}]})"},
      // Not the key: a value, another key, a key's text inside a string.
      {R"({"x":"token","tokens":"a","token2":"b","my token":"c"})",
       R"({"x":"token","tokens":"a","token2":"b","my token":"c"})"},
      {R"({"note":"\"token\":\"x\"","t":"\\"})", R"({"note":"\"token\":\"x\"","t":"\\"})"},
      {R"({"\u0174oken":"a","token\n":"b"})", R"({"\u0174oken":"a","token\n":"b"})"},
      // Not JSON: as far as it reads like it.
      {R"({"token":"abc)", R"({"token":"***")"},
      {R"({"token": })", R"({"token": })"},
      {R"({"token":)", R"({"token":)"},
      {R"(garbage "token" : x, "token")", R"(garbage "token" : "***", "token")"},
      {"", ""},
  };
  for (const auto& [text, want] : cases) {
    SCOPED_TRACE(text);
    // The replacement goes in verbatim, so it brings its own quotes. That keeps the result valid
    // JSON even where a number, null or object stood.
    EXPECT_EQ(hideMembers(text, "token", "\"***\""), want);
    // Where the decoder reads a token, it reads the hidden value.
    if (validate(text).has_value()) {
      std::string token = "-";
      const Field fields[] = {{"token", &token}};
      // The marker tells a token that was read from one that is missing, null or nested deeper. An
      // empty token differs from "-" and is checked too.
      if (decode(text, fields).has_value() && token != "-") {
        std::string shown;
        const Field again[] = {{"token", &shown}};
        // Ties the two key matchers together: whichever spelling or duplicate the decoder settles
        // on, `hideMembers` must have replaced that value. If the decoder matched keys more
        // loosely, a real token would appear here.
        ASSERT_TRUE(decode(hideMembers(text, "token", "\"***\""), again).has_value());
        EXPECT_EQ(shown, "***");
      }
    }
  }
}

}  // namespace
}  // namespace tavrin::json
