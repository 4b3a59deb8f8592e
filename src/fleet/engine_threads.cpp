// A thread per terminal, each waiting in blocking calls: how the fleet
// runs on Windows, and on Linux when asked to (for comparison). Every wait
// of the terminal's life finishes before it returns, so the whole life
// runs within one call on the terminal's thread.
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "fleet/engine.h"
#include "fleet/terminal_life.h"
#include "platform/platform.h"
#include "platform/thread_exit.h"

namespace tavrin::fleet {
namespace {

// Room for the connect, the TLS handshake and the session's own frames;
// the rest of a default 8 MiB stack would only be address space.
constexpr std::size_t kTerminalStack = 512 * 1024;

// One terminal on a thread of its own: the life's waits as blocking calls,
// and what another thread needs to stop it.
class ThreadTerminal final : public TerminalWaits {
 public:
  ThreadTerminal(std::shared_ptr<Shared> shared, TerminalRun& t, std::size_t position)
      : shared_(std::move(shared)), t_(t), position_(position) {}

  // Runs the life on the calling thread, to its end.
  void run();
  // Ends the session or the pause it is in, and any later connection;
  // from any thread.
  void stop();

  // These threads measure no lag of their own, so the ramp is never held
  // (OverloadWatch): its clock is the steady clock.
  Task<bool> turn(Clock::time_point at) override { co_return sleep(at); }
  Task<bool> pause(Clock::time_point at) override { co_return sleep(at); }
  Task<Result<Connected>> connect(TlsSession resume) override;
  Task<Served> serve(Trace trace, SessionObserver& observer) override;
  bool stopped() const override { return stopper_.stopped(); }
  Clock::time_point now() const override { return Clock::now(); }

 private:
  // Sleeps until `until`; false when stopped meanwhile.
  bool sleep(Clock::time_point until) {
    const auto wait = until - Clock::now();
    return wait <= Clock::duration::zero() ? !stopper_.stopped() : stopper_.pause(wait);
  }
  // Sets the connection a stop interrupts; null once it is let go.
  void setLive(GatewayConnection* connection) {
    std::lock_guard<std::mutex> guard(liveLock_);
    live_ = connection;
  }

  std::shared_ptr<Shared> shared_;
  TerminalRun& t_;
  const std::size_t position_;
  Stopper stopper_;
  std::mutex liveLock_;
  GatewayConnection* live_ = nullptr;  // under liveLock_
  std::unique_ptr<GatewayConnection> connection_;  // from connect() to the end of serve()
};

void ThreadTerminal::run() {
  Task<> life = terminalLife(*shared_, t_, position_, *this);
  life.start();
  life.result();
}

void ThreadTerminal::stop() {
  stopper_.stop();
  std::lock_guard<std::mutex> guard(liveLock_);
  if (live_ != nullptr) live_->interrupt();
}

Task<Result<Connected>> ThreadTerminal::connect(TlsSession resume) {
  auto opened = GatewayConnection::open(t_.config.Url, t_.config.Port,
                                        !shared_->fleet.options.arguments.NoSsl,
                                        /*lean=*/true, resume);
  if (!opened) co_return opened.error();
  connection_ = std::move(opened).value();
  setLive(connection_.get());
  // A stop that came while connecting found nothing to interrupt.
  if (stopper_.stopped()) connection_->interrupt();
  co_return Connected{connection_->openTimes(), connection_->resumed()};
}

Task<Served> ThreadTerminal::serve(Trace trace, SessionObserver& observer) {
  Served served;
  served.outcome = listen(*connection_, t_.config, shared_->fleet.options.arguments, trace,
                          &observer, &stopper_);
  setLive(nullptr);
  served.tlsSession = connection_->tlsSession();
  connection_.reset();
  co_return served;
}

class ThreadEngine final : public Engine {
 public:
  explicit ThreadEngine(FleetRun& fleet) : fleet_(fleet) {}

  // Destroyed only once every terminal is done (see run()): waits until
  // their threads have ended, so that no terminal's state, nor the run's
  // it holds, is freed under a thread still letting go of it, and no
  // thread is midway through its own end when the process ends (which can
  // hang or crash it under Wine).
  ~ThreadEngine() override {
    for (platform::Thread& thread : threads_) thread.join();
  }

  void start(const std::shared_ptr<Shared>& shared) override {
    terminals_.reserve(fleet_.terminals.size());
    threads_.reserve(fleet_.terminals.size());
    for (std::size_t i = 0; i < fleet_.terminals.size(); ++i) {
      terminals_.push_back(std::make_unique<ThreadTerminal>(shared, *fleet_.terminals[i], i));
      Result<platform::Thread> started = platform::startThread(
          [](void* terminal) {
            static_cast<ThreadTerminal*>(terminal)->run();
            // What the layers keep for this thread (the back office's
            // client of -iris payments), freed by the thread itself.
            platform::runThreadExitHooks();
          },
          terminals_.back().get(), kTerminalStack);
      if (started) {
        threads_.push_back(std::move(started).value());
      } else {
        cannotStart(*shared, *fleet_.terminals[i], started.error());
      }
    }
  }

  void stop() override {
    for (auto& t : terminals_) t->stop();
  }

  void rampGoesOn() override {}

 private:
  FleetRun& fleet_;
  std::vector<std::unique_ptr<ThreadTerminal>> terminals_;
  // Joined by the destructor, before the terminals go.
  std::vector<platform::Thread> threads_;
};

}  // namespace

std::unique_ptr<Engine> threadEngine(FleetRun& fleet) {
  return std::make_unique<ThreadEngine>(fleet);
}

}  // namespace tavrin::fleet
