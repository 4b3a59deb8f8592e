// A terminal's life over a script of waits on a virtual clock: its turns,
// its pauses between connections, what it counts of each connection and
// session, and how a stop ends it wherever it comes.
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "fleet/engine.h"
#include "fleet/observer.h"
#include "fleet/overload.h"
#include "fleet/terminal_life.h"
#include "platform/stream_state_posix.h"

namespace tavrin::fleet {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

// One connection attempt of the script and how it goes.
struct Attempt {
  std::optional<Error> fails;       // the connect fails so; else it connects
  bool stoppedWhileConnecting = false;  // a stop ends the connect, which fails
  milliseconds lasts{0};            // the session's length
  Result<SessionOutcome> ends = SessionOutcome{};
  bool stoppedDuringSession = false;  // the session ends because of a stop
};

Attempt refused() { return {Error{"dial tcp: Connection refused", ErrorKind::ConnectionRefused}}; }
Attempt untrusted() {
  return {Error{"TLS handshake: certificate rejected", ErrorKind::CertificateRejected}};
}
Attempt session(milliseconds lasts, SessionEnd end, std::string detail = {}) {
  Attempt a;
  a.lasts = lasts;
  a.ends = SessionOutcome{end, std::move(detail)};
  return a;
}

// Waits that finish at once, moving a virtual clock on. A stop comes with
// the script's attempts, or at the first wait once the script is spent.
class ScriptedWaits final : public TerminalWaits {
 public:
  ScriptedWaits(Clock::time_point start, std::vector<Attempt> script)
      : now_(start), script_(std::move(script)) {}

  Task<bool> turn(Clock::time_point at) override {
    turns.push_back(at);
    co_return sleep(at);
  }
  Task<bool> pause(Clock::time_point at) override {
    pauses.push_back(std::chrono::duration_cast<milliseconds>(at - now_).count());
    co_return sleep(at);
  }
  Task<Result<Connected>> connect(TlsSession resume) override {
    offered.push_back(resume != nullptr);
    const Attempt& a = script_.at(next_);
    if (a.stoppedWhileConnecting) {
      stopped_ = true;
      co_return Error{"stopped while connecting"};
    }
    if (a.fails) {
      ++next_;
      co_return *a.fails;
    }
    co_return Connected{{milliseconds(3), milliseconds(7)}, resume != nullptr};
  }
  Task<Served> serve(Trace, SessionObserver&) override {
    const Attempt& a = script_.at(next_++);
    now_ += a.lasts;
    if (a.stoppedDuringSession) stopped_ = true;
    Served served;
    served.outcome = a.ends;
    // Each connection's gateway offers a session for the next.
    served.tlsSession = std::make_shared<const platform::TlsSessionState>("gateway:443", nullptr);
    co_return served;
  }
  bool stopped() const override { return stopped_; }
  Clock::time_point now() const override { return now_; }

  std::vector<Clock::time_point> turns;
  std::vector<long long> pauses;  // in milliseconds
  std::vector<bool> offered;      // whether each connect was offered a TLS session

 private:
  bool sleep(Clock::time_point until) {
    if (stopped_ || next_ == script_.size()) {
      stopped_ = true;
      return false;
    }
    now_ = std::max(now_, until);
    return true;
  }

  Clock::time_point now_;
  std::vector<Attempt> script_;
  std::size_t next_ = 0;
  bool stopped_ = false;
};

// A run of four terminals at 200 a second; the one under test is the
// fourth, whose first turn is 15 ms after the start.
struct Fixture {
  explicit Fixture(bool reconnect) {
    options.reconnect = reconnect;
    options.arguments.NoSsl = false;
    for (const char* tid : {"T1", "T2", "T3", "T4"}) {
      Terminal t;
      t.Tid = tid;
      list.push_back(t);
    }
    fleet = std::make_unique<FleetRun>(config, options, list);
    shared = std::make_unique<Shared>(*fleet, start, 42);
  }
  TerminalRun& terminal() { return *fleet->terminals[3]; }
  std::map<std::string, std::uint64_t> outcomes() const {
    std::map<std::string, std::uint64_t> counted;
    for (std::size_t o = 0; o < kOutcomes; ++o) {
      if (fleet->outcomes[o] > 0) counted[std::string(kOutcomeNames[o])] = fleet->outcomes[o];
    }
    return counted;
  }

  const Clock::time_point start = Clock::time_point() + std::chrono::hours(1);
  domain::Config config;
  Options options;
  std::vector<Terminal> list;
  std::unique_ptr<FleetRun> fleet;
  std::unique_ptr<Shared> shared;
};

TEST(TerminalLifeTest, TurnsPausesCountsAndEndingFollowTheScript) {
  struct Case {
    const char* name;
    bool reconnect = true;
    bool byDuration = false;
    std::vector<Attempt> script = {};
    // Bases of the pauses, each drawn within a quarter of its base.
    std::vector<long long> pauseBases = {};
    std::vector<bool> offered = {};
    std::map<std::string, std::uint64_t> outcomes = {};
    std::size_t connections = 0, failures = 0, errors = 0, resumed = 0;
    milliseconds connected{0};
    std::string ended = {};
  };
  const Attempt stopConnecting{std::nullopt, true};
  const Attempt stopSession{std::nullopt, false, seconds(10),
                            SessionOutcome{SessionEnd::Stopped, {}}, true};
  const Case cases[] = {
      {.name = "one refusal without -reconnect", .reconnect = false, .script = {refused()},
       .offered = {false}, .outcomes = {{"refused", 1}}, .failures = 1, .errors = 1,
       .ended = "failed to connect: dial tcp: Connection refused"},
      {.name = "pauses double, and only a long session resets them",
       .script = {refused(), untrusted(), session(seconds(40), SessionEnd::ClosedByGateway),
                  refused(),
                  session(seconds(5), SessionEnd::EndedByScenario, "closed by scenario rule 1"),
                  session(seconds(1), SessionEnd::ClosedByGateway)},
       .pauseBases = {1000, 2000, 1000, 2000, 4000, 8000},
       .offered = {false, false, false, true, true, true},
       .outcomes = {{"refused", 2}, {"tlsCertificate", 1}, {"closedByGateway", 2},
                    {"closedByScenario", 1}},
       .connections = 3, .failures = 3, .errors = 3, .resumed = 2,
       .connected = milliseconds(46000), .ended = "closed by gateway"},
      {.name = "stopped before its turn", .ended = "stopped before connecting"},
      {.name = "stopped while connecting", .script = {stopConnecting}, .offered = {false},
       .outcomes = {{"stopped", 1}}, .ended = "stopped while connecting"},
      {.name = "duration over while connecting", .byDuration = true, .script = {stopConnecting},
       .offered = {false}, .outcomes = {{"stopped", 1}},
       .ended = "duration over while connecting"},
      {.name = "a session stopped: no pause after it", .script = {stopSession},
       .offered = {false}, .outcomes = {{"stopped", 1}}, .connections = 1,
       .connected = milliseconds(10000), .ended = "stopped"},
      {.name = "a session ended by the duration", .byDuration = true, .script = {stopSession},
       .offered = {false}, .outcomes = {{"stopped", 1}}, .connections = 1,
       .connected = milliseconds(10000), .ended = "duration over"},
      {.name = "a read failure", .reconnect = false,
       .script = {session(seconds(2), SessionEnd::ReadFailed, "Connection reset by peer")},
       .offered = {false}, .outcomes = {{"reset", 1}}, .connections = 1, .errors = 1,
       .connected = milliseconds(2000), .ended = "read failed: Connection reset by peer"},
      {.name = "a session's fatal error", .reconnect = false,
       .script = {{std::nullopt, false, seconds(1), Error{"undecodable message"}}},
       .offered = {false}, .outcomes = {{"error", 1}}, .connections = 1, .errors = 1,
       .connected = milliseconds(1000), .ended = "error: undecodable message"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f(c.reconnect);
    f.shared->byDuration = c.byDuration;
    ScriptedWaits waits(f.start, c.script);
    TerminalRun& t = f.terminal();
    ::testing::internal::CaptureStderr();  // a fatal error is logged
    Task<> life = terminalLife(*f.shared, t, 3, waits);
    life.start();
    ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(life.done());

    // The first turn is the terminal's place on the ramp; later ones come
    // as soon as their pauses end, the ramp having turns to spare.
    ASSERT_FALSE(waits.turns.empty());
    EXPECT_EQ(waits.turns[0] - f.start, milliseconds(15));
    ASSERT_EQ(waits.pauses.size(), c.pauseBases.size());
    for (std::size_t i = 0; i < c.pauseBases.size(); ++i) {
      SCOPED_TRACE(i);
      EXPECT_GE(waits.pauses[i], c.pauseBases[i] * 3 / 4);
      EXPECT_LE(waits.pauses[i], c.pauseBases[i] * 5 / 4);
    }
    EXPECT_EQ(waits.offered, c.offered);
    EXPECT_EQ(f.outcomes(), c.outcomes);
    EXPECT_EQ(t.connections, c.connections);
    EXPECT_EQ(t.failures, c.failures);
    EXPECT_EQ(t.figures.errors, c.errors);
    EXPECT_EQ(f.fleet->figures.errors, c.errors);
    EXPECT_EQ(t.failed, c.errors > 0);
    EXPECT_EQ(t.connected, c.connected);
    EXPECT_EQ(f.fleet->resumedHandshakes, c.resumed);
    EXPECT_EQ(f.fleet->fullHandshakes, c.connections - c.resumed);
    EXPECT_EQ(t.phase, Phase::Done);
    EXPECT_EQ(endedText(t), c.ended);
    EXPECT_EQ(f.shared->done, 1u);
  }
}

// What the outputs say of a terminal before and after it is done, and of
// one stopped before the engine started it (-start-at cut short).
TEST(TerminalLifeTest, EndedTextIsTheLastEndingOnceDone) {
  Fixture f(false);
  TerminalRun& t = f.terminal();
  EXPECT_EQ(endedText(t), "still running at the end");
  t.phase = Phase::Done;
  EXPECT_EQ(endedText(t), "stopped before connecting");
  ::testing::internal::CaptureStderr();
  cannotStart(*f.shared, *f.fleet->terminals[0], Error{"cannot start a thread: no memory"});
  EXPECT_NE(::testing::internal::GetCapturedStderr().find(" T1: cannot start a thread: no memory\n"),
            std::string::npos);
  EXPECT_EQ(endedText(*f.fleet->terminals[0]), "error: cannot start a thread: no memory");
  EXPECT_EQ(f.outcomes(), (std::map<std::string, std::uint64_t>{{"error", 1}}));
  EXPECT_TRUE(f.fleet->terminals[0]->failed);
}

// An engine that counts the ends of the ramp's holds.
struct CountingEngine final : Engine {
  void start(const std::shared_ptr<Shared>&) override {}
  void stop() override {}
  void rampGoesOn() override { ++resumed; }
  int resumed = 0;
};

TEST(OverloadWatchTest, HoldsTheRampWhileTheLoopsTimersAreLateAndSaysForHowLong) {
  Fixture f(false);
  CountingEngine engine;
  OverloadWatch watch(*f.shared, engine, f.start);
  EXPECT_EQ(watch.due(), f.start + seconds(1));
  // Each second: how many timers fired how late, and whether the ramp is
  // then held. A p99 over 5 ms holds it; one at 5 ms or an idle second
  // lets it go on (a
  // bound is as exact as the histogram's buckets, 0.8 %).
  struct Second {
    std::uint64_t timers;
    milliseconds late;
    std::uint64_t veryLate;  // timers 50 ms late beside those
    bool held;
  };
  const Second seconds_[] = {
      {1000, milliseconds(1), 0, false}, {1000, milliseconds(1), 5, false},
      {1000, milliseconds(1), 20, true}, {10, milliseconds(6), 0, true},
      {1000, milliseconds(4), 0, false}, {1, milliseconds(40), 0, true},
      {0, milliseconds(0), 0, false},    {1, milliseconds(40), 0, true},
  };
  Clock::time_point at = f.start;
  ::testing::internal::CaptureStderr();
  for (const Second& s : seconds_) {
    for (std::uint64_t i = 0; i < s.timers; ++i) f.fleet->loopLag.add(nanosOf(s.late));
    for (std::uint64_t i = 0; i < s.veryLate; ++i) f.fleet->loopLag.add(nanosOf(milliseconds(50)));
    at += seconds(1);
    watch.tick(at);
    EXPECT_EQ(f.shared->ramp.when(f.start).has_value(), !s.held);
    EXPECT_EQ(f.fleet->overloaded.holding, s.held);
  }
  f.fleet->loopLag.add(nanosOf(milliseconds(40)));
  watch.finish(at + milliseconds(500));
  const std::string log = ::testing::internal::GetCapturedStderr();
  // Behind in the 3rd, 4th, 6th and 8th seconds and the last half; held
  // from the end of the 3rd to the end of the 5th, from the 6th to the
  // 7th, from the 8th to the end.
  EXPECT_EQ(engine.resumed, 3);
  EXPECT_EQ(Clock::duration(f.fleet->overloaded.behind), milliseconds(4500));
  EXPECT_FALSE(f.fleet->overloaded.holding);
  EXPECT_EQ(f.shared->ramp.when(f.start), f.start + milliseconds(3500));
  EXPECT_NE(log.find("the fleet is overloaded: its loops' timers fired 50.0 ms late at p99 over "
                     "the last second (bound 5.0 ms); new connections are held back\n"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("the fleet is no longer overloaded: its loops keep up again (4.0 ms late "
                     "at p99); new connections were held back 2.0 s\n"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("the fleet is no longer overloaded: the run is over; new connections were "
                     "held back 0.5 s\n"),
            std::string::npos)
      << log;
}

TEST(OverloadWatchTest, ARunOverBeforeItsFirstSecondIsJudgedAtItsEnd) {
  Fixture f(false);
  CountingEngine engine;
  OverloadWatch watch(*f.shared, engine, f.start);
  f.fleet->loopLag.add(nanosOf(milliseconds(40)));
  ::testing::internal::CaptureStderr();
  watch.finish(f.start + milliseconds(300));
  const std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(log.find("the fleet was overloaded at the end of the run: its loops' timers fired "
                     "40.0 ms late at p99 over its last 0.3 s\n"),
            std::string::npos)
      << log;
  EXPECT_EQ(Clock::duration(f.fleet->overloaded.behind), milliseconds(300));
  EXPECT_FALSE(f.fleet->overloaded.holding);
  EXPECT_EQ(engine.resumed, 0);
}

// A bound set for measuring: a second whose timers were all a little late
// is behind under a bound below that, and the log names the bound in force.
TEST(OverloadWatchTest, HoldsAtTheBoundItIsGivenAndNamesIt) {
  using std::chrono::microseconds;
  using std::chrono::nanoseconds;
  struct Case {
    nanoseconds bound;
    nanoseconds late;
    bool held;
    std::string named;
  };
  const Case cases[] = {
      {nanoseconds(0), nanoseconds(1), true, "(bound 0.0 ms)"},
      {microseconds(1), microseconds(2), true, "(bound 0.001 ms)"},
      {microseconds(1), nanoseconds(900), false, ""},
      {microseconds(2550), milliseconds(3), true, "(bound 2.550 ms)"},
      {microseconds(2500), milliseconds(3), true, "(bound 2.5 ms)"},
      {microseconds(300), milliseconds(1), true, "(bound 0.3 ms)"},
      {kOverloadBound, microseconds(2), false, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.bound.count());
    Fixture f(false);
    CountingEngine engine;
    OverloadWatch watch(*f.shared, engine, f.start, c.bound);
    for (int i = 0; i < 100; ++i) f.fleet->loopLag.add(nanosOf(c.late));
    ::testing::internal::CaptureStderr();
    watch.tick(f.start + seconds(1));
    // A second without timers lets the ramp go on whatever the bound.
    const bool heldFirst = !f.shared->ramp.when(f.start).has_value();
    watch.tick(f.start + seconds(2));
    const std::string log = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(heldFirst, c.held);
    EXPECT_TRUE(f.shared->ramp.when(f.start).has_value());
    EXPECT_EQ(engine.resumed, c.held ? 1 : 0);
    if (c.held) {
      EXPECT_NE(log.find(" late at p99 over the last second " + c.named +
                         "; new connections are held back\n"),
                std::string::npos)
          << log;
    } else {
      EXPECT_EQ(log, "");
    }
  }
}

// TAVRIN_FLEET_OVERLOAD_BOUND's values: whole microseconds, or else the
// usual bound.
TEST(OverloadWatchTest, TheBoundSetIsWholeMicrosecondsOrElseTheUsualOne) {
  using std::chrono::microseconds;
  using std::chrono::nanoseconds;
  const std::pair<const char*, nanoseconds> cases[] = {
      {nullptr, kOverloadBound},       {"", kOverloadBound},
      {"0", nanoseconds(0)},           {"1", microseconds(1)},
      {"2500", microseconds(2500)},    {"5000", kOverloadBound},
      {"-1", kOverloadBound},          {"1.5", kOverloadBound},
      {" 1", kOverloadBound},          {"1ms", kOverloadBound},
      {"2147483647", microseconds(2147483647)},
      {"2147483648", kOverloadBound},  {"99999999999999999999", kOverloadBound},
  };
  for (const auto& [setting, bound] : cases) {
    SCOPED_TRACE(setting != nullptr ? setting : "(unset)");
    EXPECT_EQ(overloadBoundOf(setting), bound);
  }
}

}  // namespace
}  // namespace tavrin::fleet
