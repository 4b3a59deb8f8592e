/*
 * Checks how a byte stream is cut into messages, whatever the reads it arrives in. The feed
 * helpers play the socket: they offer each read to the stream until it asks for more, collect the
 * messages handed out and stop at the first break. The tests then compare that list and the broken
 * flag, covering cuts inside a message, stray bytes between messages and the length limit.
 */
#include "message_stream.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

namespace bench {
namespace {

struct Fed {
  std::vector<std::string> messages;
  bool broken = false;
};

// Feeds `reads` one after another, as the socket hands them over.
Fed feed(MessageStream& stream, const std::vector<std::string>& reads) {
  Fed fed;
  for (const std::string& read : reads) {
    std::string_view bytes = read, message;
    for (;;) {
      const MessageStream::Next next = stream.next(bytes, message);
      if (next == MessageStream::kMore) break;
      if (next == MessageStream::kBroken) {
        fed.broken = true;
        return fed;
      }
      // Copied at once, as the view holds only until the next call.
      fed.messages.emplace_back(message);
    }
  }
  return fed;
}

Fed feed(const std::vector<std::string>& reads) {
  MessageStream stream;
  return feed(stream, reads);
}

TEST(MessageStream, CutsMessagesWrittenBackToBack) {
  // The brace inside the string "}" must not count as the end of the object.
  const Fed fed = feed({R"({"type":"PAYACK"}{"type":"PAYADV","x":{"y":"}"}})"});
  EXPECT_FALSE(fed.broken);
  EXPECT_EQ(fed.messages,
            (std::vector<std::string>{R"({"type":"PAYACK"})", R"({"type":"PAYADV","x":{"y":"}"}})"}));
}

TEST(MessageStream, LeavesOutWhiteSpaceBetweenMessages) {
  const Fed fed = feed({" \r\n\t{\"a\":\"1\"}\n", "  {\"b\":\"2\"} "});
  EXPECT_FALSE(fed.broken);
  EXPECT_EQ(fed.messages, (std::vector<std::string>{R"({"a":"1"})", R"({"b":"2"})"}));
}

TEST(MessageStream, JoinsAMessageCutAtAnyByte) {
  const std::string first = R"({"type":"PAYADV","id":"0-1","note":"a \"}\" b","n":{"m":"{"}})";
  const std::string second = R"({"type":"STTL"})";
  const std::string all = first + "\n" + second;
  // Both ends are included, so an empty first read and an empty last one are tried too.
  for (std::size_t cut = 0; cut <= all.size(); ++cut) {
    const Fed fed = feed({all.substr(0, cut), all.substr(cut)});
    EXPECT_FALSE(fed.broken) << "cut at " << cut;
    EXPECT_EQ(fed.messages, (std::vector<std::string>{first, second})) << "cut at " << cut;
  }
}

TEST(MessageStream, KeepsAnOpeningBraceThatEndsARead) {
  const Fed fed = feed({R"({"type":"PAYACK"}{)", R"("type":"PAYADV"})"});
  EXPECT_EQ(fed.messages, (std::vector<std::string>{R"({"type":"PAYACK"})", R"({"type":"PAYADV"})"}));
}

TEST(MessageStream, JoinsAMessageOverManyReads) {
  std::vector<std::string> reads;
  // Nine one-byte reads: eight gather in pending_ and the ninth completes the message.
  for (char c : std::string(R"({"a":"b"})")) reads.emplace_back(1, c);
  EXPECT_EQ(feed(reads).messages, (std::vector<std::string>{R"({"a":"b"})"}));
}

TEST(MessageStream, BreaksOnOtherBytesBetweenMessagesAfterHandingOutThoseBefore) {
  const Fed fed = feed({R"({"a":"1"} x{"b":"2"})"});
  EXPECT_TRUE(fed.broken);
  EXPECT_EQ(fed.messages, (std::vector<std::string>{R"({"a":"1"})"}));
  EXPECT_TRUE(feed({R"("a":"1"})"}).broken);
  // The first object is whole; the extra brace after it then stands between messages.
  EXPECT_TRUE(feed({R"({"a":"1"}})"}).broken);
}

TEST(MessageStream, BreaksOnAMessageLongerThanTheLimit) {
  const std::string filler(MessageStream::kMaxMessage / 4, 'x');
  MessageStream stream;
  // 6 bytes and three quarters of the limit make 786438, still under 1048576; the fourth quarter,
  // fed to the same stream, makes 1048582 and breaks it.
  Fed fed = feed(stream, {"{\"a\":\"", filler, filler, filler});
  EXPECT_FALSE(fed.broken);
  fed = feed(stream, {filler});
  EXPECT_TRUE(fed.broken);
}

TEST(MessageStream, ACompleteMessageIsHandedOutWhateverItsLength) {
  // The value alone fills the limit and the message is 8 bytes longer, yet it passes: the limit is
  // checked only while a message is unfinished, and this one ends within its first read.
  const std::string value(MessageStream::kMaxMessage, 'x');
  const std::string message = "{\"a\":\"" + value + "\"}";
  const Fed fed = feed({message});
  EXPECT_FALSE(fed.broken);
  ASSERT_EQ(fed.messages.size(), 1u);
  EXPECT_EQ(fed.messages[0].size(), message.size());
}

}  // namespace
}  // namespace bench
