#include "fleet/terminal_life.h"

#include <cstdio>
#include <filesystem>
#include <string>
#include <utility>

#include "console/log.h"
#include "fleet/observer.h"
#include "support/file_name.h"

namespace tavrin::fleet {
namespace {

// Counts an ending: the run's outcome (a failure against the terminal and
// the fleet when it is one) and the terminal's last ending.
void record(Shared& shared, TerminalRun& t, Outcome outcome, TerminalEnd end) {
  shared.fleet.outcomes[static_cast<std::size_t>(outcome)].fetch_add(1, std::memory_order_relaxed);
  if (isFailure(outcome)) {
    t.failed = true;
    t.figures.errors.fetch_add(1, std::memory_order_relaxed);
    shared.fleet.figures.errors.fetch_add(1, std::memory_order_relaxed);
  }
  t.ended = std::move(end);
}

// Marks the terminal done, once, at its very end.
void finished(Shared& shared, TerminalRun& t) {
  t.phase = Phase::Done;
  std::lock_guard<std::mutex> guard(shared.doneLock);
  ++shared.done;
  // Notified under the lock: once the run sees the count complete it may
  // free what it waits on.
  shared.doneWake.notify_all();
}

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

// The books of one terminal's life: its trace, its turns, its pauses
// between connections, the TLS session it resumes, and the counts of how
// each connection and session went.
class Books {
 public:
  Books(Shared& shared, TerminalRun& t, std::size_t position)
      : shared_(shared),
        t_(t),
        position_(position),
        file_(openTrace(shared.fleet.options, t)),
        trace_(Trace::File(file_)),
        backoff_(shared.seed, position) {}
  ~Books() {
    if (file_ != nullptr) std::fclose(file_);
  }
  Books(const Books&) = delete;
  Books& operator=(const Books&) = delete;

  Trace trace() const { return trace_; }
  TlsSession tlsSession() const { return tlsSession_; }

  // The turn of the next connection.
  Clock::time_point nextTurn(Clock::time_point now) {
    return t_.connections + t_.failures == 0 ? shared_.ramp.first(position_)
                                             : shared_.ramp.again(now);
  }

  // The turn came, at `now`: counted for the pace the ramp reached when
  // it is the terminal's first.
  void connecting(Clock::time_point now) {
    t_.phase = Phase::Connecting;
    if (t_.connections + t_.failures > 0) return;
    FleetRun& fleet = shared_.fleet;
    fleet.rampTurns.fetch_add(1, std::memory_order_relaxed);
    const Clock::rep at = now.time_since_epoch().count();
    Clock::rep last = fleet.lastRampTurn.load(std::memory_order_relaxed);
    while (last < at && !fleet.lastRampTurn.compare_exchange_weak(last, at)) {
    }
  }

  // An open given up for the run's end: no failure of the gateway's.
  void stoppedWhileConnecting() {
    record(shared_, t_, Outcome::Stopped,
           {shared_.byDuration ? EndKind::DurationOverWhileConnecting
                               : EndKind::StoppedWhileConnecting,
            {}});
  }

  void connectFailed(const Error& error) {
    trace_.printLine("Error connecting to server:", error.message);
    ++t_.failures;
    record(shared_, t_, classifyConnectFailure(error), {EndKind::ConnectFailed, error.message});
  }

  // Counts a connection made (its TLS handshake, full or resumed); the
  // terminal is up.
  void connected(const Connected& connection) {
    t_.phase = Phase::Up;
    ++t_.connections;
    FleetFigures& figures = shared_.fleet.figures;
    figures.connect.add(nanosOf(connection.times.connect));
    if (shared_.fleet.options.arguments.NoSsl) return;
    figures.handshake[connection.resumed ? 1 : 0].add(nanosOf(connection.times.handshake));
    (connection.resumed ? shared_.fleet.resumedHandshakes : shared_.fleet.fullHandshakes)
        .fetch_add(1, std::memory_order_relaxed);
  }

  // Counts how a session ended after `lasted`, logging its fatal error,
  // and keeps its connection's TLS session.
  void sessionOver(Clock::duration lasted, Served served) {
    t_.connected += lasted;
    // Only a session that held for a while counts as a recovery: a gateway
    // that accepts and drops at once keeps the pauses growing.
    if (lasted >= kLongestBackoff) backoff_.reset();
    tlsSession_ = std::move(served.tlsSession);
    if (!served.outcome) {
      const std::string& message = served.outcome.error().message;
      trace_.log(message);
      log::line(t_.identity.Tid + ": " + message);
      record(shared_, t_, Outcome::Error, {EndKind::Error, message});
      return;
    }
    SessionOutcome& outcome = served.outcome.value();
    switch (outcome.end) {
      case SessionEnd::ClosedByGateway:
        record(shared_, t_, Outcome::ClosedByGateway, {EndKind::ClosedByGateway, {}});
        break;
      case SessionEnd::ReadFailed:
        record(shared_, t_, Outcome::Reset, {EndKind::ReadFailed, std::move(outcome.detail)});
        break;
      case SessionEnd::EndedByScenario:
        record(shared_, t_, Outcome::ClosedByScenario,
               {EndKind::EndedByScenario, std::move(outcome.detail)});
        break;
      case SessionEnd::Stopped:
        record(shared_, t_, Outcome::Stopped,
               {shared_.byDuration ? EndKind::DurationOver : EndKind::Stopped, {}});
        break;
    }
  }

  // The pause before connecting again; the terminal is down meanwhile.
  Clock::duration pause() {
    t_.phase = Phase::Down;
    return backoff_.next();
  }

 private:
  Shared& shared_;
  TerminalRun& t_;
  const std::size_t position_;
  std::FILE* file_;
  Trace trace_;
  Backoff backoff_;
  TlsSession tlsSession_;
};

}  // namespace

Task<> terminalLife(Shared& shared, TerminalRun& t, std::size_t position, TerminalWaits& waits) {
  {
    Books books(shared, t, position);
    const bool reconnect = shared.fleet.options.reconnect;
    for (;;) {
      Task<bool> turn = waits.turn(books.nextTurn(waits.now()));
      if (!co_await turn) break;
      books.connecting(waits.now());
      Task<Result<Connected>> connecting = waits.connect(books.tlsSession());
      Result<Connected> connected = co_await connecting;
      if (!connected && waits.stopped()) {
        books.stoppedWhileConnecting();
      } else if (!connected) {
        books.connectFailed(connected.error());
      } else {
        books.connected(connected.value());
        const Clock::time_point start = waits.now();
        FiguresObserver observer(shared.fleet.figures, t.figures);
        Task<Served> serving = waits.serve(books.trace(), observer);
        Served served = co_await serving;
        books.sessionOver(waits.now() - start, std::move(served));
      }
      if (!reconnect || waits.stopped()) break;
      const Clock::duration wait = books.pause();
      Task<bool> pause = waits.pause(waits.now() + wait);
      if (!co_await pause) break;
    }
  }
  finished(shared, t);
}

void cannotStart(Shared& shared, TerminalRun& t, const Error& error) {
  log::line(t.identity.Tid + ": " + error.message);
  record(shared, t, Outcome::Error, {EndKind::Error, error.message});
  finished(shared, t);
}

}  // namespace tavrin::fleet
