/*
 * Turns the locale environment into language tags and fills the function table with entries backed
 * by the workspace and the general pasteboard. The table is built on first use and handed out by
 * reference, so a replaced entry holds for later callers. The languages are worked out anew at
 * each call.
 */
#include "extension-runtime/RuntimeSystem.h"

#include <algorithm>

#include "platform/appkit/Pasteboard.h"
#include "platform/appkit/Workspace.h"
#include "platform/foundation/Paths.h"
#include "platform/foundation/Text.h"

namespace tessaly {
namespace pf = platform::foundation;

namespace {

// "pt_BR.UTF-8@euro" -> "pt-BR"; "C" and "POSIX" -> nothing.
std::optional<std::string> tagOf(std::string locale) {
  // Cut before the comparison below, so that "C.UTF-8" also counts as "C".
  if (auto at = locale.find_first_of(".@"); at != std::string::npos) locale.erase(at);
  if (locale.empty() || locale == "C" || locale == "POSIX") return std::nullopt;
  for (char& c : locale)
    if (c == '_') c = '-';
  return locale;
}

}  // namespace

std::vector<std::string> preferredLanguagesFromEnvironment() {
  std::vector<std::string> out;
  auto add = [&](const std::string& locale) {
    if (auto tag = tagOf(locale))
      if (std::find(out.begin(), out.end(), *tag) == out.end()) out.push_back(*tag);
  };
  // LANGUAGE lists several, colon-separated, and counts only beside a real locale.
  std::optional<std::string> main;
  // The first non-empty variable wins even when it yields no tag: LC_ALL=C hides LANG=de_DE.
  for (const char* name : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
    if (auto value = pf::environment(name); value && !value->empty()) {
      main = *value;
      break;
    }
  }
  if (auto list = pf::environment("LANGUAGE"); list && main && tagOf(*main)) {
    std::size_t start = 0;
    // Empty items are skipped: "de::en" gives "de", "en". The last item sets start to size + 1,
    // which ends the loop.
    while (start <= list->size()) {
      std::size_t colon = list->find(':', start);
      if (colon == std::string::npos) colon = list->size();
      if (colon > start) add(list->substr(start, colon - start));
      start = colon + 1;
    }
  }
  // Added last, behind the LANGUAGE entries: "de:en" with LANG=de_DE.UTF-8 gives "de", "en",
  // "de-DE".
  if (main) add(*main);
  return out;
}

RuntimeSystem defaultRuntimeSystem() {
  namespace pa = platform::appkit;
  RuntimeSystem system;
  system.openURL = [](const std::string& url) { pa::NSWorkspace::shared().open(url); };
  system.frontmostBundleIdentifier = []() -> std::optional<std::string> {
    auto front = pa::NSWorkspace::shared().frontmostApplication();
    if (!front) return std::nullopt;
    return front->bundleIdentifier();
  };
  system.writePasteboard = [](const std::optional<std::string>& html, const std::string& text) {
    auto pasteboard = pa::Pasteboard::general();
    // Without clearing, a text-only write could leave earlier HTML beside the new text.
    pasteboard->clearContents();
    if (html && !html->empty()) pasteboard->setString(pf::toUTF16(*html), pa::NSPasteboardTypeHTML);
    pasteboard->setString(pf::toUTF16(text), pa::NSPasteboardTypeString);
  };
  system.preferredLanguages = preferredLanguagesFromEnvironment;
  return system;
}

RuntimeSystem& runtimeSystem() {
  static RuntimeSystem system = defaultRuntimeSystem();
  return system;
}

}  // namespace tessaly
