// The run's driver: waits for -start-at, starts the engine, then waits for
// the terminals to end, stopping them at -duration's end or on a stop
// request, and ticks the status line and the live figures meanwhile.
#include "fleet/runner.h"

#include <algorithm>
#include <thread>

#include "console/log.h"
#include "fleet/engine.h"
#include "fleet/live.h"
#include "fleet/overload.h"
#include "fleet/progress.h"
#include "session.h"
#include "support/datetime.h"

namespace tavrin::fleet {
namespace {

// How long stopped terminals get to end before the run reports anyway.
constexpr auto kStopGrace = std::chrono::seconds(10);

// The running fleet, for a stop requested from a signal's thread.
std::mutex activeLock;
std::shared_ptr<Shared> active;
std::atomic<bool> stopRequested{false};

}  // namespace

bool failedTerminal(const TerminalRun& t) {
  return t.phase != Phase::Done || t.failed || t.connections == 0;
}

std::string endedText(const TerminalRun& t) {
  return t.phase == Phase::Done ? endText(t.ended) : "still running at the end";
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
  if (system_clock::now() < at) {
    log::line("waiting until " + datetime::utcText(at) + " to start");
  }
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
    // No terminal started: each is done, stopped before connecting.
    fleet.started = fleet.finished = Clock::now();
    for (auto& t : fleet.terminals) t->phase = Phase::Done;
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
  OverloadWatch overload(*shared, *engine, fleet.started);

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
    auto wake = std::min({durationEnd, graceEnd, progress.due(), overload.due(),
                          live != nullptr ? live->due() : Clock::time_point::max()});
    shared->doneWake.wait_until(lock, wake, [&] {
      return shared->done == total || (shared->stopping && graceEnd == Clock::time_point::max());
    });
    if (Clock::now() >= overload.due()) {
      lock.unlock();
      overload.tick(Clock::now());
      lock.lock();
    }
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
  overload.finish(fleet.finished);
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
