/*
 * Prints the reason and exits the whole process with status 1, from whichever thread calls; local
 * objects are not destroyed.
 */
#include "fatal.h"

#include <openssl/err.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace loadgw {

void fail(const char* what) {
  std::fprintf(stderr, "loadgw: %s: %s\n", what, std::strerror(errno));
  std::exit(1);
}

void failTls(const char* what) {
  std::fprintf(stderr, "loadgw: %s: ", what);
  ERR_print_errors_fp(stderr);
  std::fprintf(stderr, "\n");
  std::exit(1);
}

}  // namespace loadgw
