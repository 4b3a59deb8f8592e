// tavrin: plays a card-payment terminal towards a payment gateway.
//
// Start-up: read config.yaml, parse the switches, offer the preloaded
// transactions when configured, connect to the gateway, run the session
// until the gateway closes the stream, close the connection.
#include <curl/curl.h>

#include <string>

#include "domain/config.h"
#include "gateway.h"
#include "menu.h"
#include "platform/platform.h"
#include "preload/preload.h"
#include "session.h"
#include "support/console.h"
#include "support/log.h"
#include "switches.h"

namespace {

// libcurl's process-wide set-up, before any other thread exists.
struct CurlGlobal {
  CurlGlobal() { curl_global_init(CURL_GLOBAL_DEFAULT); }
};

}  // namespace

int main(int argc, char** argv) {
  using namespace tavrin;
  platform::initProcess();
  CurlGlobal curlGlobal;

  domain::Config config;
  domain::readConfig(config);

  Argument arguments;
  parseArguments(arguments, config, argc, argv);

  if (config.PreloadMenu && menu()) preload::List(config);

  auto connection = GatewayConnection::open(config.Url, config.Port, !arguments.NoSsl);
  if (!connection) {
    console::printLine("Error connecting to server:", connection.error().message);
    terminateProcess(1);
  }
  listen(*connection.value(), config, arguments);
  connection.value().reset();
  terminateProcess(0);
}
