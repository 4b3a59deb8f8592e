#include "framing.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tavrin {
namespace {

// Splits `stream` into message texts, feeding it in chunks of `chunk` bytes.
std::vector<std::string> frames(std::string_view stream, std::size_t chunk,
                                std::string* rest = nullptr) {
  FrameScanner scanner;
  std::vector<std::string> out;
  std::string current;
  while (!stream.empty()) {
    std::string_view piece = stream.substr(0, chunk);
    stream.remove_prefix(piece.size());
    while (!piece.empty()) {
      std::size_t n = scanner.scan(piece);
      if (n == std::string_view::npos) {
        current.append(piece);
        break;
      }
      current.append(piece.substr(0, n));
      out.push_back(current);
      current.clear();
      piece.remove_prefix(n);
    }
  }
  if (rest != nullptr) *rest = current;
  return out;
}

struct FrameCase {
  const char* stream;
  std::vector<std::string> messages;
  const char* rest;
};

TEST(FramingTest, CutsMessagesWhateverTheChunking) {
  const FrameCase cases[] = {
      {R"({"type":"PAY"}{"type":"VOID"})", {R"({"type":"PAY"})", R"({"type":"VOID"})"}, ""},
      // A separator after a message begins the next message text.
      {"{\"a\":1}\n{\"b\":2}\n", {"{\"a\":1}", "\n{\"b\":2}"}, "\n"},
      // Braces inside strings, escaped quotes and nested objects do not end it.
      {R"({"id":"a}b"})", {R"({"id":"a}b"})"}, ""},
      {R"({"id":"q\"}"}x)", {R"({"id":"q\"}"})"}, "x"},
      {R"({"id":"back\\"}{"n":{"m":{}}})", {R"({"id":"back\\"})", R"({"n":{"m":{}}})"}, ""},
      // A closing brace before any opening brace ends the text at once.
      {"junk}{\"a\":1}", {"junk}", "{\"a\":1}"}, ""},
      // Quotes before the object do not start a string.
      {"\"}{\"a\":1}", {"\"}", "{\"a\":1}"}, ""},
      // An unfinished message stays pending.
      {R"({"type":"PAY","amount":"1)", {}, R"({"type":"PAY","amount":"1)"},
  };
  for (const FrameCase& c : cases) {
    for (std::size_t chunk : {std::size_t{1}, std::size_t{2}, std::size_t{7}, std::size_t{4096}}) {
      std::string rest;
      EXPECT_EQ(frames(c.stream, chunk, &rest), c.messages) << c.stream << " chunk " << chunk;
      EXPECT_EQ(rest, c.rest) << c.stream << " chunk " << chunk;
    }
  }
}

class WriterTest : public ::testing::Test {
 protected:
  std::vector<std::string> writes;
  bool failNext = false;
  BufferedWriter writer{8, [this](std::string_view bytes) -> Task<Status> {
                          if (failNext) co_return Error{"broken pipe"};
                          writes.emplace_back(bytes);
                          co_return Status{};
                        }};

  // The sink never waits, so each call finishes at once.
  static Status now(Task<Status> task) {
    task.start();
    EXPECT_TRUE(task.done());
    return task.result();
  }
  Status write(std::string_view text) { return now(writer.write(text)); }
  Status flush() { return now(writer.flush()); }
};

TEST_F(WriterTest, BuffersUntilFlushAndWritesLongTextsDirectly) {
  ASSERT_TRUE(write("abc").has_value());
  EXPECT_TRUE(writes.empty());
  ASSERT_TRUE(flush().has_value());
  ASSERT_TRUE(write("0123456789").has_value());  // longer than the buffer
  ASSERT_TRUE(flush().has_value());
  ASSERT_TRUE(write("xyz").has_value());
  ASSERT_TRUE(write("1234567").has_value());  // fills the buffer on the way
  ASSERT_TRUE(flush().has_value());
  EXPECT_EQ(writes, (std::vector<std::string>{"abc", "0123456789", "xyz12345", "67"}));
}

TEST_F(WriterTest, FirstFailureSticks) {
  ASSERT_TRUE(write("abc").has_value());
  failNext = true;
  Status flushed = flush();
  ASSERT_FALSE(flushed.has_value());
  EXPECT_EQ(flushed.error().message, "broken pipe");
  failNext = false;
  Status appended = write("x");
  ASSERT_FALSE(appended.has_value());
  EXPECT_EQ(appended.error().message, "broken pipe");
  EXPECT_FALSE(flush().has_value());
  EXPECT_TRUE(writes.empty());
}

}  // namespace
}  // namespace tavrin
