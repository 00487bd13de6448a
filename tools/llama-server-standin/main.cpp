// A stand-in for llama-server: the same command line, GET /health (503 while it "loads", then
// 200), POST /v1/chat/completions in the OpenAI shape with a deterministic correction of the
// user's text, and its log on standard output. It lets the application, its tests and demos
// run the whole road of the model server on a machine without a model or a GPU.
//
// Switches, read from the environment and then from "standin.conf" (NAME=value lines) in the
// folder of the program as it was started, so each test bundle can carry its own:
//   LLAMA_STANDIN_LOAD_SECONDS       how long loading takes (default 1.5)
//   LLAMA_STANDIN_LOAD_UNTIL         a file: loading lasts until it exists
//   LLAMA_STANDIN_EXIT_WHILE_LOADING an exit status: loading ends with that exit instead
//   LLAMA_STANDIN_ANSWER_SECONDS     each chat completion waits this long first (a slow model)
//   LLAMA_STANDIN_ANSWER_UNTIL       a file: chat completions wait until it exists
//   LLAMA_STANDIN_CRASH_ON_REQUEST   n: the n-th chat completion ends the process with SIGSEGV
//   LLAMA_STANDIN_CRASH_AFTER_READY  seconds: that long after loading, SIGSEGV
//   LLAMA_STANDIN_IGNORE_SIGTERM     1: SIGTERM is ignored (only SIGKILL ends it)
//   LLAMA_STANDIN_REQUEST_LOG        a file: every request's method, path and body are appended
//                                    to it, one request a line, for tests that must know what
//                                    reached the model server (off by default: bodies hold the
//                                    user's text)
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "Corrections.h"
#include "platform/foundation/Json.h"

namespace {
namespace fs = std::filesystem;
namespace pf = platform::foundation;

// ---- Log ---------------------------------------------------------------------------------------

std::mutex logMutex;

// Connection threads log at the same time, and the lock keeps their lines whole. The flush matters
// because stdout into a pipe is buffered and _exit would discard what is still there. The mutex
// isn't recursive: calling this while holding logMutex would deadlock.
void logLine(const std::string& line) {
  std::lock_guard lock(logMutex);
  std::string out = "standin: " + line + "\n";
  fwrite(out.data(), 1, out.size(), stdout);
  fflush(stdout);
}

std::string number(long long v) { return std::to_string(v); }

// ---- Command line and switches -----------------------------------------------------------------

struct Options {
  std::string model;
  // Stays empty until parseOptions puts the model's file name there.
  std::string alias;
  std::string host = "127.0.0.1";
  int port = 8080;
  // This and the four fields below are accepted and written to the log; no answer depends on them.
  long contextSize = 4096;
  long parallel = 1;
  bool jinja = false;
  long reasoningBudget = -1;
  long gpuLayers = 0;
};

// The whole string must be the number: "", "12x", " 12", "+12" and values outside long all give
// nullopt.
std::optional<long> parseLong(const std::string& s) {
  long v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

// from_chars ignores the locale, so "1.5" is read the same way everywhere and "1,5" is refused.
std::optional<double> parseDouble(const std::string& s) {
  double v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

// Also serves --help, which therefore ends with status 1 too.
[[noreturn]] void usage(const std::string& problem) {
  fprintf(stderr,
          "error: %s\n"
          "usage: llama-server -m FILE [--alias NAME] [--host ADDR] [--port N] [-c N] [--parallel N]\n"
          "                    [--jinja] [--reasoning-budget N] [-ngl N]\n",
          problem.c_str());
  exit(1);
}

Options parseOptions(int argc, char** argv) {
  Options o;
  // Takes i by reference and moves it onto the value, so the loop's own step then goes past it and
  // doesn't read the value as a switch.
  auto value = [&](int& i) -> std::string {
    if (i + 1 >= argc) usage(std::string("missing value for ") + argv[i]);
    return argv[++i];
  };
  auto integer = [&](int& i) -> long {
    // Copied before value() moves i, so that the message names the switch and not its value.
    std::string name = argv[i];
    auto v = parseLong(value(i));
    if (!v) usage("invalid number for " + name);
    return *v;
  };
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "-m" || a == "--model") {
      o.model = value(i);
    } else if (a == "-a" || a == "--alias") {
      o.alias = value(i);
    } else if (a == "--host") {
      o.host = value(i);
    } else if (a == "--port") {
      long p = integer(i);
      // Port 0 passes, which lets the system choose a free port at bind.
      if (p < 0 || p > 65535) usage("invalid port");
      o.port = static_cast<int>(p);
    } else if (a == "-c" || a == "--ctx-size") {
      o.contextSize = integer(i);
    } else if (a == "-np" || a == "--parallel") {
      o.parallel = integer(i);
    } else if (a == "--jinja") {
      o.jinja = true;
    } else if (a == "--reasoning-budget") {
      o.reasoningBudget = integer(i);
    } else if (a == "-ngl" || a == "--gpu-layers" || a == "--n-gpu-layers") {
      o.gpuLayers = integer(i);
    } else if (a == "-h" || a == "--help") {
      usage("help requested");
    } else {
      usage("invalid argument: " + a);
    }
  }
  if (o.model.empty()) usage("no model file given (-m)");
  // The alias is the model name in answers: "-m models/tiny.gguf" without --alias gives
  // "tiny.gguf".
  if (o.alias.empty()) o.alias = fs::path(o.model).filename().string();
  return o;
}

// An empty file name or a crashOnRequest of 0 means off. The optional fields tell 0 from unset: an
// exit status of 0 and a crash 0 seconds after loading can both be asked for.
struct Switches {
  double loadSeconds = 1.5;
  std::string loadUntil;
  std::optional<int> exitWhileLoading;
  double answerSeconds = 0;
  std::string answerUntil;
  long crashOnRequest = 0;
  std::optional<double> crashAfterReady;
  bool ignoreSigterm = false;
  std::string requestLog;
};

// The file is read after the environment into the same map, so its lines win. A line "NAME=" even
// cancels a variable from the environment, because get() treats an empty value as unset and the
// default stays.
Switches readSwitches(const char* argv0) {
  std::map<std::string, std::string> values;
  for (const char* name :
       {"LLAMA_STANDIN_LOAD_SECONDS", "LLAMA_STANDIN_LOAD_UNTIL", "LLAMA_STANDIN_EXIT_WHILE_LOADING",
        "LLAMA_STANDIN_ANSWER_SECONDS", "LLAMA_STANDIN_ANSWER_UNTIL", "LLAMA_STANDIN_CRASH_ON_REQUEST",
        "LLAMA_STANDIN_CRASH_AFTER_READY", "LLAMA_STANDIN_IGNORE_SIGTERM", "LLAMA_STANDIN_REQUEST_LOG"})
    if (const char* v = getenv(name)) values[name] = v;
  // Follows argv[0] as given: "bundle/llama-server" looks in "bundle", while a bare name has no
  // parent path and looks in the current directory.
  fs::path conf = fs::path(argv0).parent_path() / "standin.conf";
  if (std::ifstream in(conf); in) {
    std::string line;
    while (std::getline(in, line)) {
      if (line.empty() || line[0] == '#') continue;
      // Splits at the first '=', so a value may contain more of them. Nothing is trimmed: a space
      // before '=' becomes part of the name, which is then not found.
      auto eq = line.find('=');
      if (eq == std::string::npos) continue;
      values[line.substr(0, eq)] = line.substr(eq + 1);
    }
  }
  auto get = [&](const char* name) -> std::optional<std::string> {
    auto it = values.find(name);
    if (it == values.end() || it->second.empty()) return std::nullopt;
    return it->second;
  };
  Switches s;
  // A value that doesn't parse is passed over without a message and leaves the default, here and
  // for the other numbers below.
  if (auto v = get("LLAMA_STANDIN_LOAD_SECONDS"); v && parseDouble(*v)) s.loadSeconds = *parseDouble(*v);
  s.loadUntil = get("LLAMA_STANDIN_LOAD_UNTIL").value_or("");
  if (auto v = get("LLAMA_STANDIN_EXIT_WHILE_LOADING"); v && parseLong(*v))
    s.exitWhileLoading = static_cast<int>(*parseLong(*v));
  if (auto v = get("LLAMA_STANDIN_ANSWER_SECONDS"); v && parseDouble(*v)) s.answerSeconds = *parseDouble(*v);
  s.answerUntil = get("LLAMA_STANDIN_ANSWER_UNTIL").value_or("");
  if (auto v = get("LLAMA_STANDIN_CRASH_ON_REQUEST"); v && parseLong(*v)) s.crashOnRequest = *parseLong(*v);
  if (auto v = get("LLAMA_STANDIN_CRASH_AFTER_READY"); v && parseDouble(*v))
    s.crashAfterReady = *parseDouble(*v);
  s.ignoreSigterm = get("LLAMA_STANDIN_IGNORE_SIGTERM") == std::optional<std::string>("1");
  s.requestLog = get("LLAMA_STANDIN_REQUEST_LOG").value_or("");
  return s;
}

// ---- State --------------------------------------------------------------------------------------

Options options;
// options and switches are filled in by main before it starts a thread and are only read
// afterwards, so they need no lock.
Switches switches;
// Goes from false to true once, at the end of a successful load().
std::atomic<bool> ready{false};
// Counts the chat completions that passed the checks, for the crashOnRequest switch.
std::atomic<long> completions{0};
std::atomic<long> nextId{1};
// The last status sent for /health. 0 is no HTTP status, so the first poll is always logged.
std::atomic<int> lastHealth{0};
int wakeFds[2] = {-1, -1};  // the signal handler's way into the accept loop

[[noreturn]] void crash(const std::string& why) {
  logLine("crashing: " + why);
  // A crash of the stand-in is a test's wish; it leaves no core file behind.
  struct rlimit none {
    0, 0
  };
  setrlimit(RLIMIT_CORE, &none);
  // With the default action back in place, raise ends the process by the signal itself, which is
  // what a parent sees in the wait status.
  signal(SIGSEGV, SIG_DFL);
  raise(SIGSEGV);
  // Keeps the promise of noreturn should raise come back. 139 is 128 + 11, the status a shell
  // shows for SIGSEGV on Linux.
  _exit(139);
}

// The two waits add up: first the full time, then a look for the file every 20 ms with no upper
// limit. With neither set it returns at once.
void waitFor(double seconds, const std::string& file) {
  if (seconds > 0) std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  if (!file.empty())
    while (!fs::exists(file)) std::this_thread::sleep_for(std::chrono::milliseconds(20));
}

// A missing file or one shorter than four bytes fails the read and counts as no model; nothing
// after the first four bytes is looked at.
bool looksLikeGGUF(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  char magic[4] = {};
  return in.read(magic, 4) && std::memcmp(magic, "GGUF", 4) == 0;
}

// Runs on its own thread while main already accepts connections, so /health can answer 503 in the
// meantime. The exit switch comes before the file check and works without a valid model.
void load() {
  logLine("loading model '" + options.model + "'");
  waitFor(switches.loadSeconds, switches.loadUntil);
  if (switches.exitWhileLoading) {
    logLine("loading failed (switch), exit " + number(static_cast<long long>(*switches.exitWhileLoading)));
    fflush(stdout);
    // _exit rather than exit, because other threads are still running and would go on using
    // globals that exit destroys.
    _exit(*switches.exitWhileLoading);
  }
  if (!looksLikeGGUF(options.model)) {
    logLine("error: failed to load model '" + options.model + "': not a GGUF file");
    fflush(stdout);
    _exit(1);
  }
  // Set before the log line, so whoever reads "model loaded" and then asks /health gets 200.
  ready = true;
  logLine("model loaded, alias '" + options.alias + "', context " +
          number(static_cast<long long>(options.contextSize)) + ", " +
          number(static_cast<long long>(options.parallel)) + " slots");
  if (switches.crashAfterReady) {
    std::thread([] {
      std::this_thread::sleep_for(std::chrono::duration<double>(*switches.crashAfterReady));
      crash("switch, after ready");
    }).detach();
  }
}

// ---- HTTP ----------------------------------------------------------------------------------------

struct Request {
  std::string method;
  std::string path;
  // When a header is repeated, the last value stays.
  std::map<std::string, std::string> headers;  // lower-case names
  std::string body;
};

struct Response {
  int status = 200;
  // When empty, serve leaves the Content-Type header out, as for the 204 answer.
  std::string contentType = "application/json; charset=utf-8";
  std::string body;
  // Server-sent events: the body is sent as it stands, without a length.
  bool stream = false;
};

const char* reason(int status) {
  switch (status) {
    case 200:
      return "OK";
    case 204:
      return "No Content";
    case 400:
      return "Bad Request";
    case 404:
      return "Not Found";
    case 413:
      return "Payload Too Large";
    case 503:
      return "Service Unavailable";
    default:
      return "Error";
  }
}

// send may take only part of the data, so this goes on from where it stopped. MSG_NOSIGNAL turns a
// connection closed by the client into an error and a false result instead of a SIGPIPE.
bool writeAll(int fd, const std::string& data) {
  std::size_t sent = 0;
  while (sent < data.size()) {
    ssize_t n = send(fd, data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    sent += static_cast<std::size_t>(n);
  }
  return true;
}

// If serialising fails, the body is still a JSON object, though an empty one.
std::string json(const pf::Value& v) { return pf::serializeJSON(v).value_or("{}"); }

// The HTTP status is repeated as "code" inside the body, so the two can't differ.
Response error(int status, const std::string& message, const std::string& type) {
  Response r;
  r.status = status;
  r.body = json(pf::Object{{"error", pf::Object{{"code", status}, {"message", message}, {"type", type}}}});
  return r;
}

// The text of the last user message: a string, or the text parts of a list of parts.
std::optional<std::string> lastUserText(const pf::Value& body) {
  const pf::Value* messages = body.find("messages");
  if (!messages || !messages->asArray()) return std::nullopt;
  // Each later user message overwrites this, so the last one wins. Content that is neither a
  // string nor a list leaves the earlier text in place.
  std::optional<std::string> text;
  for (const pf::Value& m : *messages->asArray()) {
    if (m.string("role") != std::optional<std::string>("user")) continue;
    const pf::Value* content = m.find("content");
    if (!content) continue;
    if (const std::string* s = content->asString()) {
      text = *s;
    } else if (const pf::Array* parts = content->asArray()) {
      // Text parts are joined with nothing between them, and parts without text are skipped.
      std::string joined;
      for (const pf::Value& p : *parts)
        if (auto t = p.string("text")) joined += *t;
      text = joined;
    }
  }
  // An empty string means a proper list without user text, which is answered normally; nullopt is
  // kept for a missing or wrong "messages", which becomes a 400.
  if (!text) return std::string();
  return text;
}

std::int64_t nowSeconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Refusals come first, so a request during loading or with a bad body is neither counted nor
// delayed.
Response chatCompletion(const Request& request) {
  if (!ready) return error(503, "Loading model", "unavailable_error");
  auto body = pf::parseJSON(request.body);
  if (!body || !body->asObject()) return error(400, "the body is not a JSON object", "invalid_request_error");
  auto user = lastUserText(*body);
  if (!user) return error(400, "\"messages\" must be a list", "invalid_request_error");

  // The increment is atomic and its result is kept, so of several requests at once exactly one
  // gets the number that crashes. With the switch at 2, the second accepted completion ends the
  // process before its wait and without an answer.
  long n = ++completions;
  if (switches.crashOnRequest > 0 && n == switches.crashOnRequest) crash("switch, on chat completion");
  waitFor(switches.answerSeconds, switches.answerUntil);

  std::string answer = standin::correct(*user);
  std::string id = "chatcmpl-standin-" + std::to_string(nextId++);
  std::int64_t created = nowSeconds();
  // A rough count of four bytes to a token, plus one so that it is never 0: 10 bytes give 10 / 4 +
  // 1 = 3.
  auto promptTokens = static_cast<std::int64_t>(user->size() / 4 + 1);
  auto answerTokens = static_cast<std::int64_t>(answer.size() / 4 + 1);
  logLine("chat completion " + id + ": " + number(static_cast<long long>(user->size())) + " bytes in, " +
          number(static_cast<long long>(answer.size())) + " bytes out");

  Response r;
  if (body->boolean("stream") == std::optional<bool>(true)) {
    // Captures id and created, so all chunks of one answer carry the same values and a client can
    // tell that they belong together.
    auto chunk = [&](pf::Object delta, pf::Value finish) {
      pf::Object choice{{"index", 0}, {"delta", std::move(delta)}, {"finish_reason", std::move(finish)}};
      pf::Object c{{"id", id},
                   {"object", "chat.completion.chunk"},
                   {"created", created},
                   {"model", options.alias},
                   {"choices", pf::Array{choice}}};
      return "data: " + json(c) + "\n\n";
    };
    // The whole answer goes out in one chunk, followed by one with an empty delta and the finish
    // reason, then the end marker.
    r.stream = true;
    r.contentType = "text/event-stream";
    r.body =
        chunk({{"role", "assistant"}, {"content", answer}}, nullptr) + chunk({}, "stop") + "data: [DONE]\n\n";
    return r;
  }
  pf::Object message{{"role", "assistant"}, {"content", answer}};
  pf::Object choice{{"index", 0}, {"message", message}, {"finish_reason", "stop"}};
  r.body = json(pf::Object{{"id", id},
                           {"object", "chat.completion"},
                           {"created", created},
                           {"model", options.alias},
                           {"choices", pf::Array{choice}},
                           {"usage", pf::Object{{"prompt_tokens", promptTokens},
                                                {"completion_tokens", answerTokens},
                                                {"total_tokens", promptTokens + answerTokens}}}});
  return r;
}

// Only /health and chat completions depend on ready; the model list is answered during loading
// too. A known path with the wrong method falls through to the 404.
Response answer(const Request& request) {
  // Comes before the path checks, so a browser's CORS preflight succeeds for every path; serve
  // adds the headers it needs.
  if (request.method == "OPTIONS") {
    Response r;
    r.status = 204;
    r.contentType.clear();
    return r;
  }
  if (request.path == "/health" && request.method == "GET") {
    if (!ready) return error(503, "Loading model", "unavailable_error");
    Response r;
    r.body = R"({"status":"ok"})";
    return r;
  }
  if ((request.path == "/v1/models" || request.path == "/models") && request.method == "GET") {
    pf::Object model{
        {"id", options.alias}, {"object", "model"}, {"owned_by", "llamacpp"}, {"created", nowSeconds()}};
    Response r;
    r.body = json(pf::Object{{"object", "list"}, {"data", pf::Array{model}}});
    return r;
  }
  if ((request.path == "/v1/chat/completions" || request.path == "/chat/completions") &&
      request.method == "POST")
    return chatCompletion(request);
  return error(404, "File Not Found", "not_found_error");
}

// Gives nullopt when the client closes early, the request line is malformed or a limit is passed;
// serve turns each of these into a 400. The body's size comes from Content-Length alone.
std::optional<Request> readRequest(int fd) {
  constexpr std::size_t kMaxHead = 64 * 1024;
  constexpr std::size_t kMaxBody = 8 * 1024 * 1024;
  std::string data;
  std::size_t headEnd;
  char buf[16 * 1024];
  while ((headEnd = data.find("\r\n\r\n")) == std::string::npos) {
    // Checked before each read, so the data can pass the limit by up to one buffer before it is
    // refused.
    if (data.size() > kMaxHead) return std::nullopt;
    ssize_t n = recv(fd, buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return std::nullopt;
    data.append(buf, static_cast<std::size_t>(n));
  }
  Request r;
  std::string head = data.substr(0, headEnd);
  std::size_t lineEnd = head.find("\r\n");
  std::string first = head.substr(0, lineEnd);
  auto sp1 = first.find(' ');
  // Without a first space the search starts at npos and finds nothing, so the check below refuses
  // the line; npos + 1 would wrap round to 0.
  auto sp2 = first.find(' ', sp1 == std::string::npos ? sp1 : sp1 + 1);
  if (sp1 == std::string::npos || sp2 == std::string::npos) return std::nullopt;
  r.method = first.substr(0, sp1);
  r.path = first.substr(sp1 + 1, sp2 - sp1 - 1);
  // Routing compares whole paths, so "/health?x=1" has to become "/health" here.
  if (auto q = r.path.find('?'); q != std::string::npos) r.path.resize(q);
  // With no header lines the position is the end of the head, and the loop doesn't run.
  std::size_t pos = lineEnd == std::string::npos ? head.size() : lineEnd + 2;
  while (pos < head.size()) {
    std::size_t end = head.find("\r\n", pos);
    if (end == std::string::npos) end = head.size();
    std::string line = head.substr(pos, end - pos);
    if (auto colon = line.find(':'); colon != std::string::npos) {
      std::string name = line.substr(0, colon);
      for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      std::string value = line.substr(colon + 1);
      while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.erase(0, 1);
      r.headers[name] = value;
    }
    pos = end + 2;
  }
  std::size_t length = 0;
  if (auto it = r.headers.find("content-length"); it != r.headers.end()) {
    auto v = parseLong(it->second);
    // The sign is tested before the cast, which would turn -1 into a huge size.
    if (!v || *v < 0 || static_cast<std::size_t>(*v) > kMaxBody) return std::nullopt;
    length = static_cast<std::size_t>(*v);
  }
  // The reads above may have taken in the start of the body along with the head, so it begins with
  // what came after the four bytes of the blank line.
  r.body = data.substr(headEnd + 4);
  while (r.body.size() < length) {
    ssize_t n = recv(fd, buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return std::nullopt;
    r.body.append(buf, static_cast<std::size_t>(n));
  }
  // Cuts off whatever follows the announced length. Without a Content-Length the body ends up
  // empty.
  r.body.resize(length);
  return r;
}

// One line per request; line breaks of the body are escaped so a request stays one line.
void recordRequest(const Request& request) {
  if (switches.requestLog.empty()) return;
  std::string line = request.method + " " + request.path + " ";
  for (char c : request.body) line += c == '\n' ? std::string("\\n") : std::string(1, c);
  line += "\n";
  // Uses the log's mutex, so lines of requests arriving together don't mix in the file either.
  std::lock_guard lock(logMutex);
  // The temporary stream opens, appends and closes within this statement, so the line has left the
  // process's buffers before the request is answered.
  std::ofstream(switches.requestLog, std::ios::app | std::ios::binary) << line;
}

// Owns fd, answers one request on it and closes it.
void serve(int fd) {
  std::optional<Request> request = readRequest(fd);
  // Recorded before it is answered, so that a request that makes the process crash is in the file
  // too.
  if (request) recordRequest(*request);
  Response response = request ? answer(*request) : error(400, "malformed request", "invalid_request_error");
  std::string head = "HTTP/1.1 " + std::to_string(response.status) + " " + reason(response.status) + "\r\n";
  head += "Server: llama-server-standin\r\n";
  head += "Access-Control-Allow-Origin: *\r\n";
  if (request && request->method == "OPTIONS") {
    head += "Access-Control-Allow-Methods: GET, POST, OPTIONS\r\n";
    head += "Access-Control-Allow-Headers: *\r\n";
  }
  if (!response.contentType.empty()) head += "Content-Type: " + response.contentType + "\r\n";
  // A streamed answer has no length; the client knows its end by the closing of the connection.
  if (!response.stream) head += "Content-Length: " + std::to_string(response.body.size()) + "\r\n";
  head += "Connection: close\r\n\r\n";
  if (writeAll(fd, head)) writeAll(fd, response.body);
  // The health poll comes every 2 s; only a change of its answer is worth a line.
  bool health = request && request->path == "/health";
  // The exchange runs only for /health and stores the new status as it compares: polls answered
  // 503, 503, 200, 200 give two lines, one for each change.
  if (request && (!health || lastHealth.exchange(response.status) != response.status))
    logLine("request: " + request->method + " " + request->path + " " + std::to_string(response.status));
  shutdown(fd, SHUT_WR);
  close(fd);
}

// Tries the addresses of the host in turn and keeps the first that can be bound and listened on;
// -1 when the lookup fails or none works.
int listenOn(const std::string& host, int port) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
  addrinfo* found = nullptr;
  std::string service = std::to_string(port);
  if (getaddrinfo(host.c_str(), service.c_str(), &hints, &found) != 0 || !found) return -1;
  int fd = -1;
  for (addrinfo* a = found; a && fd < 0; a = a->ai_next) {
    fd = socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol);
    if (fd < 0) continue;
    int one = 1;
    // Lets a restarted server bind its port while connections of the previous one are still in
    // TIME_WAIT.
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (bind(fd, a->ai_addr, a->ai_addrlen) != 0 || listen(fd, 64) != 0) {
      close(fd);
      fd = -1;
    }
  }
  freeaddrinfo(found);
  return fd;
}

// Only write is used because it is async-signal-safe; logging here could wait for a mutex that the
// interrupted thread holds. The number travels as one byte, 2 for SIGINT or 15 for SIGTERM.
void onSignal(int signal) {
  char c = static_cast<char>(signal);
  [[maybe_unused]] auto n = write(wakeFds[1], &c, 1);
}

}  // namespace

int main(int argc, char** argv) {
  options = parseOptions(argc, argv);
  switches = readSwitches(argv[0]);
  // Must come before the handlers are installed, since they write to this pipe.
  if (pipe(wakeFds) != 0) return 1;

  struct sigaction action {};
  action.sa_handler = onSignal;
  sigemptyset(&action.sa_mask);
  sigaction(SIGINT, &action, nullptr);
  if (switches.ignoreSigterm) {
    // SIGINT keeps its handler and still shuts the process down.
    signal(SIGTERM, SIG_IGN);
    logLine("ignoring SIGTERM (switch)");
  } else {
    sigaction(SIGTERM, &action, nullptr);
  }
  // Covers writes to stdout whose reader has gone, which then fail without ending the process.
  signal(SIGPIPE, SIG_IGN);

  int listener = listenOn(options.host, options.port);
  if (listener < 0) {
    logLine("error: couldn't listen on " + options.host + ":" + std::to_string(options.port) + ": " +
            strerror(errno));
    return 1;
  }
  logLine("HTTP server listening on " + options.host + ":" + std::to_string(options.port) + ", " +
          (options.jinja ? "jinja templates, " : "") + "reasoning budget " +
          number(static_cast<long long>(options.reasoningBudget)) + ", " +
          number(static_cast<long long>(options.gpuLayers)) + " GPU layers");
  // Started only once the listener is open, so a client can connect and be told 503 from the
  // beginning of loading.
  std::thread(load).detach();

  for (;;) {
    pollfd fds[2] = {{listener, POLLIN, 0}, {wakeFds[0], POLLIN, 0}};
    if (poll(fds, 2, -1) < 0) {
      // A signal handled on this thread interrupts poll; the next round finds its byte in the
      // pipe.
      if (errno == EINTR) continue;
      return 1;
    }
    // Looked at before the listener, so no further connection is accepted once a signal is seen.
    if (fds[1].revents & POLLIN) {
      char c = 0;
      [[maybe_unused]] auto n = read(wakeFds[0], &c, 1);
      logLine("received signal " + std::to_string(static_cast<int>(c)) + ", shutting down");
      fflush(stdout);
      // Doesn't wait for the detached threads: loading and answers still under way are cut off,
      // and the status is 0.
      _exit(0);
    }
    if (fds[0].revents & POLLIN) {
      int fd = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
      // The client may have gone before it was accepted; that is no reason to stop serving others.
      if (fd < 0) continue;
      // One thread for each connection, so a chat completion held back by a switch doesn't hold up
      // the health poll.
      std::thread(serve, fd).detach();
    }
  }
}
