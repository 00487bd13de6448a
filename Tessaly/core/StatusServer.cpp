/*
 * Answers one small HTTP request per loopback connection. Each accepted connection gets an
 * Exchange that gathers bytes until isComplete accepts them; parse and respond then turn those
 * bytes into a single answer, and the connection closes once the send calls back. The phase of an
 * Exchange goes from receiving to sending to done, and checking it keeps a late receive callback
 * or the deadline timer from answering twice. The server itself holds exchanges only weakly, while
 * the pending receive or send callback owns them. Callbacks find the server through
 * weak_from_this, so it must be owned by a shared_ptr before start() is called.
 */
#include "core/StatusServer.h"

#include <charconv>
#include <utility>
#include <vector>

#include "core/Settings.h"
#include "platform/foundation/Clock.h"
#include "platform/foundation/Log.h"
#include "platform/foundation/Text.h"
#include "platform/net/Connection.h"
#include "platform/net/Listener.h"

namespace tessaly {
namespace pf = platform::foundation;
namespace pn = platform::net;

namespace {

// Matched with case and including the "://", so a longer scheme that merely begins with the same
// letters does not pass.
constexpr std::string_view kAllowedOriginPrefixes[] = {"safari-web-extension://", "chrome-extension://"};

std::string_view trimSpacesAndTabs(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

// Touches A to Z only and ignores the locale, so header names compare the same everywhere and
// bytes above 0x7F pass through unchanged.
std::string lowercasedASCII(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// Splits at every separator, dropping empty pieces.
std::vector<std::string_view> splitDroppingEmpty(std::string_view text, char separator) {
  std::vector<std::string_view> pieces;
  std::size_t start = 0;
  // The pieces are views into the text, which must outlive them. With "GET  /status" (two spaces)
  // the ends fall at 3, 4 and 12: the second piece is empty and dropped, leaving "GET" and
  // "/status". Reaching the end sets start to size + 1, which stops the loop.
  while (start <= text.size()) {
    std::size_t end = text.find(separator, start);
    if (end == std::string_view::npos) end = text.size();
    if (end > start) pieces.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return pieces;
}

// Splits a header line at its first ":" into name and value, dropping empty pieces: colons
// before the name are passed over, and a line without a non-empty value gives no pair.
std::optional<std::pair<std::string_view, std::string_view>> splitHeader(std::string_view line) {
  std::size_t start = line.find_first_not_of(':');
  if (start == std::string_view::npos) return std::nullopt;
  std::size_t colon = line.find(':', start);
  // "::Origin: x" has start 2 and colon 8, giving "Origin" and " x"; the caller trims the space.
  // "Origin:" ends at its colon and gives no pair.
  if (colon == std::string_view::npos || colon + 1 >= line.size()) return std::nullopt;
  return std::pair{line.substr(start, colon - start), line.substr(colon + 1)};
}

// The announced body length of a head, for knowing when a request has fully arrived.
std::uint64_t announcedLength(std::string_view head) {
  std::uint64_t length = 0;
  // Splitting at LF and then removing a trailing CR handles both line endings. When several valid
  // Content-Length lines are present, the last one wins.
  for (std::string_view line : splitDroppingEmpty(head, '\n')) {
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    if (lowercasedASCII(trimSpacesAndTabs(line.substr(0, colon))) != "content-length") continue;
    std::string_view value = trimSpacesAndTabs(line.substr(colon + 1));
    std::uint64_t parsed = 0;
    auto [end, error] = std::from_chars(value.data(), value.data() + value.size(), parsed);
    // A value such as "12abc" or "-5" is skipped and leaves any earlier length in place. The empty
    // check is needed because from_chars on an empty range stops at its end, which would otherwise
    // look like a full match.
    if (value.empty() || end != value.data() + value.size()) continue;
    // A number too large for 64 bits becomes the maximum, so the request keeps waiting for more
    // rather than counting as finished with a wrong length.
    length = error == std::errc::result_out_of_range ? UINT64_MAX : parsed;
  }
  return length;
}

}  // namespace

// ---- Pure parts -------------------------------------------------------------------------------

StatusRequest StatusServer::parse(std::string_view bytes) {
  Request request;
  std::string_view rawHead = bytes;
  // Without a CRLF blank line the whole input is the head and the body stays empty. The body is
  // copied from the raw bytes and skips the text conversion applied to the head.
  if (std::size_t end = bytes.find("\r\n\r\n"); end != std::string_view::npos) {
    rawHead = bytes.substr(0, end);
    request.body = std::string(bytes.substr(end + 4));
  }
  // The lines, words and header views below point into this string, so it has to stay alive and
  // unchanged until the results are copied into the request.
  const std::string head = pf::strictUTF8(rawHead);

  std::vector<std::string_view> lines;
  std::string_view rest = head;
  // The remainder is pushed even when it is empty, so there is at least one line and lines.front()
  // below is valid for empty input too.
  for (;;) {
    std::size_t end = rest.find("\r\n");
    if (end == std::string_view::npos) {
      lines.push_back(rest);
      break;
    }
    lines.push_back(rest.substr(0, end));
    rest.remove_prefix(end + 2);
  }

  auto words = splitDroppingEmpty(lines.front(), ' ');
  // A request line with fewer than two words is treated as a plain GET of /status, even if its one
  // word was another method.
  if (words.size() < 2) {
    request.method = "GET";
    request.path = "/status";
  } else {
    request.method = std::string(words[0]);
    auto pathPieces = splitDroppingEmpty(words[1], '?');
    // "/status?x=1" yields "/status". There are no pieces only when the word is made of "?" alone,
    // and the default path is used then.
    request.path = pathPieces.empty() ? std::string("/status") : std::string(pathPieces.front());
  }

  for (std::size_t i = 1; i < lines.size(); ++i) {
    auto header = splitHeader(lines[i]);
    if (!header) continue;
    // A later Origin header overwrites an earlier one.
    if (lowercasedASCII(trimSpacesAndTabs(header->first)) == "origin")
      request.origin = std::string(trimSpacesAndTabs(header->second));
  }
  return request;
}

bool StatusServer::isComplete(std::string_view bytes) {
  if (bytes.size() >= receiveLimit) return true;
  std::size_t headEnd = std::string_view::npos;
  if (std::size_t end = bytes.find("\r\n\r\n"); end != std::string_view::npos)
    headEnd = end + 4;
  else if (std::size_t bare = bytes.find("\n\n"); bare != std::string_view::npos)
    headEnd = bare + 2;  // a client that ends its lines with LF alone
  if (headEnd == std::string_view::npos) return false;
  std::uint64_t announced = announcedLength(bytes.substr(0, headEnd));
  // headEnd is never past the end of the bytes, so the subtraction cannot wrap. A 60-byte head
  // announcing 20 is complete at 80 bytes; without an announced length the end of the head is
  // enough.
  std::uint64_t body = bytes.size() - headEnd;
  return body >= announced || bytes.size() >= receiveLimit;
}

bool StatusServer::isAllowedOrigin(std::string_view origin) {
  for (std::string_view prefix : kAllowedOriginPrefixes) {
    if (!origin.starts_with(prefix)) continue;
    // A scheme with nothing after it names no extension and is refused.
    if (origin.size() == prefix.size()) return false;
    for (char c : origin)
      if (static_cast<unsigned char>(c) <= 0x20 || static_cast<unsigned char>(c) >= 0x7F) return false;
    return true;
  }
  return false;
}

std::string_view StatusServer::reasonPhrase(int status) {
  switch (status) {
    case 200:
      return "OK";
    case 204:
      return "No Content";
    case 400:
      return "Bad Request";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 507:
      return "Insufficient Storage";
    default:
      return "OK";
  }
}

// Method names are compared with case. A GET answer carries "*", while other methods echo the
// origin only if it is allowed; without that header a browser withholds the answer from the
// calling script.
std::string StatusServer::respond(const Request& request) const {
  const bool allowed = isAllowedOrigin(request.origin);
  StatusResponse response;
  std::vector<std::string> lines;
  if (request.method == "OPTIONS") {
    // Preflights are answered here and never reach the handler.
    if (allowed) {
      response.status = 204;
      lines.push_back("Access-Control-Allow-Origin: " + request.origin);
      lines.push_back("Access-Control-Allow-Methods: GET, POST");
      lines.push_back("Access-Control-Allow-Headers: Content-Type");
    } else {
      response.status = 403;
    }
  } else {
    // Calling an empty std::function would throw, so a server without a handler answers 404 with
    // an empty JSON object.
    response = handle ? handle(request) : StatusResponse{404, "{}"};
    if (request.method == "GET")
      lines.push_back("Access-Control-Allow-Origin: *");
    else if (allowed)
      lines.push_back("Access-Control-Allow-Origin: " + request.origin);
  }

  std::string out = "HTTP/1.1 ";
  out += pf::formatInt(response.status);
  out += ' ';
  out += reasonPhrase(response.status);
  out += "\r\nContent-Type: application/json\r\nCache-Control: no-store\r\n";
  for (const auto& line : lines) {
    out += line;
    out += "\r\n";
  }
  out += "Content-Length: ";
  // The size is in bytes, as Content-Length requires, so a body with multi-byte characters counts
  // more than its characters; "{}" gives 2.
  out += pf::formatInt(static_cast<std::int64_t>(response.body.size()));
  out += "\r\nConnection: close\r\n\r\n";
  out += response.body;
  return out;
}

// ---- Serving ----------------------------------------------------------------------------------

struct StatusServer::Exchange {
  enum class Phase { receiving, sending, done };
  std::shared_ptr<pn::Connection> connection;
  std::string bytes;
  Phase phase = Phase::receiving;
  std::shared_ptr<pf::Timer> deadline;

  // Once: the deadline leaves the run loop and the connection closes gracefully.
  void end() {
    // The timer, close() and stop() can each get here, and only the first call acts. The phase is
    // set before the cancel so that a callback triggered by it already sees the exchange as done.
    if (phase == Phase::done) return;
    phase = Phase::done;
    if (deadline) deadline->invalidate();
    connection->cancel();
  }
};

StatusServer::StatusServer(Handler handle) : handle(std::move(handle)) {}

// Weak references to the server have expired by now, so callbacks can no longer reach it and
// stop() has to end the exchanges directly.
StatusServer::~StatusServer() { stop(); }

void StatusServer::stop() {
  if (listener) listener->cancel();
  listener.reset();
  // The map is moved out before the loop: if ending an exchange leads to close(), the erase hits
  // the emptied member and not the map being iterated.
  auto serving = std::move(exchanges);
  exchanges.clear();
  for (auto& [key, weak] : serving)
    if (auto exchange = weak.lock()) exchange->end();
}

void StatusServer::start() {
  const int port = settings::statusServerPort();
  pn::Parameters parameters = pn::Parameters::tcp();
  parameters.requiredInterfaceType = pn::InterfaceType::loopback;
  parameters.allowLocalEndpointReuse = true;
  auto made = pn::Listener::make(parameters, port);
  if (!made) {
    pf::systemLog("Couldn't open the status port " + pf::formatInt(port));
    return;
  }
  // The server owns the listener, so a strong reference in its handler would form a cycle and the
  // server would never be destroyed.
  std::weak_ptr<StatusServer> weak = weak_from_this();
  made->newConnectionHandler = [weak](std::shared_ptr<pn::Connection> connection) {
    auto self = weak.lock();
    if (!self) return;
    connection->start();
    self->answer(std::move(connection));
  };
  made->stateUpdateHandler = [port](pn::Listener::State state, const std::optional<pf::Error>& error) {
    if (state != pn::Listener::State::failed) return;
    pf::systemLog("Status port " + pf::formatInt(port) +
                  " failed: " + (error ? error->localizedDescription() : std::string()));
  };
  // Both handlers are in place before the start, so no early connection or failure goes unnoticed.
  made->start();
  listener = std::move(made);
}

std::optional<std::uint16_t> StatusServer::port() const { return listener ? listener->port() : std::nullopt; }

bool StatusServer::isListening() const { return listener && listener->state() == pn::Listener::State::ready; }

void StatusServer::answer(std::shared_ptr<pn::Connection> connection) {
  // This local pointer is the only owner until receiveMore hands the exchange to its callback.
  auto exchange = std::make_shared<Exchange>();
  exchange->connection = std::move(connection);
  exchanges.emplace(exchange.get(), exchange);
  std::weak_ptr<StatusServer> weakSelf = weak_from_this();
  std::weak_ptr<Exchange> weakExchange = exchange;
  // Without a deadline a peer that connects and says nothing would hold its socket for good. A
  // timer rather than a delayed block: it is invalidated, and so gone from the run loop, as soon
  // as the exchange ends, which at thousands of requests a second keeps the loop short.
  exchange->deadline = pf::clock().scheduledTimer(requestDeadline, false, [weakSelf, weakExchange] {
    auto exchange = weakExchange.lock();
    if (!exchange || exchange->phase == Exchange::Phase::done) return;
    auto self = weakSelf.lock();
    // At the deadline a partial request is answered, while a silent peer or an unfinished send is
    // closed. The timer holds the exchange weakly so it does not prolong its life.
    if (exchange->phase == Exchange::Phase::receiving && !exchange->bytes.empty() && self) {
      self->finish(exchange);  // answered from what arrived
      return;
    }
    if (self)
      self->close(exchange);
    else
      exchange->end();
  });
  receiveMore(exchange);
}

void StatusServer::receiveMore(const std::shared_ptr<Exchange>& exchange) {
  std::weak_ptr<StatusServer> weakSelf = weak_from_this();
  // Must stay above zero, since at least 1 byte is requested. It does, because isComplete is true
  // at the limit and ends the reading; with 10000 bytes held, 6384 remain.
  std::size_t room = receiveLimit - exchange->bytes.size();
  exchange->connection->receive(
      1, room,
      [weakSelf, exchange](std::optional<std::string> content, bool isComplete,
                           std::optional<pf::Error> error) {
        auto self = weakSelf.lock();
        if (!self) {
          exchange->end();
          return;
        }
        // The deadline may have answered already, or stop() may have ended the exchange, while
        // this receive was pending; its bytes are then ignored.
        if (exchange->phase != Exchange::Phase::receiving) return;
        if (content) exchange->bytes += *content;
        // A request split across segments (a POST whose body follows its head) is read on up
        // to its announced length; the end of input, an error or the limit end the wait.
        if (isComplete || error || !content || StatusServer::isComplete(exchange->bytes))
          self->finish(exchange);
        else
          self->receiveMore(exchange);
      });
}

void StatusServer::finish(const std::shared_ptr<Exchange>& exchange) {
  // Set before the handler runs and the send starts, so that a receive still pending cannot begin
  // a second answer. The request may be incomplete here, which parse accepts.
  exchange->phase = Exchange::Phase::sending;
  std::string answer = respond(parse(exchange->bytes));
  std::weak_ptr<StatusServer> weakSelf = weak_from_this();
  exchange->connection->send(std::move(answer), true, [weakSelf, exchange](std::optional<pf::Error>) {
    if (auto self = weakSelf.lock())
      self->close(exchange);
    else
      exchange->end();
  });
}

void StatusServer::close(const std::shared_ptr<Exchange>& exchange) {
  // Only the weak entry goes; the caller's pointer keeps the exchange alive for end(). Erasing is
  // harmless when stop() has already emptied the map.
  exchanges.erase(exchange.get());
  exchange->end();
}

}  // namespace tessaly
