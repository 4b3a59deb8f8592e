// A thread per terminal, each running the blocking session: how the fleet
// runs on Windows, and on Linux when asked to (for comparison).
#include <memory>
#include <thread>

#include "console/log.h"
#include "fleet/engine.h"
#include "fleet/observer.h"
#include "platform/platform.h"
#include "platform/thread_exit.h"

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
  {
    TerminalLife life(shared, t, position);
    for (;;) {
      if (!waitUntil(t.stopper, life.nextTurn())) break;
      t.phase = Phase::Connecting;
      auto opened = GatewayConnection::open(t.config.Url, t.config.Port, !options.arguments.NoSsl,
                                            /*lean=*/true, life.tlsSession());
      if (!opened) {
        life.connectFailed(opened.error());
      } else {
        std::unique_ptr<GatewayConnection> connection = std::move(opened).value();
        {
          std::lock_guard<std::mutex> guard(t.liveLock);
          t.live = connection.get();
        }
        // A stop that came while connecting found nothing to interrupt.
        if (t.stopper.stopped()) connection->interrupt();
        life.connected(*connection);
        FiguresObserver observer(shared.fleet.figures, t.figures);
        const auto start = Clock::now();
        Result<SessionOutcome> outcome =
            listen(*connection, t.config, options.arguments, life.trace(), &observer, &t.stopper);
        {
          std::lock_guard<std::mutex> guard(t.liveLock);
          t.live = nullptr;
        }
        life.sessionOver(*connection, Clock::now() - start, outcome);
      }
      if (!options.reconnect || t.stopper.stopped()) break;
      if (!t.stopper.pause(life.pause())) break;
    }
  }
  // What the layers keep for this thread (the back office's client of
  // -iris payments), freed by the thread itself before it reports its end.
  platform::runThreadExitHooks();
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
