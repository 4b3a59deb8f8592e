#include "fleet/runner.h"

#include <algorithm>
#include <condition_variable>
#include <filesystem>
#include <random>
#include <thread>

#include "console/log.h"
#include "fleet/observer.h"
#include "fleet/report.h"
#include "platform/platform.h"
#include "support/url.h"

namespace tavrin::fleet {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// Room for curl's connect and TLS handshake and the session's own frames;
// the rest of a default 8 MiB stack would only be address space.
constexpr std::size_t kTerminalStack = 512 * 1024;
// How long stopped terminals get to end before the run reports anyway.
constexpr auto kStopGrace = std::chrono::seconds(10);
constexpr auto kFirstBackoff = milliseconds(1000);
constexpr auto kLongestBackoff = milliseconds(30000);

// At most `rate` new connections per second, in order of asking.
// The first connections go in the order of the terminals list, one turn
// each; connections again after that share the turns that follow.
class Ramp {
 public:
  Ramp(double rate, std::size_t terminals)
      : gap_(std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(1.0 / rate))),
        start_(Clock::now()),
        next_(start_ + gap_ * static_cast<long long>(terminals)) {}

  // Waits for the turn of the `position`-th terminal's first connection;
  // false when stopped meanwhile.
  bool first(Stopper& stopper, std::size_t position) {
    return waitUntil(stopper, start_ + gap_ * static_cast<long long>(position));
  }

  // Waits for the next free turn; false when stopped meanwhile.
  bool again(Stopper& stopper) {
    Clock::time_point turn;
    {
      std::lock_guard<std::mutex> guard(lock_);
      turn = std::max(Clock::now(), next_);
      next_ = turn + gap_;
    }
    return waitUntil(stopper, turn);
  }

 private:
  static bool waitUntil(Stopper& stopper, Clock::time_point turn) {
    auto wait = turn - Clock::now();
    return wait <= Clock::duration::zero() ? !stopper.stopped() : stopper.pause(wait);
  }

  std::mutex lock_;
  Clock::duration gap_;
  Clock::time_point start_;
  Clock::time_point next_;
};

// Pauses before reconnecting: 1 s, doubling up to 30 s, each drawn from
// 75 % to 125 % of its value so that a fleet dropped at once does not come
// back at once. Back to 1 s after a session that lasted 30 s.
class Backoff {
 public:
  milliseconds next() {
    milliseconds base = current_;
    current_ = std::min(current_ * 2, kLongestBackoff);
    thread_local std::mt19937 random{std::random_device{}()};
    std::uniform_real_distribution<double> spread(0.75, 1.25);
    return milliseconds(static_cast<long long>(static_cast<double>(base.count()) * spread(random)));
  }
  void reset() { current_ = kFirstBackoff; }

 private:
  milliseconds current_ = kFirstBackoff;
};

// What the terminal threads share beyond the run itself.
struct Shared {
  explicit Shared(FleetRun& fleet)
      : fleet(fleet), ramp(fleet.options.ramp, fleet.terminals.size()) {}
  FleetRun& fleet;
  Ramp ramp;
  std::mutex doneLock;
  std::condition_variable doneWake;
  std::size_t done = 0;
  std::atomic<bool> stopping{false};
  // Why the sessions were stopped: set before the stop reaches them.
  std::atomic<bool> byDuration{false};
};

// The running fleet, for a stop requested from a signal's thread.
std::atomic<Shared*> active{nullptr};
std::atomic<bool> stopRequested{false};

std::string traceFileName(const std::string& dir, const std::string& tid) {
  // The tid comes from the terminals file: escaped as one path segment, it
  // cannot name a file outside the folder.
  return (std::filesystem::path(dir) / (url::escapePathSegment(tid) + ".log")).string();
}

void record(Shared& shared, TerminalRun& t, Outcome outcome, std::string ended) {
  shared.fleet.outcomes[static_cast<std::size_t>(outcome)].fetch_add(1, std::memory_order_relaxed);
  if (isFailure(outcome)) {
    t.failed = true;
    t.figures.errors.fetch_add(1, std::memory_order_relaxed);
    shared.fleet.figures.errors.fetch_add(1, std::memory_order_relaxed);
  }
  t.ended = std::move(ended);
}

void runTerminal(Shared& shared, TerminalRun& t, std::size_t position) {
  const Options& options = shared.fleet.options;
  std::FILE* file = nullptr;
  if (!options.traceDir.empty()) {
    file = std::fopen(traceFileName(options.traceDir, t.identity.Tid).c_str(), "wb");
    if (file == nullptr) {
      log::line(t.identity.Tid + ": cannot write its trace in " + options.traceDir);
    }
  }
  Trace trace = Trace::File(file);
  Backoff backoff;
  for (;;) {
    const bool turn = t.connections + t.failures == 0 ? shared.ramp.first(t.stopper, position)
                                                      : shared.ramp.again(t.stopper);
    if (!turn) break;
    t.phase = Phase::Connecting;
    auto opened = GatewayConnection::open(t.config.Url, t.config.Port,
                                          !options.arguments.NoSsl, /*lean=*/true);
    if (!opened) {
      const std::string& error = opened.error().message;
      trace.printLine("Error connecting to server:", error);
      ++t.failures;
      record(shared, t, classifyConnectFailure(error), "failed to connect: " + error);
    } else {
      std::unique_ptr<GatewayConnection> connection = std::move(opened).value();
      {
        std::lock_guard<std::mutex> guard(t.liveLock);
        t.live = connection.get();
      }
      // A stop that came while connecting found nothing to interrupt.
      if (t.stopper.stopped()) connection->interrupt();
      t.phase = Phase::Up;
      ++t.connections;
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
      connection.reset();
      if (!outcome) {
        trace.log(outcome.error().message);
        log::line(t.identity.Tid + ": " + outcome.error().message);
        record(shared, t, Outcome::Error, "error: " + outcome.error().message);
      } else {
        switch (outcome.value().end) {
          case SessionEnd::ClosedByGateway:
            record(shared, t, Outcome::ClosedByGateway, "closed by gateway");
            break;
          case SessionEnd::ReadFailed:
            record(shared, t, Outcome::Reset, "read failed: " + outcome.value().detail);
            break;
          case SessionEnd::EndedByScenario:
            record(shared, t, Outcome::ClosedByScenario, outcome.value().detail);
            break;
          case SessionEnd::Stopped:
            record(shared, t, Outcome::Stopped,
                   shared.byDuration ? "duration over" : "stopped");
            break;
        }
      }
    }
    if (!options.reconnect || t.stopper.stopped()) break;
    t.phase = Phase::Down;
    if (!t.stopper.pause(backoff.next())) break;
  }
  if (t.stopper.stopped() && t.ended == "not started") t.ended = "stopped before connecting";
  if (file != nullptr) std::fclose(file);
  t.phase = Phase::Done;
  {
    std::lock_guard<std::mutex> guard(shared.doneLock);
    ++shared.done;
  }
  shared.doneWake.notify_all();
}

struct Start {
  Shared* shared;
  TerminalRun* terminal;
  std::size_t position;
};

}  // namespace

bool isFailure(Outcome outcome) {
  switch (outcome) {
    case Outcome::ClosedByGateway:
    case Outcome::ClosedByScenario:
    case Outcome::Stopped:
      return false;
    default:
      return true;
  }
}

Outcome classifyConnectFailure(const std::string& error) {
  // curl's texts for its error codes, which start every message.
  if (error.starts_with("Couldn't connect to server")) return Outcome::Refused;
  if (error.starts_with("SSL peer certificate") || error.find("certificate") != std::string::npos) {
    return Outcome::TlsCertificate;
  }
  if (error.starts_with("SSL") || error.find("TLS") != std::string::npos ||
      error.find("schannel") != std::string::npos) {
    return Outcome::TlsHandshake;
  }
  return Outcome::ConnectOther;
}

FleetRun::FleetRun(const domain::Config& config, const Options& options,
                   const std::vector<Terminal>& list)
    : config(config), options(options) {
  terminals.reserve(list.size());
  for (const Terminal& t : list) terminals.push_back(std::make_unique<TerminalRun>(config, t));
}

void stop(FleetRun& fleet) {
  for (auto& t : fleet.terminals) {
    t->stopper.stop();
    std::lock_guard<std::mutex> guard(t->liveLock);
    if (t->live != nullptr) t->live->interrupt();
  }
}

void requestStop() {
  stopRequested = true;
  Shared* shared = active.load();
  if (shared == nullptr) return;
  {
    std::lock_guard<std::mutex> guard(shared->doneLock);
    shared->stopping = true;
  }
  shared->doneWake.notify_all();
}

void run(FleetRun& fleet) {
  // Left to the terminal threads when some outlive the run (see below).
  auto* shared = new Shared(fleet);
  fleet.started = Clock::now();
  Progress progress(fleet);
  active = shared;
  if (stopRequested) requestStop();

  auto* starts = new std::vector<Start>();
  starts->reserve(fleet.terminals.size());
  for (std::size_t i = 0; i < fleet.terminals.size(); ++i) {
    starts->push_back({shared, fleet.terminals[i].get(), i});
  }
  for (Start& s : *starts) {
    Status started = platform::startThread(
        [](void* p) {
          auto* start = static_cast<Start*>(p);
          runTerminal(*start->shared, *start->terminal, start->position);
        },
        &s, kTerminalStack);
    if (!started) {
      log::line(s.terminal->identity.Tid + ": " + started.error().message);
      record(*shared, *s.terminal, Outcome::Error, "error: " + started.error().message);
      s.terminal->phase = Phase::Done;
      std::lock_guard<std::mutex> guard(shared->doneLock);
      ++shared->done;
    }
  }

  const std::size_t total = fleet.terminals.size();
  const auto durationEnd = fleet.options.duration ? fleet.started + *fleet.options.duration
                                                  : Clock::time_point::max();
  auto graceEnd = Clock::time_point::max();
  std::unique_lock<std::mutex> lock(shared->doneLock);
  for (;;) {
    if (shared->done == total) break;
    auto now = Clock::now();
    if (now >= durationEnd && !shared->stopping) {
      shared->byDuration = true;
      shared->stopping = true;
    }
    if (shared->stopping && graceEnd == Clock::time_point::max()) {
      graceEnd = now + kStopGrace;
      lock.unlock();
      stop(fleet);
      lock.lock();
      continue;
    }
    if (now >= graceEnd) break;
    auto wake = std::min({durationEnd, graceEnd, progress.due()});
    shared->doneWake.wait_until(lock, wake, [&] {
      return shared->done == total || (shared->stopping && graceEnd == Clock::time_point::max());
    });
    if (Clock::now() >= progress.due()) {
      lock.unlock();
      progress.tick();
      lock.lock();
    }
  }
  const bool allEnded = shared->done == total;
  lock.unlock();
  fleet.finished = Clock::now();
  progress.finish();
  active = nullptr;
  if (allEnded) {
    delete starts;
    delete shared;
  }
}

}  // namespace tavrin::fleet
