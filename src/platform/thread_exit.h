// Clean-up at the end of a thread, for a layer above that keeps something
// per thread (the back office's client): it registers its hook once, and
// every thread the programs start runs the hooks as it ends, so that no
// thread's owner needs to know what the layers above keep.
#pragma once

namespace tavrin::platform {

// Adds `hook` to what each thread runs as it ends; registering it again
// does nothing. Any thread.
void atThreadExit(void (*hook)());

// Runs every registered hook on the calling thread, in the order they were
// registered. A thread calls it as it ends, before it tells anyone it has
// ended (so that the process cannot end under the hooks).
void runThreadExitHooks();

}  // namespace tavrin::platform
