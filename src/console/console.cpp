/*
 * Collects output in one process-wide buffer behind one mutex and hands it to the platform in
 * large pieces. Direct writes, to either stream, first flush that buffer under the same lock,
 * which keeps them behind earlier text.
 */
#include "console/console.h"

#include <mutex>
#include <string>

#include "platform/platform.h"

namespace tavrin::console {
namespace {

// Past this size the buffer is written out even without a flush point, so
// a flood of print-only messages keeps memory flat.
constexpr std::size_t kHighWater = 64 * 1024;

// A function static is built on first use, so printing works even during static initialisation
// elsewhere.
std::mutex& lock() {
  static std::mutex m;
  return m;
}

std::string& buffer() {
  static std::string b;
  return b;
}

// The caller must hold the lock; the mutex is not recursive, so calling flush here would deadlock.
void flushLocked() {
  std::string& b = buffer();
  if (b.empty()) return;
  platform::writeStdout(b);
  b.clear();
}

// Checked after the append, so one long text may exceed the mark briefly.
void afterAppendLocked() {
  if (buffer().size() >= kHighWater) flushLocked();
}

}  // namespace

void print(std::string_view text) {
  std::lock_guard<std::mutex> guard(lock());
  buffer().append(text);
  afterAppendLocked();
}

void printLine(std::string_view text) {
  std::lock_guard<std::mutex> guard(lock());
  std::string& b = buffer();
  b.append(text);
  b.push_back('\n');
  afterAppendLocked();
}

void printLine(std::string_view first, std::string_view second) {
  std::lock_guard<std::mutex> guard(lock());
  std::string& b = buffer();
  b.append(first);
  b.push_back(' ');
  b.append(second);
  b.push_back('\n');
  afterAppendLocked();
}

void flush() {
  std::lock_guard<std::mutex> guard(lock());
  flushLocked();
}

void writeWhole(std::string_view text) {
  std::lock_guard<std::mutex> guard(lock());
  flushLocked();
  platform::writeStdout(text);
}

void writeError(std::string_view text) {
  std::lock_guard<std::mutex> guard(lock());
  flushLocked();
  platform::writeStderr(text);
}

}  // namespace tavrin::console
