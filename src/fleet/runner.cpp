#include "fleet/runner.h"

#include <algorithm>
#include <condition_variable>
#include <exception>
#include <filesystem>
#include <random>
#include <thread>

#include "console/log.h"
#include "fleet/observer.h"
#include "fleet/report.h"
#include "iris/backoffice.h"
#include "platform/platform.h"
#include "support/file_name.h"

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

// Turns further ahead than this never come: a list longer than -count
// allows, from a terminals file, at a slow ramp. Far beyond any run, and
// near enough that the clock's arithmetic on it cannot overflow.
constexpr Clock::duration kNever = std::chrono::hours(24 * 365 * 100);

// At most `rate` new connections per second, in order of asking.
// The first connections go in the order of the terminals list, one turn
// each; connections again after that share the turns that follow.
class Ramp {
 public:
  Ramp(double rate, std::size_t terminals)
      : gap_(std::chrono::duration_cast<Clock::duration>(rampGap(rate))),
        start_(Clock::now()),
        next_(start_ + turns(terminals)) {}

  // Waits for the turn of the `position`-th terminal's first connection;
  // false when stopped meanwhile.
  bool first(Stopper& stopper, std::size_t position) {
    return waitUntil(stopper, start_ + turns(position));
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

  // `count` gaps, or kNever when that is further.
  Clock::duration turns(std::size_t count) const {
    if (count >= static_cast<std::size_t>(kNever / gap_)) return kNever;
    return gap_ * static_cast<Clock::rep>(count);
  }

  std::mutex lock_;
  Clock::duration gap_;
  Clock::time_point start_;
  Clock::time_point next_;
};

// What the terminal threads share beyond the run itself. The run and every
// terminal thread hold it, and the last to let go frees it: a terminal
// waking the run as the run returns, or running on after it, still has it.
struct Shared {
  explicit Shared(FleetRun& fleet)
      : fleet(fleet),
        ramp(fleet.options.ramp, fleet.terminals.size()),
        seed(pauseSeed(systemEntropy)) {}
  FleetRun& fleet;
  Ramp ramp;
  const std::uint64_t seed;
  std::mutex doneLock;
  std::condition_variable doneWake;
  std::size_t done = 0;
  std::atomic<bool> stopping{false};
  // Why the sessions were stopped: set before the stop reaches them.
  std::atomic<bool> byDuration{false};
};

// The running fleet, for a stop requested from a signal's thread.
std::mutex activeLock;
std::shared_ptr<Shared> active;
std::atomic<bool> stopRequested{false};

std::string traceFileName(const std::string& dir, const std::string& tid) {
  // The tid comes from the terminals file: it names no file outside the
  // folder, and no two tids share a file where letter case is ignored.
  return (std::filesystem::path(dir) / file_name::portable(tid, ".log")).string();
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
  Backoff backoff(shared.seed, position);
  // The TLS session of the last connection, for the next one to resume.
  TlsSession tlsSession;
  for (;;) {
    const bool turn = t.connections + t.failures == 0 ? shared.ramp.first(t.stopper, position)
                                                      : shared.ramp.again(t.stopper);
    if (!turn) break;
    t.phase = Phase::Connecting;
    auto opened = GatewayConnection::open(t.config.Url, t.config.Port,
                                          !options.arguments.NoSsl, /*lean=*/true, tlsSession);
    if (!opened) {
      const std::string& error = opened.error().message;
      trace.printLine("Error connecting to server:", error);
      ++t.failures;
      record(shared, t, classifyConnectFailure(opened.error()), "failed to connect: " + error);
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
      tlsSession = connection->tlsSession();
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
  // The back office's client of this thread (-iris payments), freed by the
  // thread itself: see releaseThreadHandle.
  backoffice::releaseThreadHandle();
  t.phase = Phase::Done;
  {
    std::lock_guard<std::mutex> guard(shared.doneLock);
    ++shared.done;
  }
  shared.doneWake.notify_all();
}

// What a terminal's thread starts from; it owns it.
struct Start {
  std::shared_ptr<Shared> shared;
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

Outcome classifyConnectFailure(const Error& error) {
  // By the kind the connection gave, never by the text: a host name may
  // hold any word.
  switch (error.kind) {
    case ErrorKind::ConnectionRefused:
      return Outcome::Refused;
    case ErrorKind::CertificateRejected:
      return Outcome::TlsCertificate;
    case ErrorKind::TlsHandshake:
      return Outcome::TlsHandshake;
    case ErrorKind::None:
    case ErrorKind::NameNotResolved:
    case ErrorKind::ConnectFailed:
      break;
  }
  return Outcome::ConnectOther;
}

namespace {
std::mt19937_64 engineFor(std::uint64_t seed, std::size_t position) {
  const std::uint64_t at = position;
  std::seed_seq words{static_cast<std::uint32_t>(seed), static_cast<std::uint32_t>(seed >> 32),
                      static_cast<std::uint32_t>(at), static_cast<std::uint32_t>(at >> 32)};
  return std::mt19937_64(words);
}
}  // namespace

Backoff::Backoff(std::uint64_t seed, std::size_t position)
    : random_(engineFor(seed, position)), current_(kFirstBackoff) {}

milliseconds Backoff::next() {
  milliseconds base = current_;
  current_ = std::min(current_ * 2, kLongestBackoff);
  std::uniform_real_distribution<double> spread(0.75, 1.25);
  return milliseconds(static_cast<long long>(static_cast<double>(base.count()) * spread(random_)));
}

void Backoff::reset() { current_ = kFirstBackoff; }

std::uint64_t systemEntropy() {
  std::random_device device;
  return (std::uint64_t{device()} << 32) | device();
}

std::uint64_t pauseSeed(std::uint64_t (*entropy)()) {
  try {
    return entropy();
  } catch (const std::exception& e) {
    // The terminals still draw apart by their positions; only the run's
    // pauses could now be foretold.
    log::line(std::string("no system random source (") + e.what() +
              "): the reconnection pauses are drawn from the clock");
    return static_cast<std::uint64_t>(Clock::now().time_since_epoch().count()) ^
           static_cast<std::uint64_t>(std::chrono::system_clock::now().time_since_epoch().count());
  }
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
  std::shared_ptr<Shared> shared;
  {
    std::lock_guard<std::mutex> guard(activeLock);
    shared = active;
  }
  if (!shared) return;
  {
    std::lock_guard<std::mutex> guard(shared->doneLock);
    shared->stopping = true;
  }
  shared->doneWake.notify_all();
}

void run(FleetRun& fleet) {
  auto shared = std::make_shared<Shared>(fleet);
  fleet.started = Clock::now();
  Progress progress(fleet);
  {
    std::lock_guard<std::mutex> guard(activeLock);
    active = shared;
  }
  if (stopRequested) requestStop();

  for (std::size_t i = 0; i < fleet.terminals.size(); ++i) {
    auto* start = new Start{shared, fleet.terminals[i].get(), i};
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
      t.phase = Phase::Done;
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
  lock.unlock();
  fleet.finished = Clock::now();
  progress.finish();
  std::lock_guard<std::mutex> guard(activeLock);
  active = nullptr;
}

}  // namespace tavrin::fleet
