/*
 * Serves the HTTP control API and its page, and gathers what the running session reports. The
 * session side delivers messages, request counts and connection changes, and fetches queued rules,
 * the current rule list and settlement requests. The HTTP side enters through handle, which lets
 * refusal judge a request before it picks a route. The mutex lock_ guards the state both sides
 * change, and logged_ wakes event streams and a waiting settle when a message is logged. Log
 * entries carry rising sequence numbers, by which clients resume where they stopped.
 */
#include "control/controller.h"

#include <algorithm>
#include <chrono>

#include <nlohmann/json.hpp>

#include "control/page.h"
#include "framing.h"
#include "support/ascii.h"
#include "support/datetime.h"
#include "support/json.h"
#include "support/whole_number.h"

namespace tavrin::control {
namespace {

using json = nlohmann::ordered_json;
using Clock = std::chrono::system_clock;

web::Response reply(int status, json body) {
  // An indent of -1 keeps the JSON on one line. The replace handler substitutes invalid UTF-8,
  // where the default would throw.
  web::Response r;
  r.status = status;
  r.body = body.dump(-1, ' ', false, json::error_handler_t::replace) + "\n";
  return r;
}

web::Response failure(int status, std::string_view text) {
  return reply(status, {{"error", std::string(text)}});
}

web::Response notAllowed(std::string_view allow) {
  web::Response r = failure(405, "method not allowed");
  r.headers.emplace_back("Allow", std::string(allow));
  return r;
}

// Collects six bits per character and emits a byte whenever eight are there. "YTpi" gives 24, 19,
// 41, 34: after the first two, 12 bits are held, the top eight are 'a' and four stay for the next
// byte; the result is "a:b". Decoding stops at the first '=', and a character outside the alphabet
// makes the whole result empty.
std::string base64Decoded(std::string_view text) {
  std::string out;
  unsigned buffer = 0;
  int bits = 0;
  for (char c : text) {
    int v;
    if (c >= 'A' && c <= 'Z') v = c - 'A';
    else if (c >= 'a' && c <= 'z') v = c - 'a' + 26;
    else if (c >= '0' && c <= '9') v = c - '0' + 52;
    else if (c == '+') v = 62;
    else if (c == '/') v = 63;
    else if (c == '=') break;
    else return {};
    buffer = (buffer << 6) | static_cast<unsigned>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      // Bits already emitted still sit above the wanted byte in the buffer; the mask removes them.
      out += static_cast<char>((buffer >> bits) & 0xff);
    }
  }
  return out;
}

// Compares without stopping at the first difference, so the time taken
// tells nothing of how much of a guess was right.
bool sameSecret(std::string_view a, std::string_view b) {
  // Unequal lengths count as a difference from the start, so a text that is merely the beginning
  // of the other cannot match. The loop runs over a, the text the client sent, and pads a shorter
  // b with zeros.
  unsigned char difference = a.size() == b.size() ? 0 : 1;
  for (std::size_t i = 0; i < a.size(); ++i) {
    difference |= static_cast<unsigned char>(a[i] ^ (i < b.size() ? b[i] : 0));
  }
  return difference == 0;
}

constexpr std::string_view kForeignOrigin = "a request from another origin is refused";

// The media type of a Content-Type header, without its parameters.
std::string_view mediaType(std::string_view header) {
  // Without a ';' the find gives npos and the whole header is kept. "application/json ;
  // charset=utf-8" becomes "application/json" once the blanks are trimmed.
  header = header.substr(0, header.find(';'));
  const std::size_t start = header.find_first_not_of(" \t");
  if (start == std::string_view::npos) return {};
  return header.substr(start, header.find_last_not_of(" \t") + 1 - start);
}

// The first `most` bytes of `text`, never ending inside a UTF-8 character.
std::string_view cut(std::string_view text, std::size_t most) {
  if (text.size() <= most) return text;
  // UTF-8 continuation bytes have the form 10xxxxxx, so the end moves back until it stands on the
  // start of a character. With most at 5 and a two-byte character at offsets 4 and 5, the end
  // moves to 4 and the character is left out whole.
  std::size_t end = most;
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  return text.substr(0, end);
}

json rulesJson(const std::vector<domain::Scenario>& rules) {
  json list = json::array();
  // scenarioToJson returns text; parsing it makes the rule nest as an object instead of appearing
  // as a quoted string.
  for (const domain::Scenario& rule : rules) list.push_back(json::parse(domain::scenarioToJson(rule)));
  return list;
}

// The exchanges waiting for the gateway's reply, oldest first, its last
// reply time per exchange (null before any) and what its answers broke.
json gatewayJson(const GatewayJudge& judge,
                 const std::array<std::uint64_t, kGatewayChecks>& found) {
  // The judge and the counters change under the controller's lock, so the caller must hold it for
  // the whole call, as status does.
  json pending = json::array();
  for (const GatewayJudge::InFlight& e : judge.inFlight()) {
    pending.push_back(
        {{"id", e.id.empty() ? json(nullptr) : json(std::string(e.id))},
         {"type", std::string(kExchangeTypes[static_cast<std::size_t>(e.exchange)].sent)},
         {"sent", datetime::utcText(Clock::time_point(std::chrono::duration_cast<Clock::duration>(
                                               std::chrono::nanoseconds(e.sent))),
                                           3)},
         {"overdue", e.overdue}});
  }
  json last = json::object();
  for (std::size_t x = 0; x < kExchanges; ++x) {
    const std::int64_t nanos = judge.lastReply()[x];
    // Nanoseconds become milliseconds with a fraction: 2500000 is shown as 2.5.
    last[std::string(kExchangeTypes[x].sent)] =
        nanos > 0 ? json(static_cast<double>(nanos) / 1e6) : json(nullptr);
  }
  json checks = json::object();
  for (std::size_t c = 0; c < kGatewayChecks; ++c) {
    checks[std::string(kGatewayCheckNames[c])] = found[c];
  }
  return {{"pending", pending}, {"lastReplyMs", last}, {"checks", checks}};
}

}  // namespace

bool showsToken(std::string_view header, std::string_view token) {
  // The length check comes before the index, and the blank must follow the name directly, which is
  // why the offsets below are 7 for "bearer " and 6 for "basic ".
  auto scheme = [&header](std::string_view name) {
    return header.size() > name.size() && header[name.size()] == ' ' &&
           equalsIgnoringCase(header.substr(0, name.size()), name);
  };
  if (scheme("bearer")) return sameSecret(header.substr(7), token);
  if (scheme("basic")) {
    const std::string credentials = base64Decoded(header.substr(6));
    const std::size_t colon = credentials.find(':');
    // The user name is ignored and the password is the token. The split is at the first colon, so
    // a token may itself contain colons.
    return colon != std::string::npos && sameSecret(std::string_view(credentials).substr(colon + 1), token);
  }
  return false;
}

Controller::Controller(const domain::Config& config, platform::Waker& waker)
    : config_(config),
      waker_(waker),
      rules_(std::make_shared<const std::vector<domain::Scenario>>(config.Scenarios)) {
  // An entry that does not parse as a host adds nothing to the list.
  for (const std::string& name : config.ControlHosts) {
    Result<web::HostPort> host = web::parseHost(name);
    if (host) hosts_.push_back(std::move(host).value());
  }
}

// Until this is called, servesHost can accept only names from the configured list.
void Controller::listening(const web::Endpoint& bound) {
  std::lock_guard<std::mutex> guard(lock_);
  listening_ = bound;
}

void Controller::setConnected(bool connected) {
  std::lock_guard<std::mutex> guard(lock_);
  connected_ = connected;
}

void Controller::requestReceived(RequestKind kind) {
  std::lock_guard<std::mutex> guard(lock_);
  ++requests_[static_cast<std::size_t>(kind)];
}

void Controller::log(std::string_view direction, std::string_view text) {
  // As the session reads it; a text it cannot route is logged without one.
  Result<std::string> read = tavrin::messageType(text);
  const std::string type = read ? std::move(read).value() : std::string();
  // The terminal's own AUTH carries its token, which is also the back
  // office's password: no client of the API sees it.
  const std::string shown = tavrin::json::hideMembers(text, "token", "\"***\"");
  // The ordered JSON type keeps members in insertion order, so the placeholder gives "seq" its
  // first place; the number itself is set under the lock.
  json entry = {{"seq", 0},
                {"time", datetime::utcText(Clock::now(), 3)},
                {"direction", std::string(direction)},
                {"type", type},
                {"raw", std::string(cut(shown, kMessageBytes))}};
  // The size of the uncut text, after the token was hidden, tells a client how much it is missing.
  if (shown.size() > kMessageBytes) entry["truncated"] = shown.size();
  {
    std::lock_guard<std::mutex> guard(lock_);
    // Numbering and appending under one lock keeps log_ in ascending order, which messages, events
    // and settle rely on.
    entry["seq"] = ++seq_;
    std::string settlement;
    if (direction == "out" && type == "STTL") {
      // Parsing with exceptions off yields a value that is no object when the text is bad, so the
      // id becomes "?" and settle can still recognise the entry as a settlement.
      const json sent = json::parse(text, nullptr, false);
      settlement = sent.is_object() && sent.contains("id") && sent["id"].is_string()
                       ? sent["id"].get<std::string>()
                       : std::string("?");
    }
    log_.push_back({seq_, entry.dump(-1, ' ', false, json::error_handler_t::replace),
                    std::move(settlement)});
    logBytes_ += log_.back().json.size();
    // The oldest entries go first, by count or by total bytes. The newest stays even if it exceeds
    // the byte limit alone, so the entry just logged can be delivered.
    while (log_.size() > kLogLength || (logBytes_ > kLogBytes && log_.size() > 1)) {
      logBytes_ -= log_.front().json.size();
      log_.pop_front();
    }
  }
  // Notified after the lock is released, so that a woken waiter does not run straight into a held
  // mutex.
  logged_.notify_all();
}

void Controller::messageReceived(const ReceivedMessage& message) {
  // log takes lock_ itself, so it has to run before the guard below; a std::mutex must not be
  // locked twice by one thread.
  log("in", message.text);
  std::lock_guard<std::mutex> guard(lock_);
  judge_.received(message.text, message.fields, message.decoded, message.known, message.at, *this);
}

void Controller::messageWritten(std::string_view text, const MessageFields& fields,
                                std::int64_t writtenAt) {
  std::lock_guard<std::mutex> guard(lock_);
  judge_.sent(text, fields, writtenAt, *this);
}

void Controller::adviceWithheld(std::string_view id, std::int64_t at) {
  std::lock_guard<std::mutex> guard(lock_);
  judge_.withheld(id, at);
}

void Controller::sessionEnded(bool byGateway, std::int64_t at) {
  std::lock_guard<std::mutex> guard(lock_);
  judge_.ended(byGateway, at, *this);
}

// Takes no lock: the controller hands itself to the judge in calls made with lock_ held, and
// locking again here would deadlock.
void Controller::found(const GatewayFinding& finding) {
  ++checks_[static_cast<std::size_t>(finding.check)];
}

std::optional<std::pair<std::size_t, domain::Scenario>> Controller::takeNext(
    RequestKind kind, std::string_view amount) {
  std::lock_guard<std::mutex> guard(lock_);
  for (auto it = next_.begin(); it != next_.end(); ++it) {
    // The oldest matching rule wins and is used up. Rules that do not match are passed over and
    // keep their place for a later request.
    if (!domain::matches(it->rule, kind, amount)) continue;
    std::pair<std::size_t, domain::Scenario> taken{it->id, std::move(it->rule)};
    next_.erase(it);
    return taken;
  }
  return std::nullopt;
}

// The caller gets a snapshot: a PUT swaps the pointer and leaves the old list untouched for
// whoever still holds it.
std::shared_ptr<const std::vector<domain::Scenario>> Controller::rules() {
  std::lock_guard<std::mutex> guard(lock_);
  return rules_;
}

bool Controller::takeSettlement() {
  std::lock_guard<std::mutex> guard(lock_);
  // Reads and clears the flag in one step under the lock, so several requests made before the
  // session looks lead to one settlement.
  return std::exchange(settlementAsked_, false);
}

bool Controller::authorised(const web::Request& request) const {
  // With no token configured, no Authorization header is asked for.
  if (config_.ControlToken.empty()) return true;
  const std::optional<std::string> header = request.header("Authorization");
  return header && showsToken(*header, config_.ControlToken);
}

bool Controller::servesHost(const web::HostPort& host) const {
  // A Host header without a port means the HTTP default.
  const std::uint16_t port = host.port.value_or(80);
  {
    std::lock_guard<std::mutex> guard(lock_);
    // Besides the bound address, loopback names are accepted on the same port.
    if (listening_ && port == listening_->port &&
        (equalsIgnoringCase(host.host, listening_->host) || web::isLoopback(host.host))) {
      return true;
    }
  }
  // The configured hosts are filled in by the constructor, so they are read here without the lock.
  // An entry without a port matches any port.
  return std::any_of(hosts_.begin(), hosts_.end(), [&](const web::HostPort& allowed) {
    return equalsIgnoringCase(host.host, allowed.host) &&
           (!allowed.port || *allowed.port == port);
  });
}

// Host first: a request for another name (DNS rebinding) is not this API's
// to answer, whatever else it holds. The origin next, before the token, so
// that a page elsewhere learns nothing of the token, not even whether one
// is set, and its browser never asks the tester to sign in for it. The
// body's type last, as it matters only to a request that would be served.
std::optional<web::Response> Controller::refusal(const web::Request& request) const {
  // Counted here by walking the headers, because a repeated Host is refused just like a missing
  // one.
  std::size_t hostHeaders = 0;
  std::string_view given;
  for (const auto& [name, value] : request.headers) {
    if (equalsIgnoringCase(name, "Host")) {
      ++hostHeaders;
      given = value;
    }
  }
  if (hostHeaders != 1) return failure(400, "a request needs one Host header");
  Result<web::HostPort> host = web::parseHost(given);
  if (!host) return failure(400, "the Host header is not HOST or HOST:PORT");
  if (!servesHost(host.value())) {
    return failure(403, "the Host header names no address of this API; controlHosts adds names");
  }

  if (std::optional<std::string> origin = request.header("Origin")) {
    const std::string own = std::string(given);
    // The origin must be the Host text, port included, behind either scheme. An Origin of "null",
    // as sandboxed pages send, therefore fails.
    if (!equalsIgnoringCase(*origin, "http://" + own) &&
        !equalsIgnoringCase(*origin, "https://" + own)) {
      return failure(403, kForeignOrigin);
    }
  }
  // A browser sends no Origin with a GET of another site's page (an image,
  // a no-cors fetch), but marks it here; a link followed to the page is a
  // navigation and stays allowed.
  if (std::optional<std::string> site = request.header("Sec-Fetch-Site")) {
    // "same-site" still covers sibling subdomains and other ports of the same host, so it counts
    // as foreign; "same-origin" and "none" pass.
    const bool elsewhere =
        equalsIgnoringCase(*site, "cross-site") || equalsIgnoringCase(*site, "same-site");
    const std::optional<std::string> mode = request.header("Sec-Fetch-Mode");
    // The method matters as well as the mode: a form posted from another site is also a
    // navigation, and it must not get through.
    const bool navigation = mode && equalsIgnoringCase(*mode, "navigate") &&
                            (request.method == "GET" || request.method == "HEAD");
    if (elsewhere && !navigation) return failure(403, kForeignOrigin);
  }

  if (!authorised(request)) {
    web::Response r = failure(401, "a token is needed: Authorization: Bearer TOKEN");
    // This header makes a browser ask for a user name and password; showsToken then reads the
    // password as the token.
    r.headers.emplace_back("WWW-Authenticate", "Basic realm=\"tavrin\"");
    return r;
  }

  // A page elsewhere can send text/plain, a form or no type at all without
  // asking its browser first; JSON it can send only with the API's leave.
  const std::optional<std::string> type = request.header("Content-Type");
  // A request with neither a type nor a body passes, as a plain GET or the settlement POST does. A
  // stated type is checked even when the body is empty.
  if ((type || !request.body.empty()) &&
      !(type && equalsIgnoringCase(mediaType(*type), "application/json"))) {
    return failure(415, "a request body is JSON: Content-Type: application/json");
  }
  return std::nullopt;
}

web::Response Controller::handle(const web::Request& request) {
  if (std::optional<web::Response> refused = refusal(request)) return std::move(*refused);
  const std::string& path = request.path;
  const std::string& method = request.method;
  const bool reading = method == "GET" || method == "HEAD";
  if (path == "/") {
    if (!reading) return notAllowed("GET, HEAD");
    return web::pageResponse(page());
  }
  if (path == "/api/status") return reading ? status() : notAllowed("GET, HEAD");
  if (path == "/api/messages") return reading ? messages(request) : notAllowed("GET, HEAD");
  if (path == "/api/events") return reading ? events(request) : notAllowed("GET, HEAD");
  if (path == "/api/next") return queue(request, "");
  if (path.starts_with("/api/next/")) {
    const std::string_view id = std::string_view(path).substr(10);
    // An empty id has to be stopped here, because queue takes an empty id to mean the whole queue.
    if (id.empty() || id.find('/') != std::string_view::npos) return failure(404, "no such path");
    return queue(request, id);
  }
  if (path == "/api/scenarios") return scenarios(request);
  if (path == "/api/settlement") return method == "POST" ? settle() : notAllowed("POST");
  return failure(404, "no such path");
}

web::Response Controller::status() {
  // Held until the reply is built, so counts, queue and gateway state all belong to the same
  // moment.
  std::lock_guard<std::mutex> guard(lock_);
  json requests = json::object();
  for (std::size_t k = 0; k < kRequestKinds; ++k) {
    requests[std::string(kRequestKindNames[k])] = requests_[k];
  }
  json queued = json::array();
  for (const Queued& q : next_) {
    // q.json is the body as it was posted, so a client sees the rule as written and not a version
    // rebuilt from the parsed one.
    queued.push_back({{"id", q.id}, {"rule", json::parse(q.json)}});
  }
  return reply(200, {{"tid", config_.Tid},
                     {"mid", config_.Mid},
                     {"connected", connected_},
                     {"requests", requests},
                     {"queued", queued},
                     {"gateway", gatewayJson(judge_, checks_)}});
}

web::Response Controller::messages(const web::Request& request) {
  std::uint64_t since = 0;
  if (std::optional<std::string> given = request.parameter("since")) {
    std::optional<std::uint64_t> n = wholeNumber(*given);
    if (!n) return failure(400, "since is a whole number");
    since = *n;
  }
  std::string list;
  // With nothing newer the client gets its own number back and can ask again with it. With since
  // at 7 and entries 6 to 9 in the log, 8 and 9 are returned and next is 9.
  std::uint64_t next = since;
  {
    std::lock_guard<std::mutex> guard(lock_);
    for (const Entry& e : log_) {
      if (e.seq <= since) continue;
      // Entries are stored as finished JSON, so they are joined as text without parsing them
      // again.
      list += (list.empty() ? "" : ",") + e.json;
      next = e.seq;
    }
  }
  web::Response r;
  r.body = "{\"messages\":[" + list + "],\"next\":" + std::to_string(next) + "}\n";
  return r;
}

// Stands for one counted event stream and gives its place back on destruction; a copy would give
// it back twice. The destructor locks lock_, so the last owner must not let go while holding it,
// and the controller must outlive its streams.
struct Controller::StreamPlace {
  explicit StreamPlace(Controller& controller) : c(controller) {}
  StreamPlace(const StreamPlace&) = delete;
  StreamPlace& operator=(const StreamPlace&) = delete;
  ~StreamPlace() {
    std::lock_guard<std::mutex> guard(c.lock_);
    --c.streams_;
  }
  Controller& c;
};

web::Response Controller::events(const web::Request& request) {
  std::uint64_t since = 0;
  std::optional<std::string> given = request.header("Last-Event-ID");
  // The header takes precedence: a reconnecting browser sends the last id it saw while its URL
  // still holds the older since.
  if (!given) given = request.parameter("since");
  if (given) {
    std::optional<std::uint64_t> n = wholeNumber(*given);
    if (!n) return failure(400, "since is a whole number");
    since = *n;
  }
  {
    std::lock_guard<std::mutex> guard(lock_);
    if (streams_ >= kMostStreams) {
      web::Response busy = failure(503, "too many event streams are open");
      busy.headers.emplace_back("Retry-After", "2");
      return busy;
    }
    // Counted under the same lock as the check, so two requests cannot both take the last place.
    ++streams_;
    // Without a starting number the stream begins with the next message; what is already logged is
    // not replayed.
    if (!given) since = seq_;
  }
  // Held by the stream, not used: given back when the server lets go of
  // it, once the client has gone or the server stops.
  auto place = std::make_shared<StreamPlace>(*this);
  web::Response r;
  r.contentType = "text/event-stream";
  auto last = std::make_shared<std::uint64_t>(since);
  auto quiet = std::make_shared<int>(0);
  // Each call sends what is newer than *last. The place and both counters are shared pointers, so
  // copies of this function go on with the same state.
  r.stream = [this, place, last, quiet](const web::StreamWrite& write) {
    std::string out;
    {
      // The lock ends with this block, before write is called, so a slow client does not hold up
      // the session's logging.
      std::unique_lock<std::mutex> lock(lock_);
      // The wait is bounded to a second, so control returns to the server even when nothing is
      // logged.
      logged_.wait_for(lock, std::chrono::seconds(1), [&] { return seq_ > *last; });
      for (const Entry& e : log_) {
        if (e.seq <= *last) continue;
        // One data line is enough because the entry was dumped without line breaks. The id line is
        // what a browser returns as Last-Event-ID.
        out += "id: " + std::to_string(e.seq) + "\nevent: message\ndata: " + e.json + "\n\n";
        *last = e.seq;
      }
    }
    // A comment now and then finds out whether the client is still there.
    if (out.empty() && ++*quiet >= 15) out = ":\n\n";
    // Any output restarts the count, the comment included, so a silent stream gets one after about
    // 15 seconds.
    if (!out.empty()) *quiet = 0;
    return out.empty() || write(out);
  };
  return r;
}

web::Response Controller::queue(const web::Request& request, std::string_view id) {
  const std::string& method = request.method;
  if (!id.empty()) {
    if (method != "DELETE") return notAllowed("DELETE");
    std::optional<std::uint64_t> n = wholeNumber(id);
    if (!n) return failure(404, "no such queued rule");
    std::lock_guard<std::mutex> guard(lock_);
    auto it = std::find_if(next_.begin(), next_.end(), [&](const Queued& q) { return q.id == *n; });
    if (it == next_.end()) return failure(404, "no such queued rule");
    next_.erase(it);
    return reply(200, {{"deleted", *n}});
  }
  if (method == "GET" || method == "HEAD") {
    std::lock_guard<std::mutex> guard(lock_);
    json queued = json::array();
    for (const Queued& q : next_) {
      queued.push_back({{"id", q.id}, {"rule", json::parse(q.json)}});
    }
    return reply(200, {{"queued", queued}});
  }
  if (method != "POST") return notAllowed("GET, HEAD, POST");
  // Parsed here only to look for "probability". Broken JSON gives a value that is no object and
  // falls through to scenariosFromJson, which supplies the error text.
  const json body = json::parse(request.body, nullptr, false);
  if (body.is_object() && body.contains("probability")) {
    return failure(400, "probability has no place in a rule for the next request");
  }
  Result<std::vector<domain::Scenario>> read = domain::scenariosFromJson(request.body, false);
  if (!read) return failure(400, read.error().message);
  std::lock_guard<std::mutex> guard(lock_);
  // The number keeps rising, so the id of a deleted or used rule is not given to a later one.
  const std::size_t given = ++nextId_;
  next_.push_back({given, std::move(read.value().front()), request.body});
  return reply(201, {{"id", given}});
}

web::Response Controller::scenarios(const web::Request& request) {
  if (request.method == "GET" || request.method == "HEAD") {
    std::shared_ptr<const std::vector<domain::Scenario>> now = rules();
    return reply(200, rulesJson(*now));
  }
  if (request.method != "PUT") return notAllowed("GET, HEAD, PUT");
  Result<std::vector<domain::Scenario>> read = domain::scenariosFromJson(request.body, true);
  if (!read) return failure(400, read.error().message);
  // The body is read in full first, so a faulty one leaves the current rules in force, and the
  // lock covers just the pointer swap.
  auto replaced = std::make_shared<const std::vector<domain::Scenario>>(std::move(read).value());
  {
    std::lock_guard<std::mutex> guard(lock_);
    rules_ = replaced;
  }
  // Answers with the list from this request, even if another PUT has replaced it meanwhile.
  return reply(200, rulesJson(*replaced));
}

web::Response Controller::settle() {
  std::unique_lock<std::mutex> lock(lock_);
  if (!connected_) return failure(409, "not connected to the gateway");
  // Noted under the same lock that sets the flag, so an earlier settlement still in the log is not
  // taken for the answer to this request.
  const std::uint64_t before = seq_;
  settlementAsked_ = true;
  // Released around the wake because the session needs the lock to take the request and to log
  // what it sends.
  lock.unlock();
  waker_.wake();
  lock.lock();
  // The session sends it once it has finished the request it may be
  // handling; the answer waits a little for it to go out.
  const Entry* sent = nullptr;
  // Walks from the newest entry back to the noted number, so sent ends on the oldest settlement
  // since then: with before at 41 and an STTL logged as 43, entry 43 is found. The pointer stays
  // valid because the lock is held from the check until the reply is built.
  logged_.wait_for(lock, std::chrono::seconds(5), [&] {
    for (auto it = log_.rbegin(); it != log_.rend() && it->seq > before; ++it) {
      if (!it->settlement.empty()) sent = &*it;
    }
    return sent != nullptr || !connected_;
  });
  // 202 says that the settlement was asked for but not seen going out, either within the five
  // seconds or before the connection was lost.
  if (sent == nullptr) return reply(202, {{"requested", "STTL"}});
  return reply(200, {{"sent", "STTL"}, {"id", sent->settlement}});
}

}  // namespace tavrin::control
