#include "extension-runtime/RuntimeFiles.h"

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <system_error>

#include "platform/foundation/FileHandle.h"
#include "platform/foundation/Text.h"

namespace tessaly {
namespace fs = std::filesystem;
namespace pf = platform::foundation;
namespace pw = platform::webkit;

namespace {

constexpr std::string_view kRuntimePrefix = "/__runtime/";

fs::path standardized(const fs::path& path) {
  fs::path normal = path.lexically_normal();
  // "a/b/" and "a/b" name the same folder; the root check below appends the separator itself.
  std::string text = normal.string();
  while (text.size() > 1 && text.back() == '/') text.pop_back();
  return fs::path(text);
}

bool inside(const std::string& path, const std::string& root) {
  return path.size() > root.size() + 1 && path.compare(0, root.size(), root) == 0 && path[root.size()] == '/';
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

void answer404(const std::shared_ptr<pw::WKURLSchemeTask>& task) {
  task->didReceiveResponse({task->requestURL(), 404, "HTTP/1.1", {}});
  task->didFinish();
}

}  // namespace

std::optional<std::string> percentDecoded(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      out += text[i];
      continue;
    }
    if (i + 2 >= text.size()) return std::nullopt;
    int hi = hexValue(text[i + 1]);
    int lo = hexValue(text[i + 2]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out += static_cast<char>(hi * 16 + lo);
    i += 2;
  }
  return out;
}

std::string rawURLPath(const std::string& url) {
  std::size_t start = url.find(':');
  if (start == std::string::npos) return {};
  ++start;
  if (url.compare(start, 2, "//") == 0) {
    start = url.find_first_of("/?#", start + 2);
    if (start == std::string::npos || url[start] != '/') return "/";
  }
  std::size_t end = url.find_first_of("?#", start);
  return url.substr(start, end == std::string::npos ? std::string::npos : end - start);
}

RuntimeFiles::RuntimeFiles(fs::path runtime, fs::path extension)
    : runtimeRoot(standardized(runtime)), extensionRoot(standardized(extension)) {}

const std::map<std::string, std::string>& RuntimeFiles::types() {
  static const std::map<std::string, std::string> table = {
      {"js", "text/javascript"}, {"mjs", "text/javascript"}, {"json", "application/json"},
      {"html", "text/html"},     {"css", "text/css"},        {"wasm", "application/wasm"},
      {"svg", "image/svg+xml"},  {"png", "image/png"},
  };
  return table;
}

std::string RuntimeFiles::contentType(const fs::path& file) {
  std::string extension = file.extension().string();
  if (!extension.empty()) extension.erase(0, 1);
  std::transform(extension.begin(), extension.end(), extension.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  auto it = types().find(extension);
  return it == types().end() ? "application/octet-stream" : it->second;
}

std::optional<fs::path> RuntimeFiles::resolve(const std::string& url) const {
  auto located = locate(url);
  if (!located) return std::nullopt;
  return located->path;
}

std::optional<RuntimeFiles::Located> RuntimeFiles::locate(const std::string& url) const {
  // The platform hands handlers a decoded path, and the path is decoded once more on top, so
  // "%252e%252e" arrives here as ".." like any other spelling of it: every check below runs
  // on the final text.
  std::string path = rawURLPath(url);
  if (auto once = percentDecoded(path)) path = *once;
  if (auto twice = percentDecoded(path)) path = *twice;
  // A NUL would cut the name short at the system call, after the checks saw the whole of it.
  if (path.find('\0') != std::string::npos) return std::nullopt;

  const fs::path* root = &extensionRoot;
  std::string relative;
  if (path.compare(0, kRuntimePrefix.size(), kRuntimePrefix) == 0) {
    root = &runtimeRoot;
    relative = path.substr(kRuntimePrefix.size());
  } else {
    std::size_t first = path.find_first_not_of('/');
    relative = first == std::string::npos ? std::string() : path.substr(first);
  }
  fs::path candidate = standardized(fs::path(root->string() + "/" + relative));
  if (!inside(candidate.string(), root->string())) return std::nullopt;

  // Symbolic links inside the bundle must not lead out of it either.
  std::error_code ec;
  fs::path realRoot = fs::weakly_canonical(*root, ec);
  if (ec) return std::nullopt;
  fs::path realFile = fs::weakly_canonical(candidate, ec);
  if (ec || !inside(realFile.string(), realRoot.string())) return std::nullopt;
  return Located{candidate, realFile};
}

void RuntimeFiles::startURLSchemeTask(pw::WKWebView*, const std::shared_ptr<pw::WKURLSchemeTask>& task) {
  auto file = locate(task->requestURL());
  if (!file) return answer404(task);
  // Folders, FIFOs, sockets and devices are not files of the extension. The handler runs on
  // the main thread, so nothing here may wait on one; the name is the file's real location,
  // so a link swapped in after the checks is refused rather than followed.
  auto bytes = pf::files::readRegularFile(file->real, nullptr, UINT64_MAX, /*followLinks=*/false);
  if (!bytes) return answer404(task);
  task->didReceiveResponse(
      {task->requestURL(),
       200,
       "HTTP/1.1",
       {{"Content-Type", contentType(file->path)},
        {"Content-Length", platform::foundation::formatInt(static_cast<std::int64_t>(bytes->size()))},
        {"Cache-Control", "no-store"}}});
  task->didReceiveData(std::move(*bytes));
  task->didFinish();
}

}  // namespace tessaly
