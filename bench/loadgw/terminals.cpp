/*
 * Builds loadterm's path and arguments, then forks and executes it, giving the parent the child's
 * process id.
 */
#include "terminals.h"

#include <signal.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "fatal.h"

namespace loadgw {

pid_t startTerminals(const Options& o, int port) {
  std::string path = o.loadterm;
  if (path.empty()) {
    std::array<char, 4096> self{};
    const ssize_t n = readlink("/proc/self/exe", self.data(), self.size() - 1);
    // readlink adds no terminator, so its count sets the length. Cutting after the last slash
    // turns /opt/x/loadgw into /opt/x/loadterm.
    path = std::string(self.data(), n > 0 ? size_t(n) : 0);
    path = path.substr(0, path.rfind('/') + 1) + "loadterm";
  }
  std::vector<std::string> args = {path,
                                   "--port", std::to_string(port),
                                   "--count", std::to_string(o.connections),
                                   "--pause-ms", std::to_string(o.terminalPauseMs),
                                   "--ramp", std::to_string(o.terminalRamp),
                                   "--max-time", std::to_string(o.maxTime + 10)};
  if (o.tls || !o.cert.empty()) args.push_back("--tls");
  const pid_t pid = fork();
  if (pid < 0) fail("fork");
  if (pid == 0) {
    // A signal mask survives execv, so it has to be cleared before it.
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    std::vector<char*> argv;
    // These pointers lead into args, which must stay unchanged until execv.
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    execv(argv[0], argv.data());
    std::fprintf(stderr, "loadgw: cannot run %s: %s\n", argv[0], std::strerror(errno));
    // _exit skips the exit handlers and stdio buffers copied from the parent, which exit would run
    // and flush a second time.
    _exit(127);
  }
  return pid;
}

}  // namespace loadgw
