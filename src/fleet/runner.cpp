#include "fleet/runner.h"

#include <algorithm>
#include <exception>
#include <filesystem>
#include <ctime>
#include <random>
#include <thread>

#include "console/log.h"
#include "fleet/engine.h"
#include "fleet/live.h"
#include "fleet/observer.h"
#include "fleet/progress.h"
#include "support/file_name.h"

namespace tavrin::fleet {
namespace {

using std::chrono::milliseconds;

// How long stopped terminals get to end before the run reports anyway.
constexpr auto kStopGrace = std::chrono::seconds(10);

// Turns further ahead than this never come: a list longer than -count
// allows, from a terminals file, at a slow ramp. Far beyond any run, and
// near enough that the clock's arithmetic on it cannot overflow.
constexpr Clock::duration kNever = std::chrono::hours(24 * 365 * 100);

// The running fleet, for a stop requested from a signal's thread.
std::mutex activeLock;
std::shared_ptr<Shared> active;
std::atomic<bool> stopRequested{false};

}  // namespace

Ramp::Ramp(double rate, std::size_t terminals)
    : gap_(std::chrono::duration_cast<Clock::duration>(rampGap(rate))),
      start_(Clock::now()),
      next_(start_ + turns(terminals)) {}

Clock::time_point Ramp::first(std::size_t position) const { return start_ + turns(position); }

Clock::time_point Ramp::again() {
  std::lock_guard<std::mutex> guard(lock_);
  const Clock::time_point turn = std::max(Clock::now(), next_);
  next_ = turn + gap_;
  return turn;
}

Clock::duration Ramp::turns(std::size_t count) const {
  if (count >= static_cast<std::size_t>(kNever / gap_)) return kNever;
  return gap_ * static_cast<Clock::rep>(count);
}

Shared::Shared(FleetRun& fleet)
    : fleet(fleet),
      ramp(fleet.options.ramp, fleet.terminals.size()),
      seed(pauseSeed(systemEntropy)) {}

void record(Shared& shared, TerminalRun& t, Outcome outcome, std::string ended) {
  shared.fleet.outcomes[static_cast<std::size_t>(outcome)].fetch_add(1, std::memory_order_relaxed);
  if (isFailure(outcome)) {
    t.failed = true;
    t.figures.errors.fetch_add(1, std::memory_order_relaxed);
    shared.fleet.figures.errors.fetch_add(1, std::memory_order_relaxed);
  }
  t.ended = std::move(ended);
}

namespace {

// The terminal's trace file in -trace's folder; null without -trace or
// when it cannot be written (logged).
std::FILE* openTrace(const Options& options, const TerminalRun& t) {
  if (options.traceDir.empty()) return nullptr;
  // The tid comes from the terminals file: it names no file outside the
  // folder, and no two tids share a file where letter case is ignored.
  const std::string name =
      (std::filesystem::path(options.traceDir) / file_name::portable(t.identity.Tid, ".log"))
          .string();
  std::FILE* file = std::fopen(name.c_str(), "wb");
  if (file == nullptr) {
    log::line(t.identity.Tid + ": cannot write its trace in " + options.traceDir);
  }
  return file;
}

}  // namespace

TerminalLife::TerminalLife(Shared& shared, TerminalRun& t, std::size_t position)
    : shared_(shared),
      t_(t),
      position_(position),
      file_(openTrace(shared.fleet.options, t)),
      trace_(Trace::File(file_)),
      backoff_(shared.seed, position) {}

TerminalLife::~TerminalLife() {
  if (file_ != nullptr) std::fclose(file_);
}

Clock::time_point TerminalLife::nextTurn() {
  return t_.connections + t_.failures == 0 ? shared_.ramp.first(position_) : shared_.ramp.again();
}

void TerminalLife::connectFailed(const Error& error) {
  trace_.printLine("Error connecting to server:", error.message);
  ++t_.failures;
  record(shared_, t_, classifyConnectFailure(error), "failed to connect: " + error.message);
}

void TerminalLife::connected(const GatewayConnection& connection) {
  t_.phase = Phase::Up;
  ++t_.connections;
  FleetFigures& figures = shared_.fleet.figures;
  const GatewayConnection::OpenTimes times = connection.openTimes();
  figures.connect.add(nanosOf(times.connect));
  if (shared_.fleet.options.arguments.NoSsl) return;
  const bool resumed = connection.resumed();
  figures.handshake[resumed ? 1 : 0].add(nanosOf(times.handshake));
  (resumed ? shared_.fleet.resumedHandshakes : shared_.fleet.fullHandshakes)
      .fetch_add(1, std::memory_order_relaxed);
}

void TerminalLife::sessionOver(const GatewayConnection& connection, Clock::duration lasted,
                               const Result<SessionOutcome>& outcome) {
  t_.connected += lasted;
  // Only a session that held for a while counts as a recovery: a gateway
  // that accepts and drops at once keeps the pauses growing.
  if (lasted >= kLongestBackoff) backoff_.reset();
  tlsSession_ = connection.tlsSession();
  if (!outcome) {
    trace_.log(outcome.error().message);
    log::line(t_.identity.Tid + ": " + outcome.error().message);
    record(shared_, t_, Outcome::Error, "error: " + outcome.error().message);
    return;
  }
  switch (outcome.value().end) {
    case SessionEnd::ClosedByGateway:
      record(shared_, t_, Outcome::ClosedByGateway, "closed by gateway");
      break;
    case SessionEnd::ReadFailed:
      record(shared_, t_, Outcome::Reset, "read failed: " + outcome.value().detail);
      break;
    case SessionEnd::EndedByScenario:
      record(shared_, t_, Outcome::ClosedByScenario, outcome.value().detail);
      break;
    case SessionEnd::Stopped:
      record(shared_, t_, Outcome::Stopped, shared_.byDuration ? "duration over" : "stopped");
      break;
  }
}

std::chrono::milliseconds TerminalLife::pause() {
  t_.phase = Phase::Down;
  return backoff_.next();
}

void finished(Shared& shared, TerminalRun& t) {
  if (t.ended == "not started") t.ended = "stopped before connecting";
  t.phase = Phase::Done;
  std::lock_guard<std::mutex> guard(shared.doneLock);
  ++shared.done;
  // Notified under the lock: once the run sees the count complete it may
  // free what it waits on.
  shared.doneWake.notify_all();
}

bool failedTerminal(const TerminalRun& t) {
  return t.phase != Phase::Done || t.failed || t.connections == 0;
}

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
    : config(config), options(options), figures(config.Scenarios.size()) {
  figures.gateway.ackTimeout = options.ackTimeout;
  terminals.reserve(list.size());
  for (const Terminal& t : list) terminals.push_back(std::make_unique<TerminalRun>(config, t));
}

void requestStop() {
  stopRequested = true;
  std::shared_ptr<Shared> shared;
  {
    std::lock_guard<std::mutex> guard(activeLock);
    shared = active;
  }
  if (!shared) return;
  std::lock_guard<std::mutex> guard(shared->doneLock);
  shared->stopping = true;
  shared->doneWake.notify_all();
}

namespace {

// Waits until `at`, sampling `live` every second, unless a stop comes
// first; false then.
bool waitUntil(std::chrono::system_clock::time_point at, Live* live) {
  using std::chrono::system_clock;
  const std::time_t when = system_clock::to_time_t(at);
  std::tm utc{};
#if defined(_WIN32)
  gmtime_s(&utc, &when);
#else
  gmtime_r(&when, &utc);
#endif
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &utc);
  if (system_clock::now() < at) log::line(std::string("waiting until ") + text + " to start");
  while (!stopRequested && system_clock::now() < at) {
    auto wake = Clock::now() + std::chrono::duration_cast<Clock::duration>(at - system_clock::now());
    if (live != nullptr) wake = std::min(wake, live->due());
    // Short waits: a stop comes from a signal's thread through the flag.
    std::this_thread::sleep_until(std::min(wake, Clock::now() + std::chrono::milliseconds(100)));
    if (live != nullptr && Clock::now() >= live->due()) live->tick();
  }
  return !stopRequested;
}

}  // namespace

void run(FleetRun& fleet, Live* live) {
  if (fleet.options.startAt && !waitUntil(*fleet.options.startAt, live)) {
    fleet.started = fleet.finished = Clock::now();
    for (auto& t : fleet.terminals) {
      t->ended = "stopped before connecting";
      t->phase = Phase::Done;
    }
    if (live != nullptr) live->finish();
    return;
  }
  auto shared = std::make_shared<Shared>(fleet);
  fleet.started = Clock::now();
  fleet.figures.gateway.startedAt.store(stampOrNow(0));
  if (live != nullptr) live->begin();
  Progress progress(fleet);
  {
    std::lock_guard<std::mutex> guard(activeLock);
    active = shared;
  }
  if (stopRequested) requestStop();

  std::unique_ptr<Engine> engine = systemEngine(fleet);
  engine->start(shared);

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
      engine->stop();
      lock.lock();
      continue;
    }
    if (now >= graceEnd) break;
    auto wake = std::min({durationEnd, graceEnd, progress.due(),
                          live != nullptr ? live->due() : Clock::time_point::max()});
    shared->doneWake.wait_until(lock, wake, [&] {
      return shared->done == total || (shared->stopping && graceEnd == Clock::time_point::max());
    });
    if (Clock::now() >= progress.due()) {
      lock.unlock();
      progress.tick();
      lock.lock();
    }
    if (live != nullptr && Clock::now() >= live->due()) {
      lock.unlock();
      live->tick();
      lock.lock();
    }
  }
  const bool allDone = shared->done == total;
  lock.unlock();
  fleet.finished = Clock::now();
  progress.finish();
  if (live != nullptr) live->finish();
  {
    std::lock_guard<std::mutex> guard(activeLock);
    active = nullptr;
  }
  // Terminals still running go on with the engine: the process ends
  // without taking it from under them.
  if (!allDone) (void)engine.release();
}

}  // namespace tavrin::fleet
