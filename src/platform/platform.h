// Everything that differs between Linux and Windows. Each system has its
// own implementation file behind this header.
#pragma once

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <memory>
#include <string>
#include <string_view>

#include "support/result.h"

namespace tavrin::platform {

// Process set-up at start: standard streams in binary mode, the console
// ready for ANSI styling, writes to a closed connection reported as errors
// instead of ending the process by a signal, timers as fine as the system
// allows so that pauses end when due.
void initProcess();

// Writes all of `data` to standard output (fd 1) or standard error (fd 2).
// Errors are ignored: there is nowhere left to report them.
void writeStdout(std::string_view data);
void writeStderr(std::string_view data);

// Reads up to `size` bytes from standard input with one read call.
// Returns the number read, 0 at the end of input.
Result<std::size_t> readStdin(char* buffer, std::size_t size);

// Local time of `t` in the process's time zone (TZ honoured).
std::tm localTime(std::time_t t);

// The system clock now, in nanoseconds since its epoch (1970): the clock of
// the kernel's receive time stamps on Linux (CLOCK_REALTIME), so that a
// stream's `received` and a driver's `written` may be subtracted; on
// Windows the system time to its finest (GetSystemTimePreciseAsFileTime).
// A step of the clock (a correction by NTP) between two readings enters
// their difference.
std::int64_t systemClockNow();

// Waits until `socket` is readable (or writable); no time limit.
Status waitSocket(long long socket, bool forWrite);

// Shuts `socket` down in both directions, so that a thread waiting on it
// wakes up and reads the end of the stream; the socket stays open.
void shutdownSocket(long long socket);

// Lets another thread wake a thread that waits on a socket: a loopback
// datagram socket that wake() makes readable until drain().
class Waker {
 public:
  static Result<std::unique_ptr<Waker>> open();
  ~Waker();
  Waker(const Waker&) = delete;
  Waker& operator=(const Waker&) = delete;
  long long socket() const { return socket_; }
  void wake();   // any thread
  void drain();  // the waiting thread, once woken
 private:
  explicit Waker(long long socket) : socket_(socket) {}
  long long socket_;
};

// As waitSocket, but also returns when `waker` was woken: true then.
Result<bool> waitSocketOrWake(long long socket, bool forWrite, Waker& waker);

// After the TLS layer reported a receive failure: true when the peer has
// closed the connection in order (nothing left to read, no reset), so that
// the failure is the end of the stream in disguise. Schannel reports a close
// without the TLS closing message that way; elsewhere it is always false.
bool peerClosedCleanly(long long socket);

// Where the process's trusted roots come from when the environment names
// them: SSL_CERT_FILE (a bundle) and SSL_CERT_DIR (a folder of hashed
// certificates). An unset or empty variable gives an empty text, which
// stands for the system's own roots.
struct TrustedRoots {
  std::string file;
  std::string folder;
};
TrustedRoots trustedRootsFromEnvironment();

// Makes the process's TLS connections offer the classic key exchanges
// (X25519, P-256, X448, P-384, P-521) with a key share for X25519 alone,
// whatever the system's TLS configuration prefers; a server that wants
// another asks for it. For a fleet, where every unused share is memory
// held by each connection. Call before the first TLS connection; without
// it the system's configuration decides. Windows: Schannel's choice, always.
void offerOneKeyShare();

// The CURLOPT_SSL_OPTIONS bits every TLS connection uses on this system
// (Windows: no certificate revocation check, as on Linux; Linux: none).
long tlsOptions();

// A thread started by startThread. join() waits until it has ended, its
// clean-up by the system included; a thread not joined is left to run
// (detached) when its Thread is destroyed.
class Thread {
 public:
  Thread() = default;
  Thread(Thread&& other) noexcept;
  Thread& operator=(Thread&& other) noexcept;
  ~Thread();
  void join();

 private:
  friend Result<Thread> startThread(void (*run)(void*), void* argument, std::size_t stackBytes);
  void release();
  std::uintptr_t handle_ = 0;  // the system's handle of the thread
  bool joinable_ = false;
};

// Starts `run(argument)` on a new thread with a stack of `stackBytes`
// (rounded up as the system needs).
Result<Thread> startThread(void (*run)(void*), void* argument, std::size_t stackBytes);

// Calls `handler` on a thread of its own at each interrupt (Ctrl-C) or
// termination request, instead of ending the process. Call before any
// other thread is started.
void onStopRequest(void (*handler)());

// Raises the limit of open files (sockets included) towards `wanted`, as
// far as the hard limit allows. Returns the limit now in force and, in
// `hard`, the most it could be. Windows has no such limit: returns
// `wanted`.
std::size_t raiseOpenFileLimit(std::size_t wanted, std::size_t& hard);

// Makes room in the process's table of descriptors for `count` at once.
// On Linux the table grows by doubling as descriptors are opened, and in a
// process of many threads each growth waits for every core to pass a
// quiescent point (10 to 30 ms), while every thread that opens a
// descriptor meanwhile waits too: a fleet's loops would stall together at
// each doubling of its connections. Grown before the terminals connect,
// it never grows during the run. Windows: nothing to do.
void reserveDescriptors(std::size_t count);

// The cores the process may run on: on Linux those of its affinity mask
// (taskset, a container's cpuset), elsewhere every core; at least 1.
std::size_t usableCores();

// Whether standard error is a terminal (a console on Windows).
bool stderrIsTerminal();

// What the process uses, as a metrics scraper reads it: CPU time (user and
// system, seconds), resident memory (bytes), open descriptors or handles
// (counted only when `withOpenFiles`: on Linux a listing of /proc/self/fd,
// which takes milliseconds of CPU for thousands), and when it started
// (seconds since the epoch).
struct ProcessFigures {
  double cpuSeconds = 0;
  std::uint64_t residentBytes = 0;
  std::uint64_t openFiles = 0;
  double startTime = 0;
};
ProcessFigures processFigures(bool withOpenFiles);

// The text of the system error `code`: an errno value, or on Windows also a
// WinSock code (WSABASEERR and up).
std::string systemErrorText(int code);

}  // namespace tavrin::platform
