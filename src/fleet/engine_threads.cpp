// A thread per terminal, each running the blocking session: how the fleet
// runs on Windows, and on Linux when asked to (for comparison).
#include <memory>
#include <thread>

#include "console/log.h"
#include "fleet/engine.h"
#include "fleet/observer.h"
#include "iris/backoffice.h"
#include "platform/platform.h"

namespace tavrin::fleet {
namespace {

// Room for the connect, the TLS handshake and the session's own frames;
// the rest of a default 8 MiB stack would only be address space.
constexpr std::size_t kTerminalStack = 512 * 1024;

// Waits until `turn`; false when stopped meanwhile.
bool waitUntil(Stopper& stopper, Clock::time_point turn) {
  const auto wait = turn - Clock::now();
  return wait <= Clock::duration::zero() ? !stopper.stopped() : stopper.pause(wait);
}

void runTerminal(Shared& shared, TerminalRun& t, std::size_t position) {
  const Options& options = shared.fleet.options;
  std::FILE* file = openTrace(options, t);
  Trace trace = Trace::File(file);
  Backoff backoff(shared.seed, position);
  // The TLS session of the last connection, for the next one to resume.
  TlsSession tlsSession;
  for (;;) {
    const Clock::time_point turn = t.connections + t.failures == 0 ? shared.ramp.first(position)
                                                                    : shared.ramp.again();
    if (!waitUntil(t.stopper, turn)) break;
    t.phase = Phase::Connecting;
    auto opened = GatewayConnection::open(t.config.Url, t.config.Port,
                                          !options.arguments.NoSsl, /*lean=*/true, tlsSession);
    if (!opened) {
      recordConnectFailure(shared, t, opened.error(), trace);
    } else {
      std::unique_ptr<GatewayConnection> connection = std::move(opened).value();
      {
        std::lock_guard<std::mutex> guard(t.liveLock);
        t.live = connection.get();
      }
      // A stop that came while connecting found nothing to interrupt.
      if (t.stopper.stopped()) connection->interrupt();
      t.phase = Phase::Up;
      recordConnected(shared, t, *connection);
      FiguresObserver observer(shared.fleet.figures, t.figures);
      const auto start = Clock::now();
      Result<SessionOutcome> outcome =
          listen(*connection, t.config, options.arguments, trace, &observer, &t.stopper);
      const auto lasted = Clock::now() - start;
      t.connected += lasted;
      // Only a session that held for a while counts as a recovery: a
      // gateway that accepts and drops at once keeps the pauses growing.
      if (lasted >= kLongestBackoff) backoff.reset();
      {
        std::lock_guard<std::mutex> guard(t.liveLock);
        t.live = nullptr;
      }
      tlsSession = connection->tlsSession();
      connection.reset();
      recordSession(shared, t, outcome, trace);
    }
    if (!options.reconnect || t.stopper.stopped()) break;
    t.phase = Phase::Down;
    if (!t.stopper.pause(backoff.next())) break;
  }
  if (file != nullptr) std::fclose(file);
  // The back office's client of this thread (-iris payments), freed by the
  // thread itself: see releaseThreadHandle.
  backoffice::releaseThreadHandle();
  finished(shared, t);
}

// What a terminal's thread starts from; it owns it.
struct Start {
  std::shared_ptr<Shared> shared;
  TerminalRun* terminal;
  std::size_t position;
};

class ThreadEngine final : public Engine {
 public:
  explicit ThreadEngine(FleetRun& fleet) : fleet_(fleet) {}

  void start(const std::shared_ptr<Shared>& shared) override {
    for (std::size_t i = 0; i < fleet_.terminals.size(); ++i) {
      auto* start = new Start{shared, fleet_.terminals[i].get(), i};
      Status started = platform::startThread(
          [](void* p) {
            std::unique_ptr<Start> start(static_cast<Start*>(p));
            runTerminal(*start->shared, *start->terminal, start->position);
          },
          start, kTerminalStack);
      if (!started) {
        std::unique_ptr<Start> unstarted(start);
        TerminalRun& t = *start->terminal;
        log::line(t.identity.Tid + ": " + started.error().message);
        record(*shared, t, Outcome::Error, "error: " + started.error().message);
        finished(*shared, t);
      }
    }
  }

  void stop() override {
    for (auto& t : fleet_.terminals) {
      t->stopper.stop();
      std::lock_guard<std::mutex> guard(t->liveLock);
      if (t->live != nullptr) t->live->interrupt();
    }
  }

 private:
  FleetRun& fleet_;
};

}  // namespace

std::unique_ptr<Engine> threadEngine(FleetRun& fleet) {
  return std::make_unique<ThreadEngine>(fleet);
}

}  // namespace tavrin::fleet
