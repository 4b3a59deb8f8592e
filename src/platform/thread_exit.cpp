#include "platform/thread_exit.h"

#include <algorithm>
#include <mutex>
#include <vector>

namespace tavrin::platform {
namespace {

struct Hooks {
  std::mutex lock;
  std::vector<void (*)()> hooks;
};

// Made at its first use, so that a registration from another file's
// start-up finds it ready.
Hooks& hooks() {
  static Hooks h;
  return h;
}

}  // namespace

void atThreadExit(void (*hook)()) {
  Hooks& h = hooks();
  std::lock_guard<std::mutex> guard(h.lock);
  if (std::find(h.hooks.begin(), h.hooks.end(), hook) == h.hooks.end()) h.hooks.push_back(hook);
}

void runThreadExitHooks() {
  std::vector<void (*)()> registered;
  {
    Hooks& h = hooks();
    std::lock_guard<std::mutex> guard(h.lock);
    registered = h.hooks;
  }
  for (void (*hook)() : registered) hook();
}

}  // namespace tavrin::platform
