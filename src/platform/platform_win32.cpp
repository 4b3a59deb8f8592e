// Windows side of the platform layer (MinGW-w64, the C runtime's file
// descriptors for the standard streams, WinSock for the gateway socket).
#include <winsock2.h>
#include <windows.h>
#include <timeapi.h>
#include <psapi.h>

#include <curl/curl.h>
#include <fcntl.h>
#include <io.h>

#include <cerrno>
#include <cstring>
#include <algorithm>
#include <ctime>
#include <thread>
#include <utility>

#include "platform/platform.h"

namespace tavrin::platform {
namespace {

// Console writes of more than about 64 KiB fail on older Windows versions.
constexpr std::size_t kMaxWrite = 32 * 1024;
// The C runtime counts in int.
constexpr std::size_t kMaxRead = 1 << 30;

void writeAll(int fd, std::string_view data) {
  while (!data.empty()) {
    std::size_t chunk = data.size() < kMaxWrite ? data.size() : kMaxWrite;
    int n = ::_write(fd, data.data(), static_cast<unsigned int>(chunk));
    if (n <= 0) return;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
}

// WinSock reports its failures through WSAGetLastError, not errno.
Error socketError(const char* operation) {
  int code = ::WSAGetLastError();
  return Error{std::string(operation) + ": " + systemErrorText(code)};
}

}  // namespace

void initProcess() {
  // Bytes pass unchanged in both directions: no CR LF translation and no
  // end of input at ^Z, as on Linux.
  ::_setmode(0, _O_BINARY);
  ::_setmode(1, _O_BINARY);
  ::_setmode(2, _O_BINARY);
  // The styled output carries ANSI sequences; a console shows them as
  // colour only with virtual-terminal processing. Pipes and files get the
  // same bytes untouched.
  HANDLE out = ::GetStdHandle(STD_OUTPUT_HANDLE);
  DWORD mode = 0;
  if (out != nullptr && out != INVALID_HANDLE_VALUE && ::GetConsoleMode(out, &mode)) {
    ::SetConsoleMode(out, mode | ENABLE_VIRTUAL_TERMINAL_PROCESSING);
  }
  // The pauses between sends end when they are due, not at the next tick
  // of the default 15.6 ms timer.
  ::timeBeginPeriod(1);
  // Writes to a closed connection already fail with an error on Windows:
  // there is no signal to switch off.
}

void writeStdout(std::string_view data) { writeAll(1, data); }
void writeStderr(std::string_view data) { writeAll(2, data); }

Result<std::size_t> readStdin(char* buffer, std::size_t size) {
  std::size_t want = size < kMaxRead ? size : kMaxRead;
  // A closed pipe reads as the end of input, not as a failure.
  int n = ::_read(0, buffer, static_cast<unsigned int>(want));
  if (n >= 0) return static_cast<std::size_t>(n);
  int code = errno;
  return Error{"read /dev/stdin: " + systemErrorText(code)};
}

std::tm localTime(std::time_t t) {
  // The C runtime takes the zone from TZ when it is set and from the
  // system's settings otherwise; it reads them once.
  static const bool zoneRead = (::_tzset(), true);
  (void)zoneRead;
  std::tm out{};
  ::localtime_s(&out, &t);
  return out;
}

Status waitSocket(long long socket, bool forWrite) {
  WSAPOLLFD p{};
  p.fd = static_cast<SOCKET>(socket);
  p.events = forWrite ? POLLWRNORM : POLLRDNORM;
  // WSAPoll is not interrupted by signals: one call is enough.
  if (::WSAPoll(&p, 1, -1) == SOCKET_ERROR) return socketError("poll");
  return {};
}

void shutdownSocket(long long socket) {
  ::shutdown(static_cast<SOCKET>(socket), SD_BOTH);
}

Result<std::unique_ptr<Waker>> Waker::open() {
  const SOCKET s = ::socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
  if (s == INVALID_SOCKET) return socketError("socket");
  sockaddr_in self{};
  self.sin_family = AF_INET;
  self.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int length = sizeof self;
  u_long nonBlocking = 1;
  // Bound to a free loopback port and connected to itself: a datagram sent
  // on it arrives on it.
  if (::bind(s, reinterpret_cast<sockaddr*>(&self), sizeof self) != 0 ||
      ::getsockname(s, reinterpret_cast<sockaddr*>(&self), &length) != 0 ||
      ::connect(s, reinterpret_cast<sockaddr*>(&self), sizeof self) != 0 ||
      ::ioctlsocket(s, FIONBIO, &nonBlocking) != 0) {
    Error error = socketError("waker");
    ::closesocket(s);
    return error;
  }
  return std::unique_ptr<Waker>(new Waker(static_cast<long long>(s)));
}

Waker::~Waker() { ::closesocket(static_cast<SOCKET>(socket_)); }

void Waker::wake() { (void)::send(static_cast<SOCKET>(socket_), "", 1, 0); }

void Waker::drain() {
  char byte[16];
  while (::recv(static_cast<SOCKET>(socket_), byte, sizeof byte, 0) > 0) {
  }
}

Result<bool> waitSocketOrWake(long long socket, bool forWrite, Waker& waker) {
  WSAPOLLFD p[2]{};
  p[0].fd = static_cast<SOCKET>(socket);
  p[0].events = forWrite ? POLLWRNORM : POLLRDNORM;
  p[1].fd = static_cast<SOCKET>(waker.socket());
  p[1].events = POLLRDNORM;
  if (::WSAPoll(p, 2, -1) == SOCKET_ERROR) return socketError("poll");
  return p[0].revents == 0 && (p[1].revents & POLLRDNORM) != 0;
}

void Thread::release() {
  if (std::exchange(joinable_, false)) ::CloseHandle(reinterpret_cast<HANDLE>(handle_));
}

void Thread::join() {
  if (!std::exchange(joinable_, false)) return;
  const HANDLE thread = reinterpret_cast<HANDLE>(handle_);
  ::WaitForSingleObject(thread, INFINITE);
  ::CloseHandle(thread);
}

Result<Thread> startThread(void (*run)(void*), void* argument, std::size_t stackBytes) {
  struct Start {
    void (*run)(void*);
    void* argument;
  };
  auto* start = new Start{run, argument};
  HANDLE thread = ::CreateThread(
      nullptr, stackBytes,
      [](LPVOID p) -> DWORD {
        Start s = *static_cast<Start*>(p);
        delete static_cast<Start*>(p);
        s.run(s.argument);
        return 0;
      },
      start, STACK_SIZE_PARAM_IS_A_RESERVATION, nullptr);
  if (thread == nullptr) {
    delete start;
    return Error{"cannot start a thread: " + systemErrorText(static_cast<int>(::GetLastError()))};
  }
  Thread started;
  started.handle_ = reinterpret_cast<std::uintptr_t>(thread);
  started.joinable_ = true;
  return started;
}

namespace {
void (*stopHandler)() = nullptr;
}  // namespace

void onStopRequest(void (*handler)()) {
  stopHandler = handler;
  // Windows runs the handler on a thread of its own.
  ::SetConsoleCtrlHandler(
      [](DWORD event) -> BOOL {
        if (event == CTRL_C_EVENT || event == CTRL_BREAK_EVENT || event == CTRL_CLOSE_EVENT) {
          stopHandler();
          return TRUE;
        }
        return FALSE;
      },
      TRUE);
}

std::size_t raiseOpenFileLimit(std::size_t wanted, std::size_t& hard) {
  hard = wanted;
  return wanted;
}

void reserveDescriptors(std::size_t) {}

bool stderrIsTerminal() { return _isatty(2) != 0; }

bool peerClosedCleanly(long long socket) {
  // Readable with nothing to read means the peer's orderly close (FIN) is
  // what is pending; after a reset the socket keeps reporting the reset.
  WSAPOLLFD p{};
  p.fd = static_cast<SOCKET>(socket);
  p.events = POLLRDNORM;
  if (::WSAPoll(&p, 1, 0) != 1) return false;
  if ((p.revents & (POLLERR | POLLNVAL)) != 0) return false;
  char c;
  return ::recv(p.fd, &c, 1, MSG_PEEK) == 0;
}

void offerOneKeyShare() {}

long tlsOptions() {
  // Schannel would otherwise ask for revocation data that a private CA does
  // not publish and an offline machine cannot fetch, and fail or stall.
  // Linux checks no revocation either.
  return CURLSSLOPT_NO_REVOKE;
}

std::string systemErrorText(int code) {
  if (code < WSABASEERR) {
    // The C runtime's errno values (what fopen and _read set).
    return std::strerror(code);
  }
  char* text = nullptr;
  DWORD n = ::FormatMessageA(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM |
          FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, static_cast<DWORD>(code), 0, reinterpret_cast<char*>(&text), 0,
      nullptr);
  std::string message;
  if (n != 0 && text != nullptr) message.assign(text, n);
  if (text != nullptr) ::LocalFree(text);
  // System messages end with a line break, sometimes after a blank.
  while (!message.empty() && (message.back() == '\n' || message.back() == '\r' ||
                              message.back() == ' ')) {
    message.pop_back();
  }
  if (message.empty()) message = "system error " + std::to_string(code);
  return message;
}

namespace {

// 100-nanosecond units from the system's own epoch (1601) to 1970.
constexpr unsigned long long kFrom1601 = 116444736000000000ULL;

// A FILETIME as seconds: a duration, or (with `epoch`) a time since 1970.
double secondsOf(const FILETIME& t, bool epoch) {
  ULARGE_INTEGER v;
  v.LowPart = t.dwLowDateTime;
  v.HighPart = t.dwHighDateTime;
  // 100-nanosecond units.
  const unsigned long long units = epoch ? v.QuadPart - kFrom1601 : v.QuadPart;
  return static_cast<double>(units) / 1e7;
}

}  // namespace

std::int64_t systemClockNow() {
  FILETIME now;
  GetSystemTimePreciseAsFileTime(&now);
  ULARGE_INTEGER v;
  v.LowPart = now.dwLowDateTime;
  v.HighPart = now.dwHighDateTime;
  return static_cast<std::int64_t>(v.QuadPart - kFrom1601) * 100;
}

std::size_t usableCores() { return std::max(1u, std::thread::hardware_concurrency()); }

ProcessFigures processFigures(bool withOpenFiles) {
  ProcessFigures f;
  HANDLE self = GetCurrentProcess();
  FILETIME created, exited, kernel, user;
  if (GetProcessTimes(self, &created, &exited, &kernel, &user)) {
    f.cpuSeconds = secondsOf(kernel, false) + secondsOf(user, false);
    f.startTime = secondsOf(created, true);
  }
  PROCESS_MEMORY_COUNTERS memory{};
  if (K32GetProcessMemoryInfo(self, &memory, sizeof memory)) f.residentBytes = memory.WorkingSetSize;
  DWORD handles = 0;
  if (withOpenFiles && GetProcessHandleCount(self, &handles)) f.openFiles = handles;
  return f;
}

}  // namespace tavrin::platform
