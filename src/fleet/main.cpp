// tavrin-fleet: many terminals in one process, each behaving as tavrin
// does, for load and soak tests of a gateway.
//
// Start-up: read config.yaml, parse the switches and the fleet's options,
// make the list of terminals (and take this machine's shard of it), run
// them all, then print the summary and write the report. Every failure
// comes back here, where it is reported and ends the process.
//
// `tavrin-fleet merge ...` adds up the reports of a sharded run instead.
#include <curl/curl.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "console/console.h"
#include "console/log.h"
#include "domain/config.h"
#include "fleet/live.h"
#include "fleet/merge.h"
#include "fleet/options.h"
#include "fleet/pages.h"
#include "fleet/report.h"
#include "fleet/runner.h"
#include "fleet/terminals.h"
#include "gateway.h"
#include "platform/platform.h"
#include "web/http_server.h"

namespace {

using namespace tavrin;

// Each terminal needs its connection's descriptors and maybe its trace
// file; plus a few for the process itself, and each event loop its own
// (at most one loop a core: its epoll, wake-up and timer descriptors).
constexpr std::size_t kFilesOfTheProcess = 64;
constexpr std::size_t kFilesOfALoop = 3;

[[noreturn]] void terminateProcess(int status) {
  console::flush();
  // Terminals that did not end in time may still be running: no
  // destructors.
  std::_Exit(status);
}

[[noreturn]] void fail(const std::string& message, int status = 1) {
  log::line(message);
  terminateProcess(status);
}

Result<std::vector<fleet::Terminal>> terminalsOf(const fleet::Options& options,
                                                 const domain::Config& config) {
  if (options.count > 0) return fleet::countedTerminals(config, options.count);
  std::ifstream file(options.terminalsFile, std::ios::binary);
  if (!file) return Error{"cannot read " + options.terminalsFile};
  std::ostringstream text;
  text << file.rdbuf();
  Result<std::vector<fleet::Terminal>> terminals =
      fleet::terminalsFromCsv(text.str(), config);
  if (!terminals) return Error{options.terminalsFile + ": " + terminals.error().message};
  return terminals;
}

// The files the run writes at its end (-report, -html, -junit). Each is opened,
// and so created or emptied, at start-up, so that a path that cannot be
// written stops the fleet before any terminal connects rather than after
// a long run; at the end each is written on its own, so that one that
// fails costs no other.
class OutputFiles {
 public:
  // Opens `name` (none when empty) as the run's `what`. Fails with a text
  // that names it.
  Status open(const std::string& name, std::string what) {
    if (name.empty()) return {};
    Output& out = outputs_.emplace_back(Output{name, std::move(what), {}});
    errno = 0;
    out.stream.open(name, std::ios::binary | std::ios::trunc);
    if (!out.stream) return failure(out, errno);
    return {};
  }
  // Writes `text` whole to the file opened as `name`, if it was. Logs a
  // failure and returns false.
  bool write(const std::string& name, const std::string& text) {
    for (Output& out : outputs_) {
      if (out.name != name) continue;
      errno = 0;
      out.stream << text;
      out.stream.close();
      if (out.stream) return true;
      log::line(failure(out, errno).error().message);
      return false;
    }
    return true;
  }

 private:
  struct Output {
    std::string name;
    std::string what;
    std::ofstream stream;
  };
  static Status failure(const Output& out, int code) {
    std::string text = "cannot write the " + out.what + " " + out.name;
    if (code != 0) text += ": " + platform::systemErrorText(code);
    return Error{text};
  }
  std::vector<Output> outputs_;
};

// GET / (the live page), /api/status and /metrics; nothing else, and only
// to read.
web::Response serveFigures(const fleet::Live& live, const web::Request& request) {
  web::Response response;
  const bool known = request.path == "/" || request.path == "/api/status" ||
                     request.path == "/metrics";
  if (!known) {
    response.status = 404;
    response.body = "{\"error\":\"no such path\"}\n";
    return response;
  }
  if (request.method != "GET" && request.method != "HEAD") {
    response.status = 405;
    response.headers.emplace_back("Allow", "GET, HEAD");
    response.body = "{\"error\":\"method not allowed\"}\n";
    return response;
  }
  if (request.path == "/") {
    response = web::pageResponse(fleet::pages::live());
  } else if (request.path == "/api/status") {
    response.body = live.statusJson();
  } else {
    response.contentType = "text/plain; version=0.0.4; charset=utf-8";
    response.body = live.metrics();
  }
  return response;
}

}  // namespace

int main(int argc, char** argv) {
  platform::initProcess();
  platform::offerOneKeyShare();
  if (argc >= 2 && std::string_view(argv[1]) == "merge") {
    terminateProcess(fleet::mergeCommand(std::vector<std::string>(argv + 2, argv + argc),
                                         fleet::pages::report()));
  }
  curl_global_init(CURL_GLOBAL_DEFAULT);

  domain::Config config;
  if (Status read = domain::readConfig(config); !read) fail(read.error().message);

  SwitchOutcome switches = parseArguments(config, argc, argv, fleet::fleetOptions());
  if (!switches.errorText.empty()) console::writeError(switches.errorText);
  if (switches.exit) terminateProcess(switches.exitStatus);
  fleet::Options options;
  if (Status read = fleet::readFleetOptions(switches, options); !read) {
    console::writeError(read.error().message + "\n");
    terminateProcess(2);
  }
  if (config.PreloadMenu) {
    log::line("preloadMenu is set: a fleet does not offer the preloaded transactions");
  }

  Result<std::vector<fleet::Terminal>> all = terminalsOf(options, config);
  if (!all) fail(all.error().message);
  const std::vector<fleet::Terminal> terminals =
      fleet::shardOf(all.value(), options.shardIndex, options.shardCount);

  if (!options.traceDir.empty()) {
    std::error_code error;
    std::filesystem::create_directories(options.traceDir, error);
    if (error) fail("cannot make " + options.traceDir + ": " + error.message());
  }
  OutputFiles outputs;
  if (Status opened = outputs.open(options.reportFile, "report"); !opened) {
    fail(opened.error().message);
  }
  if (Status opened = outputs.open(options.htmlFile, "HTML report"); !opened) {
    fail(opened.error().message);
  }
  if (Status opened = outputs.open(options.junitFile, "JUnit report"); !opened) {
    fail(opened.error().message);
  }
  const std::size_t perTerminal = GatewayConnection::descriptorsEach() + (options.traceDir.empty() ? 0 : 1);
  // The -listen server's descriptors are counted apart: it refuses
  // connections beyond its own, so it never takes the terminals'.
  const web::HttpServer::Options serverOptions{.maxBody = 64 * 1024, .connections = 16};
  const std::size_t wanted = terminals.size() * perTerminal + kFilesOfTheProcess +
                             kFilesOfALoop * platform::usableCores() +
                             (options.listen ? web::HttpServer::descriptorsAtMost(serverOptions) : 0);
  std::size_t hard = 0;
  const std::size_t limit = platform::raiseOpenFileLimit(wanted, hard);
  if (limit < wanted) {
    log::line("the open-file limit is " + std::to_string(limit) + " (hard limit " +
              std::to_string(hard) + "), " + std::to_string(wanted) + " are needed for " +
              std::to_string(terminals.size()) +
              " terminals: some will fail to connect; raise the hard limit (as root: "
              "limits.conf, LimitNOFILE= of a service, or ulimit -Hn)");
  }

  platform::reserveDescriptors(std::min(limit, wanted));
  platform::onStopRequest(fleet::requestStop);
  fleet::FleetRun run(config, options, terminals);
  fleet::Live live(run, TAVRIN_VERSION);
  std::unique_ptr<web::HttpServer> server;
  if (options.listen) {
    Result<std::unique_ptr<web::HttpServer>> started = web::HttpServer::start(
        *options.listen, [&live](const web::Request& r) { return serveFigures(live, r); },
        serverOptions);
    if (!started) fail(started.error().message, 2);
    server = std::move(started).value();
    log::line("Listening on http://" + server->bound().text());
  }
  fleet::run(run, &live);

  fleet::Report result = fleet::reportOf(fleet::takeSample(run, fleet::Sampled::WithTerminals),
                                         fleet::secondsBetween(run.started, run.finished));
  result.series = live.series();
  result.thresholds = fleet::verdictsOf(options.thresholds, result);
  console::print(fleet::summaryTable(result, !options.arguments.NoSsl));
  const std::string report = fleet::reportJson(result);
  bool written = outputs.write(options.reportFile, report);
  if (!options.htmlFile.empty()) {
    written = outputs.write(options.htmlFile, fleet::reportHtml(fleet::pages::report(), report)) &&
              written;
  }
  if (!options.junitFile.empty()) {
    written = outputs.write(options.junitFile, fleet::junitXml(result)) && written;
  }
  // The threshold lines are the last of the output, for a pipeline to read.
  console::print(fleet::thresholdLines(result.thresholds));
  terminateProcess(written ? fleet::exitStatus(result) : 1);
}
