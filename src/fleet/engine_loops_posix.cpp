// The fleet on Linux: event loops (as many as the work needs, at most one
// per core it may run on: loopsFor), each running its share of
// the terminals as coroutines. A terminal belongs to its loop for its
// whole run; its waits (the ramp's turn, the session's reads and pauses,
// the pause before it connects again) are the loop's. Over TLS, when cores
// are left beside the session loops, its opens (connecting, the
// handshake) run on an opening loop of their own, and the connected
// stream comes back to the terminal's loop: its coroutine moves there and
// back, and while it is away nothing else of the terminal runs, so nothing
// of it is touched by two threads at once. Work that may block (a host
// name's lookup, a back-office call) goes to worker threads.
#include <algorithm>
#include <cstdlib>
#include <coroutine>
#include <memory>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include "fleet/engine.h"
#include "fleet/terminal_life.h"
#include "gateway_loop.h"
#include "platform/event_loop.h"
#include "platform/platform.h"
#include "platform/thread_exit.h"
#include "platform/workers.h"
#include "session_loop.h"

namespace tavrin::fleet {
namespace {

class Loop;

// Moves the awaiting coroutine to `loop`'s thread.
struct MoveTo {
  platform::EventLoop& loop;
  bool await_ready() const noexcept { return false; }
  void await_suspend(std::coroutine_handle<> waiter) {
    loop.post([waiter] { waiter.resume(); });
  }
  void await_resume() const noexcept {}
};

// A loop that only opens connections, for the session loops' terminals.
// It runs until the engine ends, after every terminal.
class Opener {
 public:
  Opener() = default;

  Status start() {
    if (!events.ok()) return Error{"cannot set up an event loop"};
    try {
      thread_ = std::thread([this] {
        events.run();
        platform::runThreadExitHooks();
      });
    } catch (const std::system_error& e) {
      return Error{std::string("cannot start a thread: ") + e.what()};
    }
    return {};
  }

  void end() {
    events.stop();
    if (thread_.joinable()) thread_.join();
  }

  // Its timers are the opens' deadlines: their lateness is its own, not
  // the sessions'.
  platform::EventLoop events;

 private:
  std::thread thread_;
};

// One terminal on its loop: the life's waits as the loop's.
class LoopTerminal final : public TerminalWaits, private platform::EventLoop::Alarm {
 public:
  LoopTerminal(Loop& loop, Opener* opener, TerminalRun& t, std::size_t position)
      : loop_(loop), opener_(opener), t_(t), position_(position) {}

  void start(const std::shared_ptr<Shared>& shared);
  // Ends the session or the pause it is in, and any later connection.
  void stop();

  Task<bool> turn(Clock::time_point at) override;
  Task<bool> pause(Clock::time_point at) override { return sleep(at); }
  Task<Result<Connected>> connect(TlsSession resume) override;
  Task<Served> serve(Trace trace, SessionObserver& observer) override;
  bool stopped() const override { return stopped_; }
  Clock::time_point now() const override { return Clock::now(); }

 private:
  // Sleeps until `until` or a stop; awaiting gives false when stopped.
  struct Sleep {
    LoopTerminal& terminal;
    Clock::time_point until;
    bool await_ready() const noexcept {
      return terminal.stopped_ || until <= Clock::now();
    }
    void await_suspend(std::coroutine_handle<> waiter);
    bool await_resume() const noexcept { return !terminal.stopped_; }
  };

  Task<bool> sleep(Clock::time_point until);

  // Waits for the ramp's hold to end (Loop::rampGoesOn) or a stop;
  // awaiting gives false when stopped.
  struct HeldBack {
    LoopTerminal& terminal;
    bool await_ready() const noexcept { return terminal.stopped_; }
    void await_suspend(std::coroutine_handle<> waiter);
    bool await_resume() const noexcept { return !terminal.stopped_; }
  };
  friend class Loop;

  // The life, then the loop told that this terminal has ended.
  Task<> run();
  void due() override { wake(); }
  void wake() { std::exchange(sleeper_, {}).resume(); }

  // A session's state on its connection. Kept in the terminal, made with
  // it at the start, rather than in a frame made at each connection: the
  // loop's sessions, touched at every request, then lie together in memory
  // instead of among their connections' buffers.
  struct Running {
    Running(LoopTerminal& terminal, Trace trace);
    LoopIo io;
    Session session;
  };

  Loop& loop_;
  Opener* const opener_;  // where its opens run, when not on its loop
  TerminalRun& t_;
  const std::size_t position_;
  std::shared_ptr<Shared> shared_;
  std::optional<Task<>> running_;
  std::optional<Running> session_;
  bool stopped_ = false;
  std::coroutine_handle<> sleeper_;
  bool heldBack_ = false;  // the sleeper waits for the ramp's hold to end, not for a timer
  std::optional<platform::EventLoop::TimerId> timer_;
  std::unique_ptr<GatewayConnection> connection_;  // from connect() to the end of serve()
  LoopIo* io_ = nullptr;  // the session's, while it runs
  OpenStop opening_;      // the open in progress, if any; on the opener's thread when there is one
};

// A loop, its thread and its terminals.
class Loop {
 public:
  Loop(platform::Workers& workers, LatencyHistogram& lag) : events(&lag), workers(workers) {}

  void add(TerminalRun& t, std::size_t position, Opener* opener) {
    terminals_.push_back(std::make_unique<LoopTerminal>(*this, opener, t, position));
  }

  Status start(const std::shared_ptr<Shared>& shared) {
    if (!events.ok()) return Error{"cannot set up an event loop"};
    running_ = terminals_.size();
    try {
      thread_ = std::thread([this, shared] {
        for (auto& t : terminals_) t->start(shared);
        if (running_ > 0) events.run();
        // What the layers keep for this thread (its sessions' read
        // buffer), freed by the thread itself.
        platform::runThreadExitHooks();
      });
    } catch (const std::system_error& e) {
      return Error{std::string("cannot start a thread: ") + e.what()};
    }
    return {};
  }

  void stop() {
    events.post([this] {
      for (auto& t : terminals_) t->stop();
    });
  }

  void rampGoesOn() {
    events.post([this] {
      for (LoopTerminal* t : std::exchange(heldBack_, {})) {
        if (!t->heldBack_) continue;  // stopped meanwhile
        t->heldBack_ = false;
        t->wake();
      }
    });
  }

  // `t` waits for the ramp's hold to end; on the loop's thread.
  void holdBack(LoopTerminal& t) { heldBack_.push_back(&t); }

  // A terminal of this loop has ended; the loop ends with the last.
  void ended() {
    if (--running_ == 0) events.stop();
  }

  void join() {
    if (thread_.joinable()) thread_.join();
  }

  platform::EventLoop events;
  platform::Workers& workers;

 private:
  std::vector<std::unique_ptr<LoopTerminal>> terminals_;
  std::vector<LoopTerminal*> heldBack_;
  std::size_t running_ = 0;
  std::thread thread_;
};

LoopTerminal::Running::Running(LoopTerminal& terminal, Trace trace)
    : io(terminal.loop_.events, terminal.connection_->stream(), &terminal.loop_.workers),
      session(terminal.t_.config, terminal.shared_->fleet.options.arguments, trace, io) {}

void LoopTerminal::Sleep::await_suspend(std::coroutine_handle<> waiter) {
  terminal.sleeper_ = waiter;
  terminal.timer_ = terminal.loop_.events.at(until, &terminal);
}

void LoopTerminal::HeldBack::await_suspend(std::coroutine_handle<> waiter) {
  terminal.sleeper_ = waiter;
  terminal.heldBack_ = true;
  terminal.loop_.holdBack(terminal);
}

void LoopTerminal::start(const std::shared_ptr<Shared>& shared) {
  shared_ = shared;
  running_.emplace(run());
  running_->start();
}

void LoopTerminal::stop() {
  if (stopped_) return;
  stopped_ = true;
  if (opener_ == nullptr) {
    opening_.stop();
  } else {
    // Whether an open is in progress there or not, the opener's thread
    // alone touches it; a stop that comes before an open starts ends that
    // open at its start.
    opener_->events.post([this] { opening_.stop(); });
  }
  if (io_ != nullptr) {
    io_->stop();
  } else if (heldBack_) {
    heldBack_ = false;
    wake();
  } else if (sleeper_) {
    loop_.events.cancel(*timer_);
    wake();
  }
}

Task<bool> LoopTerminal::sleep(Clock::time_point until) {
  Sleep sleeping{*this, until};
  co_return co_await sleeping;
}

Task<bool> LoopTerminal::turn(Clock::time_point at) {
  // The ramp may be held while the turn is awaited, and its turns moved
  // later when the hold ends: the turn is looked at again after each wait.
  for (;;) {
    if (stopped_) co_return false;
    const std::optional<Clock::time_point> when = shared_->ramp.when(at);
    if (!when) {
      HeldBack held{*this};
      if (!co_await held) co_return false;
    } else if (*when <= Clock::now()) {
      co_return true;
    } else if (Task<bool> sleeping = sleep(*when); !co_await sleeping) {
      co_return false;
    }
  }
}

Task<Result<Connected>> LoopTerminal::connect(TlsSession resume) {
  platform::EventLoop& events = opener_ != nullptr ? opener_->events : loop_.events;
  if (opener_ != nullptr) {
    MoveTo there{events};
    co_await there;
  }
  Result<std::unique_ptr<GatewayConnection>> opened = Error{};
  {
    // Made and ended on the loop that opens: its waits are that loop's.
    Task<Result<std::unique_ptr<GatewayConnection>>> opening =
        openOnLoop(events, loop_.workers, t_.config.Url, t_.config.Port,
                   !shared_->fleet.options.arguments.NoSsl, std::move(resume), opening_);
    opened = co_await opening;
  }
  if (opener_ != nullptr) {
    MoveTo back{loop_.events};
    co_await back;
  }
  if (!opened) co_return opened.error();
  connection_ = std::move(opened).value();
  co_return Connected{connection_->openTimes(), connection_->resumed()};
}

Task<Served> LoopTerminal::serve(Trace trace, SessionObserver& observer) {
  Served served;
  Running& running = session_.emplace(*this, trace);
  running.session.observer = &observer;
  // A stop that came while connecting ends the session at its start.
  if (stopped_) running.io.stop();
  io_ = &running.io;
  Task<Result<SessionOutcome>> session = runSession(running.session);
  served.outcome = co_await session;
  io_ = nullptr;
  session_.reset();
  served.tlsSession = connection_->tlsSession();
  connection_.reset();
  co_return served;
}

Task<> LoopTerminal::run() {
  Task<> life = terminalLife(*shared_, t_, position_, *this);
  co_await life;
  // Nothing of this terminal is touched after: the loop may end with it.
  loop_.ended();
}

class LoopEngine final : public Engine {
 public:
  explicit LoopEngine(FleetRun& fleet) : fleet_(fleet) {}

  ~LoopEngine() override {
    for (auto& loop : loops_) loop->join();
    // Every terminal has ended: none is in an open.
    for (auto& opener : openers_) opener->end();
  }

  void start(const std::shared_ptr<Shared>& shared) override {
    const LoopPlan plan = loopPlan();
    const std::size_t count = plan.sessions;
    for (std::size_t i = 0; i < count; ++i) loops_.push_back(std::make_unique<Loop>(workers_, fleet_.loopLag));
    for (std::size_t i = 0; i < plan.openers; ++i) {
      auto opener = std::make_unique<Opener>();
      // Without it, its terminals open on their own loops.
      if (opener->start()) openers_.push_back(std::move(opener));
    }
    for (std::size_t i = 0; i < fleet_.terminals.size(); ++i) {
      Opener* opener = openers_.empty() ? nullptr : openers_[i % openers_.size()].get();
      loops_[i % count]->add(*fleet_.terminals[i], i, opener);
    }
    for (auto& loop : loops_) {
      Status started = loop->start(shared);
      if (started) continue;
      // Its terminals cannot run: each ends with the reason.
      for (std::size_t i = 0; i < fleet_.terminals.size(); ++i) {
        if (loops_[i % count] == loop) cannotStart(*shared, *fleet_.terminals[i], started.error());
      }
    }
  }

  void stop() override {
    for (auto& loop : loops_) loop->stop();
  }

  // loopsFor the run on the cores the process may run on;
  // TAVRIN_FLEET_LOOPS=N sets the session loops and TAVRIN_FLEET_OPENERS=N
  // the opening loops (0: each loop opens its own), for measuring.
  LoopPlan loopPlan() const {
    const std::size_t terminals = fleet_.terminals.size();
    LoopPlan plan = loopsFor(platform::usableCores(), terminals, fleet_.options.ramp,
                             !fleet_.options.arguments.NoSsl);
    const auto set = [terminals](const char* name, std::size_t least, std::size_t& count) {
      const char* value = std::getenv(name);
      if (value == nullptr || *value == '\0' || std::atoi(value) < static_cast<int>(least)) return;
      count = std::min<std::size_t>(static_cast<std::size_t>(std::atoi(value)),
                                    std::max<std::size_t>(1, terminals));
    };
    set("TAVRIN_FLEET_LOOPS", 1, plan.sessions);
    set("TAVRIN_FLEET_OPENERS", 0, plan.openers);
    return plan;
  }

  void rampGoesOn() override {
    for (auto& loop : loops_) loop->rampGoesOn();
  }

 private:
  FleetRun& fleet_;
  // Declared before the loops, so destroyed after them.
  platform::Workers workers_;
  std::vector<std::unique_ptr<Opener>> openers_;  // ended after the loops
  std::vector<std::unique_ptr<Loop>> loops_;
};

}  // namespace

std::unique_ptr<Engine> systemEngine(FleetRun& fleet) {
  // A thread per terminal, as on Windows, for comparing the two.
  const char* threads = std::getenv("TAVRIN_FLEET_THREADS");
  if (threads != nullptr && *threads != '\0' && std::string(threads) != "0") {
    return threadEngine(fleet);
  }
  return std::make_unique<LoopEngine>(fleet);
}

}  // namespace tavrin::fleet
