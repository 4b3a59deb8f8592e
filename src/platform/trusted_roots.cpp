/*
 * Reads SSL_CERT_FILE and SSL_CERT_DIR from the environment, turning an unset variable into an
 * empty string for the caller.
 */
#include <cstdlib>

#include "platform/platform.h"

namespace tavrin::platform {
namespace {

std::string variable(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr ? value : "";
}

}  // namespace

TrustedRoots trustedRootsFromEnvironment() {
  return {variable("SSL_CERT_FILE"), variable("SSL_CERT_DIR")};
}

}  // namespace tavrin::platform
