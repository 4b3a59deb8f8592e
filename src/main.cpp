// tavrin: plays a card-payment terminal towards a payment gateway.
//
// Start-up: read config.yaml, parse the switches, offer the preloaded
// transactions when configured, connect to the gateway, run the session
// until the gateway closes the stream, close the connection. Every failure
// comes back here, where it is logged and ends the process.
#include <curl/curl.h>

#include <cstdlib>
#include <memory>
#include <string>

#include "console/console.h"
#include "console/log.h"
#include "control/controller.h"
#include "domain/config.h"
#include "gateway.h"
#include "menu.h"
#include "platform/platform.h"
#include "preload/preload.h"
#include "session.h"
#include "switches.h"
#include "web/http_server.h"

namespace {

using namespace tavrin;

// libcurl's process-wide set-up, before any other thread exists.
struct CurlGlobal {
  CurlGlobal() { curl_global_init(CURL_GLOBAL_DEFAULT); }
};

// Flushes standard output and ends the process at once with `status`,
// without running destructors (the deferred preload task may still run,
// and the gateway connection is dropped without a closing message).
[[noreturn]] void terminateProcess(int status) {
  console::flush();
  std::_Exit(status);
}

[[noreturn]] void fail(const Error& error) {
  log::line(error.message);
  terminateProcess(1);
}

}  // namespace

int main(int argc, char** argv) {
  platform::initProcess();
  CurlGlobal curlGlobal;

  domain::Config config;
  if (Status read = domain::readConfig(config); !read) fail(read.error());

  SwitchOutcome switches = parseArguments(config, argc, argv);
  if (!switches.errorText.empty()) console::writeError(switches.errorText);
  if (switches.exit) terminateProcess(switches.exitStatus);
  const Argument arguments = switches.arguments;

  // The control API, when configured, answers from before the connection
  // is opened until the process ends.
  std::unique_ptr<platform::Waker> waker;
  std::unique_ptr<control::Controller> controller;
  std::unique_ptr<web::HttpServer> server;
  if (!config.Control.empty()) {
    Result<web::Endpoint> at = web::parseEndpoint(config.Control);
    if (!at) fail(at.error());
    Result<std::unique_ptr<platform::Waker>> opened = platform::Waker::open();
    if (!opened) fail(opened.error());
    waker = std::move(opened).value();
    controller = std::make_unique<control::Controller>(config, *waker);
    control::Controller& c = *controller;
    Result<std::unique_ptr<web::HttpServer>> started =
        web::HttpServer::start(at.value(), [&c](const web::Request& r) { return c.handle(r); });
    if (!started) fail(started.error());
    server = std::move(started).value();
    c.listening(server->bound());
    log::line("Control on http://" + server->bound().text());
  }

  if (config.PreloadMenu) {
    Result<bool> wanted = menu();
    if (!wanted) fail(wanted.error());
    if (wanted.value()) {
      if (Status listed = preload::List(config, fail); !listed) fail(listed.error());
    }
  }

  auto connection = GatewayConnection::open(config.Url, config.Port, !arguments.NoSsl);
  if (!connection) {
    console::printLine("Error connecting to server:", connection.error().message);
    terminateProcess(1);
  }
  if (controller) {
    connection.value()->wakeReadsWith(waker.get());
    controller->setConnected(true);
  }
  Result<SessionOutcome> ended = listen(*connection.value(), config, arguments, Trace::Console(),
                                        controller.get(), nullptr, controller.get());
  if (controller) controller->setConnected(false);
  if (!ended) fail(ended.error());
  connection.value().reset();
  terminateProcess(0);
}
