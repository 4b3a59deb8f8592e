/*
 * Raises the process's open-file limit through setrlimit and reads its CPU time from getrusage and
 * its memory figures from /proc. The functions share no state.
 */
#include "resources.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace loadgw {

rlim_t raiseFileLimit(long connections) {
  rlimit limit{};
  getrlimit(RLIMIT_NOFILE, &limit);
  // A tenth more than the connections plus 1024, but at least 65536: 100000 connections ask for
  // 111024, 50000 for 65536.
  const rlim_t want = std::max<rlim_t>(65536, rlim_t(connections) * 11 / 10 + 1024);
  if (limit.rlim_cur >= want) return limit.rlim_cur;
  rlimit raised{want, std::max(want, limit.rlim_max)};
  if (setrlimit(RLIMIT_NOFILE, &raised) == 0) return want;
  // Raising to the wanted figure was refused, so the soft limit goes up to the present hard limit.
  limit.rlim_cur = limit.rlim_max;
  setrlimit(RLIMIT_NOFILE, &limit);
  getrlimit(RLIMIT_NOFILE, &limit);
  if (limit.rlim_cur < rlim_t(connections) + 64)
    std::fprintf(stderr, "loadgw: the open-file limit %lu holds fewer than %ld connections\n",
                 static_cast<unsigned long>(limit.rlim_cur), connections);
  return limit.rlim_cur;
}

double cpuSeconds(int who) {
  rusage u{};
  getrusage(who, &u);
  return double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         double(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

long statusKb(const char* key) {
  FILE* f = std::fopen("/proc/self/status", "r");
  if (!f) return 0;
  char line[256];
  long value = 0;
  const size_t len = std::strlen(key);
  // The colon test keeps a key from matching a longer name that begins with it.
  while (std::fgets(line, sizeof line, f))
    if (std::strncmp(line, key, len) == 0 && line[len] == ':') value = std::atol(line + len + 1);
  std::fclose(f);
  return value;
}

}  // namespace loadgw
