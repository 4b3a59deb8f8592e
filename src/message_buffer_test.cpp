#include "message_buffer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

namespace tavrin {
namespace {

// One read of `bytes` (at most a read buffer's worth) into `buffer`.
void receive(MessageBuffer& buffer, std::string_view bytes) {
  ASSERT_LE(bytes.size(), kReadBufferSize);
  std::memcpy(buffer.readSpace(), bytes.data(), bytes.size());
  buffer.received(bytes.size());
}

// Every message text taken from `buffer` until it wants more.
std::vector<std::string> takeAll(MessageBuffer& buffer) {
  std::vector<std::string> out;
  std::string_view message;
  MessageBuffer::Taken taken;
  while ((taken = buffer.take(message)) == MessageBuffer::Taken::Message) out.emplace_back(message);
  EXPECT_EQ(taken, MessageBuffer::Taken::More);
  return out;
}

const std::string kLong = R"({"type":"PAYADVACK","id":")" + std::string(5000, 'x') + R"("})";

struct Case {
  const char* name;
  std::string stream;
  std::vector<std::string> messages;
  std::size_t kept;  // bytes of an unfinished message left at the end
};

TEST(MessageBufferTest, TakesMessagesWhateverTheReads) {
  const Case cases[] = {
      {"several messages in one read", R"({"a":1}{"b":2}{"c":3})",
       {R"({"a":1})", R"({"b":2})", R"({"c":3})"}, 0},
      {"an unfinished message is kept", R"({"a":1}{"b":)", {R"({"a":1})"}, 5},
      {"a message longer than a read", kLong + R"({"a":1})", {kLong, R"({"a":1})"}, 0},
      {"bytes before a message belong to it", "\n{\"a\":1}\n", {"\n{\"a\":1}"}, 1},
  };
  for (const Case& c : cases) {
    for (std::size_t read : {std::size_t{1}, std::size_t{7}, std::size_t{100}, kReadBufferSize}) {
      MessageBuffer buffer;
      std::vector<std::string> got;
      for (std::size_t at = 0; at < c.stream.size(); at += read) {
        receive(buffer, std::string_view(c.stream).substr(at, read));
        for (std::string& m : takeAll(buffer)) got.push_back(std::move(m));
      }
      EXPECT_EQ(got, c.messages) << c.name << ", reads of " << read;
      EXPECT_EQ(buffer.kept(), c.kept) << c.name << ", reads of " << read;
    }
  }
}

// Sessions on one thread share its read buffer: what one keeps of a read
// survives the others' reads into it.
TEST(MessageBufferTest, WhatASessionKeepsSurvivesAnotherSessionsRead) {
  MessageBuffer first, second;
  std::string_view message;
  receive(first, R"({"a":1}{"b":2}{"c":)");
  ASSERT_EQ(first.take(message), MessageBuffer::Taken::Message);
  EXPECT_EQ(message, R"({"a":1})");
  // The first session handles its message and waits; the second reads.
  receive(second, R"({"x":"overwritten"}{"y":)");
  EXPECT_EQ(takeAll(second), std::vector<std::string>{R"({"x":"overwritten"})"});
  EXPECT_EQ(takeAll(first), std::vector<std::string>{R"({"b":2})"});
  receive(second, "9}");
  EXPECT_EQ(takeAll(second), std::vector<std::string>{R"({"y":9})"});
  receive(first, "3}");
  EXPECT_EQ(takeAll(first), std::vector<std::string>{R"({"c":3})"});
  EXPECT_EQ(first.kept() + second.kept(), 0u);
}

// A session waiting for bytes with no message begun keeps nothing, however
// its last messages came.
TEST(MessageBufferTest, KeepsNothingBetweenMessages) {
  for (const std::vector<std::string>& reads : std::vector<std::vector<std::string>>{
           {R"({"a":1})"},
           {R"({"a":1}{"b":2})"},
           {R"({"a")", R"(:1}{"b":2})"},
           {kLong.substr(0, kReadBufferSize), kLong.substr(kReadBufferSize)},
       }) {
    MessageBuffer buffer;
    std::size_t messages = 0;
    for (const std::string& read : reads) {
      receive(buffer, read);
      messages += takeAll(buffer).size();
    }
    EXPECT_GE(messages, 1u) << reads.front();
    EXPECT_EQ(buffer.kept(), 0u) << reads.front();
  }
}

// The bound counts every byte of one message, whichever reads brought it.
TEST(MessageBufferTest, RefusesAMessagePastTheBound) {
  for (bool closed : {false, true}) {
    MessageBuffer buffer;
    std::string_view message;
    std::string read(kReadBufferSize, 'x');
    read.front() = '{';
    MessageBuffer::Taken taken = MessageBuffer::Taken::More;
    std::size_t received = 0;
    while (taken == MessageBuffer::Taken::More && received <= kMaxMessageText) {
      if (closed && received + read.size() > kMaxMessageText) read.back() = '}';
      receive(buffer, read);
      received += read.size();
      taken = buffer.take(message);
      read.front() = 'x';
    }
    EXPECT_EQ(taken, MessageBuffer::Taken::TooLong) << closed;
    EXPECT_GT(received, kMaxMessageText) << closed;
    EXPECT_LE(buffer.kept(), kMaxMessageText) << closed;
  }
}

}  // namespace
}  // namespace tavrin
