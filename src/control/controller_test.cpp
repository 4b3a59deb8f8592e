#include "control/controller.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <iterator>
#include <string>
#include <utility>

namespace tavrin::control {
namespace {

using nlohmann::json;

class ControllerLogTest : public ::testing::Test {
 protected:
  ControllerLogTest()
      : waker_(std::move(platform::Waker::open()).value()), controller_(config_, *waker_) {
    controller_.listening({"127.0.0.1", 8181});
  }

  // The message log as GET /api/messages gives it, and the answer's size.
  json messages(std::size_t* bytes = nullptr) {
    web::Request request;
    request.method = "GET";
    request.path = "/api/messages";
    request.headers = {{"Host", "127.0.0.1:8181"}};
    web::Response answer = controller_.handle(request);
    EXPECT_EQ(answer.status, 200) << answer.body;
    if (bytes != nullptr) *bytes = answer.body.size();
    return json::parse(answer.body)["messages"];
  }

  domain::Config config_;
  std::unique_ptr<platform::Waker> waker_;
  Controller controller_;
};

// A message as the session hands it to its observer.
ReceivedMessage received(std::string_view text) {
  ReceivedMessage m;
  m.text = text;
  return m;
}

// {"type":"PAY","pad":"..."} of exactly `size` bytes, the pad made of `fill`.
std::string message(std::size_t size, char fill = 'x') {
  const std::string head = R"({"type":"PAY","pad":")";
  return head + std::string(size - head.size() - 2, fill) + "\"}";
}

TEST_F(ControllerLogTest, KeepsTheNewestMessagesWithinItsBytes) {
  constexpr std::size_t kMiB = 1024 * 1024;
  // Whole messages of nearly 1 MiB; then three whose control characters
  // take six bytes each in an entry.
  for (int i = 0; i < 40; ++i) controller_.messageReceived(received(message(kMiB - 100)));
  std::size_t bytes = 0;
  json kept = messages(&bytes);
  EXPECT_LE(bytes, Controller::kLogBytes + 1024);
  ASSERT_GE(kept.size(), 10u);
  EXPECT_LT(kept.size(), 17u);
  for (std::size_t i = 0; i < kept.size(); ++i) {
    EXPECT_EQ(kept[i]["seq"], 40 - kept.size() + 1 + i);
    EXPECT_EQ(kept[i]["raw"], message(kMiB - 100));
    EXPECT_FALSE(kept[i].contains("truncated"));
  }

  for (int i = 0; i < 3; ++i) controller_.messageSent(message(kMiB - 100, '\x01'));
  kept = messages(&bytes);
  EXPECT_LE(bytes, Controller::kLogBytes + 1024);
  ASSERT_FALSE(kept.empty());
  EXPECT_EQ(kept.back()["seq"], 43);
  EXPECT_EQ(kept.back()["raw"], message(kMiB - 100, '\x01'));

  // Small messages fill the place again, up to the count.
  for (std::size_t i = 0; i < Controller::kLogLength + 1; ++i) {
    controller_.messageReceived(received(message(64)));
  }
  kept = messages();
  ASSERT_EQ(kept.size(), Controller::kLogLength);
  EXPECT_EQ(kept.front()["seq"], 43 + 2);
  EXPECT_EQ(kept.back()["seq"], 43 + Controller::kLogLength + 1);
}

TEST_F(ControllerLogTest, CutsALongerMessageAtACharacter) {
  // Two-byte characters from an odd offset: the bound falls inside one.
  const std::string text = "{\"a\":\"" + std::string(1, 'x') + [] {
    std::string pad;
    for (int i = 0; i < 1024 * 1024; ++i) pad += "\xc3\xa9";
    return pad;
  }() + "\"}";
  ASSERT_GT(text.size(), Controller::kMessageBytes);
  controller_.messageReceived(received(text));
  controller_.messageReceived(received(message(100)));
  json kept = messages();
  ASSERT_EQ(kept.size(), 2u);
  const std::string raw = kept[0]["raw"];
  EXPECT_EQ(raw.size(), Controller::kMessageBytes - 1);
  EXPECT_EQ(raw, text.substr(0, raw.size()));
  EXPECT_EQ(kept[0]["truncated"], text.size());
  EXPECT_EQ(kept[0]["type"], "");
  EXPECT_EQ(kept[1]["raw"], message(100));
  EXPECT_FALSE(kept[1].contains("truncated"));
}

TEST_F(ControllerLogTest, HidesTheTokenOfEveryMessage) {
  const std::string auth = R"({"type":"AUTH","tid":"T1","mid":"M1","token":"s3cret"})";
  controller_.messageSent(auth);
  controller_.messageReceived(received(R"({"type":"AUTH","result":"OK", "Token" : {"v":"s3cret"}})"));
  json kept = messages();
  ASSERT_EQ(kept.size(), 2u);
  EXPECT_EQ(kept[0]["type"], "AUTH");
  EXPECT_EQ(kept[0]["raw"], R"({"type":"AUTH","tid":"T1","mid":"M1","token":"***"})");
  EXPECT_EQ(kept[1]["raw"], R"({"type":"AUTH","result":"OK", "Token" : "***"})");
}

// The record's type is the one the session routes the message by, however
// the key is written; a text the session cannot route is logged without one.
TEST_F(ControllerLogTest, LogsTheTypeTheSessionReads) {
  const std::pair<std::string, std::string> cases[] = {
      {R"({"type":"PAY","id":"1"})", "PAY"},
      {R"({"TYPE":"PAY","id":"1"})", "PAY"},
      {R"({"Type":"REFUND","amount":10})", "REFUND"},
      {R"({"type":"VOID","TYPE":"PAY","ok":true})", "PAY"},
      {"{\"type\":\"IRIS\",\"note\":\"\xFF\",\"n\":1}", "IRIS"},
      {R"({"type":5})", ""},
      {"not json", ""},
  };
  for (const auto& [text, type] : cases) controller_.messageReceived(received(text));
  json kept = messages();
  ASSERT_EQ(kept.size(), std::size(cases));
  for (std::size_t i = 0; i < kept.size(); ++i) {
    SCOPED_TRACE(cases[i].first);
    EXPECT_EQ(kept[i]["type"], cases[i].second);
  }
}

// The session's side of one exchange: what it wrote, and what it read,
// with their stamps.
void wrote(Controller& c, std::string_view text, std::int64_t at) {
  MessageFields fields;
  ASSERT_TRUE(quickMessageFields(text, fields)) << text;
  c.messageWritten(text, fields, at);
}

void read(Controller& c, std::string_view text, std::int64_t at) {
  ReceivedMessage m = received(text);
  ASSERT_TRUE(quickMessageFields(text, m.fields)) << text;
  m.at = at;
  c.messageReceived(m);
}

TEST_F(ControllerLogTest, StatusShowsWhatWaitsForTheGatewayAndItsLastReplyTimes) {
  const auto gateway = [this] {
    web::Request request;
    request.method = "GET";
    request.path = "/api/status";
    request.headers = {{"Host", "127.0.0.1:8181"}};
    return json::parse(controller_.handle(request).body)["gateway"];
  };
  // 2026-12-16T10:00:00Z, in ns.
  constexpr std::int64_t t0 = 1'797'415'200'000'000'000;
  constexpr std::int64_t ms = 1'000'000;
  wrote(controller_, R"({"type":"AUTH","tid":"T1","mid":"M1","token":"s"})", t0);
  wrote(controller_, R"({"id":"a1","type":"PAYADV","result":"SUCCESS"})", t0 + 5 * ms);
  json g = gateway();
  ASSERT_EQ(g["pending"].size(), 2u) << g;
  EXPECT_EQ(g["pending"][0], json::parse(
      R"({"id":null,"type":"AUTH","sent":"2026-12-16T10:00:00.000Z","overdue":false})"));
  EXPECT_EQ(g["pending"][1], json::parse(
      R"({"id":"a1","type":"PAYADV","sent":"2026-12-16T10:00:00.005Z","overdue":false})"));
  EXPECT_TRUE(g["lastReplyMs"]["PAYADV"].is_null());

  read(controller_, R"({"type":"AUTH","result":"OK"})", t0 + 2 * ms);
  read(controller_, R"({"type":"PAYADVACK","id":"a1","result":"DECLINED"})", t0 + 12'500'000);
  g = gateway();
  EXPECT_EQ(g["pending"], json::array()) << g;
  EXPECT_DOUBLE_EQ(g["lastReplyMs"]["AUTH"].get<double>(), 2.0);
  EXPECT_DOUBLE_EQ(g["lastReplyMs"]["PAYADV"].get<double>(), 7.5);
  EXPECT_TRUE(g["lastReplyMs"]["STTL"].is_null());
  EXPECT_EQ(g["checks"]["refused"], 1);
  EXPECT_EQ(g["checks"].size(), kGatewayChecks);

  // Ended by the gateway with an advice waiting: judged, and no longer shown.
  wrote(controller_, R"({"id":"a2","type":"VOIDADV","result":"SUCCESS"})", t0 + 20 * ms);
  controller_.sessionEnded(true, t0 + 21 * ms);
  g = gateway();
  EXPECT_EQ(g["pending"], json::array());
  EXPECT_EQ(g["checks"]["unacknowledged"], 1);
  EXPECT_EQ(g["checks"]["closedWithPending"], 1);
}

}  // namespace
}  // namespace tavrin::control
