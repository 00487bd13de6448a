#pragma once
// What the runtime asks of the rest of the system beyond its web view: links opened with the
// system's handler, the frontmost application, the general pasteboard and the user's
// languages. One replaceable table, so tests can watch without a browser opening; the
// application runs with the workspace's, the pasteboard's and the locale environment's answers.
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace tessaly {

struct RuntimeSystem {
  // Opens an https URL with the system's default handler.
  std::function<void(const std::string& url)> openURL;
  // The bundle identifier of the frontmost application, when known.
  std::function<std::optional<std::string>()> frontmostBundleIdentifier;
  // Clears the general pasteboard, then puts HTML (when given and not empty) and plain text on it.
  std::function<void(const std::optional<std::string>& html, const std::string& text)> writePasteboard;
  // The user's preferred languages, most wanted first ("de-DE", "en").
  std::function<std::vector<std::string>()> preferredLanguages;
};

// The table in use; the system's own unless a test replaced entries.
RuntimeSystem& runtimeSystem();
// The system's own entries.
RuntimeSystem defaultRuntimeSystem();

// The preferred languages from the locale environment (LANGUAGE, then LC_ALL, LC_MESSAGES,
// LANG), as language tags: "pt_BR.UTF-8" becomes "pt-BR"; "C" and "POSIX" give nothing.
std::vector<std::string> preferredLanguagesFromEnvironment();

}  // namespace tessaly
