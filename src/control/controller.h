// tavrin's control API: what a test or a tester's browser may see and
// change of a running terminal. It keeps the session's message log, the
// rules queued for the next request and the configured rules as they now
// stand, and answers the API's requests on the HTTP server's threads; the
// session reads what it needs on its own thread, each side under one lock,
// so no client can hold up a reply to the gateway.
//
// As the session's observer it also judges the gateway's answers as the
// fleet does (gateway_checks.h): which exchanges still wait for the
// gateway's reply, how long its last replies took, and what its answers
// broke, for the status. It only observes: what the session sends, and
// when, stays as it was.
//
// Every request passes four checks in turn before it is answered: its Host
// names this API (the listening address, loopback with the listening port,
// or a name of `controlHosts`), against DNS rebinding; it comes from no
// other origin, against a page in the tester's browser; it shows the token
// when one is set; and a body it carries is JSON.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "domain/config.h"
#include "gateway_checks.h"
#include "platform/platform.h"
#include "session.h"
#include "support/endpoint.h"
#include "web/http_server.h"

namespace tavrin::control {

class Controller final : public SessionObserver, public SessionControl, private GatewayVerdicts {
 public:
  // `waker` wakes the session's waiting read for a settlement. The
  // configuration's `controlHosts` must have been checked.
  Controller(const domain::Config& config, platform::Waker& waker);

  // The address the API's server listens on, with its port. Until it is
  // given, no Host is taken for this API's.
  void listening(const web::Endpoint& bound);

  // GET /, /api/status, /api/messages, /api/events, /api/next,
  // /api/scenarios and POST /api/settlement; any thread.
  web::Response handle(const web::Request& request);

  // Whether the session's connection is open, for the status and for a
  // settlement.
  void setConnected(bool connected);

  // The session's side.
  void requestReceived(RequestKind kind) override;
  void replySent(RequestKind, ReplyKind, std::chrono::nanoseconds) override {}
  void scenarioApplied(RequestKind, std::size_t) override {}
  void requestHandled(RequestKind, std::chrono::nanoseconds) override {}
  void messageReceived(const ReceivedMessage& message) override;
  void messageSent(std::string_view text) override { log("out", text); }
  void messageWritten(std::string_view text, const MessageFields& fields,
                      std::int64_t writtenAt) override;
  void adviceWithheld(std::string_view id, std::int64_t at) override;
  void sessionEnded(bool byGateway, std::int64_t at) override;
  std::optional<std::pair<std::size_t, domain::Scenario>> takeNext(
      RequestKind kind, std::string_view amount) override;
  std::shared_ptr<const std::vector<domain::Scenario>> rules() override;
  bool takeSettlement() override;

  // The most messages the log keeps, and the most bytes their entries
  // take in all; older ones are dropped.
  static constexpr std::size_t kLogLength = 10'000;
  static constexpr std::size_t kLogBytes = 16 * 1024 * 1024;
  // The most of one message's text an entry keeps; the rest is cut off.
  static constexpr std::size_t kMessageBytes = 1024 * 1024;
  // The most event streams open at once. Each holds one of the server's
  // connection places while it lasts, so most are always left for the
  // rest of the API; one more is refused with 503 and tried again later.
  static constexpr std::size_t kMostStreams = 4;

 private:
  struct Entry {
    std::uint64_t seq;
    std::string json;  // the entry as the API gives it
    std::string settlement;  // the id of an STTL sent, or ""
  };
  struct Queued {
    std::size_t id;
    domain::Scenario rule;
    std::string json;  // as given
  };

  // One of the kMostStreams places, held by an open stream.
  struct StreamPlace;

  // What the judge finds, counted by check; called by the judge, under
  // lock_. The reply times it keeps itself; the single program has no use
  // for the rest.
  void replied(std::size_t, std::int64_t) override {}
  void found(const GatewayFinding& finding) override;
  void pendingChanged(std::int64_t) override {}
  void notJudged(std::uint64_t) override {}

  void log(std::string_view direction, std::string_view text);
  std::optional<web::Response> refusal(const web::Request& request) const;
  bool servesHost(const web::HostPort& host) const;
  bool authorised(const web::Request& request) const;
  web::Response status();
  web::Response messages(const web::Request& request);
  web::Response events(const web::Request& request);
  web::Response queue(const web::Request& request, std::string_view rest);
  web::Response scenarios(const web::Request& request);
  web::Response settle();

  const domain::Config& config_;
  platform::Waker& waker_;
  std::vector<web::HostPort> hosts_;  // controlHosts
  mutable std::mutex lock_;
  std::optional<web::Endpoint> listening_;
  std::condition_variable logged_;
  bool connected_ = false;
  std::array<std::uint64_t, kRequestKinds> requests_{};
  std::deque<Entry> log_;
  std::size_t logBytes_ = 0;  // of the entries' JSON
  std::uint64_t seq_ = 0;
  std::vector<Queued> next_;
  std::size_t nextId_ = 0;
  std::shared_ptr<const std::vector<domain::Scenario>> rules_;
  bool settlementAsked_ = false;
  std::size_t streams_ = 0;
  GatewayJudge judge_;
  std::array<std::uint64_t, kGatewayChecks> checks_{};
};

// Whether `header` (an Authorization header) shows `token`: "Bearer TOKEN",
// or Basic credentials of any user with TOKEN as the password.
bool showsToken(std::string_view header, std::string_view token);

}  // namespace tavrin::control
