#pragma once
// The handler of the "qiv-ext" URL scheme: serves the extension's files and the application's
// runtime pages to every web view that shows an extension page.
//
//   qiv-ext://extension/__runtime/<path>  ->  <runtimeRoot>/<path>
//   qiv-ext://extension/<path>            ->  <extensionRoot>/<path>
//
// A request never leaves its root: the path is decoded before it is checked, "." and ".."
// segments are resolved, and the file's real location (symbolic links followed) must lie
// inside the root's real location too. Only regular files are served, opened without waiting.
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "platform/webkit/WKURLSchemeHandler.h"

namespace tessaly {

class RuntimeFiles : public platform::webkit::WKURLSchemeHandler {
 public:
  RuntimeFiles() = delete;
  // Both roots are standardised here.
  RuntimeFiles(std::filesystem::path runtimeRoot, std::filesystem::path extensionRoot);

  const std::filesystem::path runtimeRoot;
  const std::filesystem::path extensionRoot;

  // Lower-case file extension -> content type; anything else is "application/octet-stream".
  static const std::map<std::string, std::string>& types();
  static std::string contentType(const std::filesystem::path& file);

  // The file a request URL maps to, or absent when it would leave its root.
  std::optional<std::filesystem::path> resolve(const std::string& url) const;

  // webView(_:start:): answers the whole request at once (200 with the bytes, or 404).
  // Never blocks: anything but a regular file is a 404.
  void startURLSchemeTask(platform::webkit::WKWebView* webView,
                          const std::shared_ptr<platform::webkit::WKURLSchemeTask>& task) override;
  // webView(_:stop:): nothing is ever in flight.
  void stopURLSchemeTask(platform::webkit::WKWebView*,
                         const std::shared_ptr<platform::webkit::WKURLSchemeTask>&) override {}

 private:
  struct Located {
    std::filesystem::path path;  // standardised, as resolve() gives it
    std::filesystem::path real;  // every symbolic link followed
  };
  std::optional<Located> locate(const std::string& url) const;
};

// The path of a URL text as written (still percent-encoded): what follows the scheme and the
// authority, up to a query or fragment; "/" for an authority with nothing after it.
std::string rawURLPath(const std::string& url);
// Decodes %XX escapes; absent for a malformed escape.
std::optional<std::string> percentDecoded(const std::string& text);

}  // namespace tessaly
