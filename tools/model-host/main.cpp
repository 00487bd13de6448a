// A local model host for demos: it lays out a small stand-in file for every entry of a catalog
// exactly where the application will ask the hub for it, writes a copy of the catalog whose sizes
// and digests are those of the stand-in files, and serves the files over plain http on
// 127.0.0.1 with byte ranges, so that a download with resume and verification runs end to end on
// a machine with no internet.
//
//   tessaly-model-host --catalog models.json --root DIR [--write-catalog FILE] [--port N]
//                      [--port-file FILE] [--bytes N] [--rate BYTES_PER_SECOND] [--prepare-only]
//
// --port 0 serves on a free port of the system's choosing; --port-file writes the port served on
// once it listens (so a caller never races another program for a port it found free).
//
// The layout comes from the application's own code (ModelChoice::sources with the hub host set
// to this server), so the two cannot drift apart.
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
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

#include "core/ModelCatalog.h"
#include "core/ModelChoice.h"
#include "core/ModelFiles.h"
#include "platform/foundation/FileHandle.h"
#include "platform/foundation/Json.h"
#include "platform/foundation/URLComponents.h"

namespace {
namespace fs = std::filesystem;
namespace pf = platform::foundation;

std::mutex logMutex;
void logLine(const std::string& line) {
  std::lock_guard lock(logMutex);
  fprintf(stderr, "model-host: %s\n", line.c_str());
}

[[noreturn]] void usage(const std::string& problem) {
  fprintf(stderr,
          "error: %s\n"
          "usage: tessaly-model-host --catalog models.json --root DIR [--write-catalog FILE] [--port N]\n"
          "                          [--bytes N] [--rate BYTES_PER_SECOND] [--prepare-only]\n",
          problem.c_str());
  exit(2);
}

struct Options {
  fs::path catalog;
  fs::path root;
  fs::path writeCatalog;
  int port = 47390;
  fs::path portFile;
  std::uint64_t bytes = 24ull << 20;
  std::uint64_t rate = 8ull << 20;  // bytes per second; 0: as fast as it goes
  bool prepareOnly = false;
};

std::optional<std::uint64_t> parseNumber(const std::string& s) {
  std::uint64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

Options parseOptions(int argc, char** argv) {
  Options o;
  auto value = [&](int& i) -> std::string {
    if (i + 1 >= argc) usage(std::string("missing value for ") + argv[i]);
    return argv[++i];
  };
  auto number = [&](int& i) -> std::uint64_t {
    std::string name = argv[i];
    auto v = parseNumber(value(i));
    if (!v) usage("invalid number for " + name);
    return *v;
  };
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--catalog")
      o.catalog = value(i);
    else if (a == "--root")
      o.root = value(i);
    else if (a == "--write-catalog")
      o.writeCatalog = value(i);
    else if (a == "--port")
      o.port = static_cast<int>(number(i));
    else if (a == "--port-file")
      o.portFile = value(i);
    else if (a == "--bytes")
      o.bytes = number(i);
    else if (a == "--rate")
      o.rate = number(i);
    else if (a == "--prepare-only")
      o.prepareOnly = true;
    else
      usage("invalid argument: " + a);
  }
  if (o.catalog.empty() || o.root.empty()) usage("--catalog and --root are required");
  if (o.port < 0 || o.port > 65535) usage("invalid port");
  if (o.bytes < 64) usage("--bytes must be at least 64");
  return o;
}

std::string baseURL(int port) { return "http://127.0.0.1:" + std::to_string(port); }

// The stand-in file of one entry: the GGUF magic, so a model server takes it for a model, then
// filler that names the entry.
bool writeStandinFile(const fs::path& file, const std::string& id, std::uint64_t size) {
  std::error_code ec;
  if (fs::is_regular_file(file, ec) && fs::file_size(file, ec) == size) return true;
  fs::create_directories(file.parent_path(), ec);
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  std::string chunk = "GGUF";
  std::string line = "Tessaly demo stand-in for the model " + id + "\n";
  std::uint64_t written = 0;
  while (written < size) {
    while (chunk.size() < 64 * 1024) chunk += line;
    std::uint64_t n = std::min<std::uint64_t>(chunk.size(), size - written);
    out.write(chunk.data(), static_cast<std::streamsize>(n));
    written += n;
    chunk.clear();
  }
  return static_cast<bool>(out);
}

// Lays out the files and returns the catalog with their sizes and digests.
std::optional<pf::Value> prepare(const Options& o) {
  auto bytes = pf::files::read(o.catalog);
  if (!bytes) {
    logLine("can't read " + o.catalog.string());
    return std::nullopt;
  }
  auto decoded = tessaly::decodeCatalog(*bytes);
  if (auto* problem = std::get_if<std::string>(&decoded)) {
    logLine("the catalog can't be read: " + *problem);
    return std::nullopt;
  }
  auto json = pf::parseJSON(*bytes);
  if (!json || !json->find("models") || !json->find("models")->asArray()) return std::nullopt;
  pf::Value out = *json;
  pf::Array* entries = out.mutableObject()->at("models").mutableArray();
  const auto& models = std::get<std::vector<tessaly::ModelChoice>>(decoded);
  for (std::size_t i = 0; i < models.size() && i < entries->size(); ++i) {
    const tessaly::ModelChoice& model = models[i];
    auto sources = model.sources();
    if (sources.empty()) {
      logLine("no hub address for " + model.id + "; left out");
      continue;
    }
    auto path = pf::percentDecode(sources.back().path());
    if (!path) continue;
    fs::path file = o.root / fs::path(*path).relative_path();
    if (!writeStandinFile(file, model.id, o.bytes)) {
      logLine("can't write " + file.string());
      return std::nullopt;
    }
    logLine(model.id + ": " + *path);
    if (o.writeCatalog.empty()) continue;  // nobody reads the digests
    auto digest = tessaly::sha256Hex(file);
    if (!digest) return std::nullopt;
    pf::Object* entry = (*entries)[i].mutableObject();
    (*entry)["bytes"] = static_cast<std::int64_t>(o.bytes);
    (*entry)["sha256"] = *digest;
  }
  return out;
}

// ---- Serving ---------------------------------------------------------------------------------

bool writeAll(int fd, const char* data, std::size_t size) {
  std::size_t sent = 0;
  while (sent < size) {
    ssize_t n = send(fd, data + sent, size - sent, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    sent += static_cast<std::size_t>(n);
  }
  return true;
}

void answerStatus(int fd, int status, const char* reason, const std::string& extra = {}) {
  std::string head = "HTTP/1.1 " + std::to_string(status) + " " + reason + "\r\n" + extra +
                     "Content-Length: 0\r\nConnection: close\r\n\r\n";
  writeAll(fd, head.data(), head.size());
}

void serve(int fd, const Options& o) {
  std::string data;
  char buf[8192];
  while (data.find("\r\n\r\n") == std::string::npos && data.size() < 64 * 1024) {
    ssize_t n = recv(fd, buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    data.append(buf, static_cast<std::size_t>(n));
  }
  auto finish = [&] {
    shutdown(fd, SHUT_WR);
    close(fd);
  };
  auto sp1 = data.find(' ');
  auto sp2 = sp1 == std::string::npos ? sp1 : data.find(' ', sp1 + 1);
  if (sp2 == std::string::npos) return finish();
  std::string method = data.substr(0, sp1);
  std::string target = data.substr(sp1 + 1, sp2 - sp1 - 1);
  if (auto q = target.find('?'); q != std::string::npos) target.resize(q);
  if (method != "GET" && method != "HEAD") {
    answerStatus(fd, 405, "Method Not Allowed");
    return finish();
  }
  auto path = pf::percentDecode(target);
  // Only files below the root: no way up and out of it.
  if (!path || path->find("/../") != std::string::npos || path->ends_with("/..") ||
      path->find('\0') != std::string::npos) {
    answerStatus(fd, 404, "Not Found");
    return finish();
  }
  fs::path file = o.root / fs::path(*path).relative_path();
  std::error_code ec;
  if (!fs::is_regular_file(file, ec)) {
    logLine(method + " " + target + " 404");
    answerStatus(fd, 404, "Not Found");
    return finish();
  }
  std::uint64_t total = fs::file_size(file, ec);

  // One range "bytes=a-" or "bytes=a-b", as the downloader asks when it resumes.
  std::uint64_t first = 0, last = total ? total - 1 : 0;
  bool ranged = false;
  std::string lower = data;
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (auto r = lower.find("\r\nrange: bytes="); r != std::string::npos) {
    std::string bounds = data.substr(r + 15, data.find("\r\n", r + 2) - (r + 15));
    auto dash = bounds.find('-');
    auto a = parseNumber(bounds.substr(0, dash));
    if (dash != std::string::npos && a) {
      if (*a >= total) {
        logLine(method + " " + target + " 416");
        answerStatus(fd, 416, "Range Not Satisfiable",
                     "Content-Range: bytes */" + std::to_string(total) + "\r\n");
        return finish();
      }
      first = *a;
      if (auto b = parseNumber(bounds.substr(dash + 1)); b && *b < total) last = std::max(*b, first);
      ranged = true;
    }
  }
  std::uint64_t length = total ? last - first + 1 : 0;
  std::string head = ranged ? "HTTP/1.1 206 Partial Content\r\n" : "HTTP/1.1 200 OK\r\n";
  head += "Content-Type: application/octet-stream\r\nAccept-Ranges: bytes\r\n";
  if (ranged)
    head += "Content-Range: bytes " + std::to_string(first) + "-" + std::to_string(last) + "/" +
            std::to_string(total) + "\r\n";
  head += "Content-Length: " + std::to_string(length) + "\r\nConnection: close\r\n\r\n";
  logLine(method + " " + target + (ranged ? " 206 from " + std::to_string(first) : std::string(" 200")));
  if (!writeAll(fd, head.data(), head.size()) || method == "HEAD") return finish();

  std::ifstream in(file, std::ios::binary);
  in.seekg(static_cast<std::streamoff>(first));
  std::vector<char> chunk(64 * 1024);
  std::uint64_t left = length;
  auto start = std::chrono::steady_clock::now();
  std::uint64_t sent = 0;
  while (left > 0 && in) {
    std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(chunk.size(), left));
    in.read(chunk.data(), static_cast<std::streamsize>(n));
    if (!writeAll(fd, chunk.data(), n)) break;
    left -= n;
    sent += n;
    if (o.rate > 0) {
      // Paced, so a person watching sees the download move.
      auto due =
          start + std::chrono::duration<double>(static_cast<double>(sent) / static_cast<double>(o.rate));
      std::this_thread::sleep_until(due);
    }
  }
  finish();
}

int listenLoopback(int port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  int one = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || listen(fd, 64) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

}  // namespace

int main(int argc, char** argv) {
  Options o = parseOptions(argc, argv);
  // The application's own code lays the files out: only the hub, and that hub is this server.
  setenv("TESSALY_HUB_HOST", baseURL(o.port).c_str(), 1);
  setenv("TESSALY_MAKER_DOWNLOAD_HOST", "", 1);
  auto catalog = prepare(o);
  if (!catalog) return 1;
  if (!o.writeCatalog.empty()) {
    auto text = pf::serializeJSON(*catalog, {.prettyPrinted = true});
    if (!text || !pf::files::writeAtomically(o.writeCatalog, *text + "\n")) {
      logLine("can't write " + o.writeCatalog.string());
      return 1;
    }
    logLine("catalog written to " + o.writeCatalog.string());
  }
  if (o.prepareOnly) return 0;

  signal(SIGPIPE, SIG_IGN);
  int listener = listenLoopback(o.port);
  if (listener < 0) {
    logLine("can't listen on 127.0.0.1:" + std::to_string(o.port) + ": " + strerror(errno));
    return 1;
  }
  sockaddr_in bound{};
  socklen_t length = sizeof bound;
  if (getsockname(listener, reinterpret_cast<sockaddr*>(&bound), &length) != 0) return 1;
  int port = ntohs(bound.sin_port);
  if (!o.portFile.empty() && !pf::files::writeAtomically(o.portFile, std::to_string(port) + "\n")) {
    logLine("can't write " + o.portFile.string());
    return 1;
  }
  logLine("serving " + o.root.string() + " on " + baseURL(port));
  for (;;) {
    int fd = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EINTR) continue;
      return 1;
    }
    std::thread(serve, fd, std::cref(o)).detach();
  }
}
