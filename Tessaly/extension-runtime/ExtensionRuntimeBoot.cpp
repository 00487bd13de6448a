// The boot object every extension page gets before its scripts run, the choice of the
// interface language, and the extension's storage (mirror, file and native writes).
#include <algorithm>
#include <cctype>
#include <set>
#include <system_error>

#include "core/Settings.h"
#include "core/UsageEvents.h"
#include "extension-runtime/ExtensionRuntime.h"
#include "extension-runtime/RuntimeSystem.h"
#include "platform/foundation/Bundle.h"
#include "platform/foundation/FileHandle.h"
#include "platform/foundation/Paths.h"
#include "platform/foundation/Text.h"
#include "platform/foundation/UserDefaults.h"

namespace tessaly {
namespace fs = std::filesystem;
namespace pf = platform::foundation;

namespace {

// Read on the main thread, so nothing here may wait: a FIFO or a device in place of a file is
// refused rather than opened. A file this large is nothing of ours.
std::optional<pf::Object> readObject(const fs::path& file) {
  auto text = pf::files::readRegularFile(file, nullptr, 64u << 20);
  if (!text) return std::nullopt;
  auto value = pf::parseJSON(*text);
  if (!value || !value->asObject()) return std::nullopt;
  return *value->asObject();
}

std::string lower(std::string text) {
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

std::string upper(std::string text) {
  for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return text;
}

void replaceAll(std::string& text, std::string_view from, std::string_view to) {
  for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
}

}  // namespace

std::optional<fs::path> ExtensionRuntime::extensionRoot() {
  fs::path plugIns = pf::Bundle::main().builtInPlugInsPath();
  if (plugIns.empty()) return std::nullopt;
  auto entries = pf::files::contents(plugIns);
  if (!entries) return std::nullopt;
  for (const auto& entry : *entries) {
    if (entry.extension() != ".appex") continue;
    // Only the first extension found counts.
    fs::path candidate = entry / "Contents" / "Resources";
    if (pf::files::exists(candidate / "manifest.json")) return candidate;
    return std::nullopt;
  }
  return std::nullopt;
}

std::shared_ptr<RuntimeFiles> ExtensionRuntime::files() {
  auto root = extensionRoot();
  auto runtimeFolder = pf::Bundle::main().url("runtime", "");
  if (!root || !runtimeFolder) return nullptr;
  return std::make_shared<RuntimeFiles>(*runtimeFolder, *root);
}

std::string ExtensionRuntime::pickLocale(const std::vector<std::string>& preferred, const fs::path& locales) {
  std::set<std::string> available;
  if (auto entries = pf::files::contents(locales))
    for (const auto& entry : *entries) available.insert(entry.filename().string());

  for (const auto& language : preferred) {
    std::vector<std::string> pieces;
    std::size_t start = 0;
    while (start <= language.size()) {
      std::size_t dash = language.find('-', start);
      if (dash == std::string::npos) dash = language.size();
      if (dash > start) pieces.push_back(language.substr(start, dash - start));
      start = dash + 1;
    }
    if (pieces.empty()) continue;
    std::string code = lower(pieces[0]);
    std::optional<std::string> region;
    for (std::size_t i = 1; i < pieces.size() && !region; ++i)
      if (pieces[i].size() == 2 && pieces[i] == upper(pieces[i])) region = pieces[i];

    std::vector<std::string> candidates;
    if (code == "zh") {
      bool traditional = language.find("Hant") != std::string::npos ||
                         (region && (*region == "TW" || *region == "HK" || *region == "MO"));
      candidates = {traditional ? "zh_TW" : "zh_CN"};
    } else if (code == "pt") {
      candidates =
          region == "PT" ? std::vector<std::string>{"pt_PT", "pt_BR"} : std::vector<std::string>{"pt_BR"};
    } else if (code == "no" || code == "nb" || code == "nn") {
      candidates = {"nb"};
    } else if (region) {
      candidates = {code + "_" + *region, code};
    } else {
      candidates = {code};
    }
    for (const auto& candidate : candidates)
      if (available.count(candidate)) return candidate;
  }
  return "en";
}

std::optional<pf::Object> ExtensionRuntime::baseBoot(const fs::path& root) {
  auto manifest = readObject(root / "manifest.json");
  if (!manifest) return std::nullopt;
  std::vector<std::string> languages;
  if (auto& preferred = runtimeSystem().preferredLanguages) languages = preferred();
  std::string locale = pickLocale(languages, root / "_locales");

  pf::Object messages = readObject(root / "_locales" / "en" / "messages.json").value_or(pf::Object{});
  if (locale != "en")
    for (auto& [key, value] : readObject(root / "_locales" / locale / "messages.json").value_or(pf::Object{}))
      messages[key] = value;

  pf::Array accept;
  for (const auto& language : languages) accept.emplace_back(language);
  // The local model server and the status server; their ports are settings so that tests and
  // demos run beside a real installation.
  pf::Array origins{"http://127.0.0.1:" + pf::formatInt(settings::modelServerPort()),
                    "http://127.0.0.1:" + pf::formatInt(settings::statusServerPort())};
  return pf::Object{
      {"baseURL", BASE_URL}, {"manifest", std::move(*manifest)},     {"messages", std::move(messages)},
      {"uiLocale", locale},  {"acceptLanguages", std::move(accept)}, {"allowedOrigins", std::move(origins)}};
}

std::optional<std::string> ExtensionRuntime::bootScript(const pf::Object& boot) {
  auto json = pf::serializeJSON(pf::Value(boot));
  if (!json) return std::nullopt;
  // The script may end up inside an HTML script element, and older engines end a string at
  // the two line separators.
  replaceAll(*json, "</", "<\\/");
  replaceAll(*json, "\xE2\x80\xA8", "\\u2028");
  replaceAll(*json, "\xE2\x80\xA9", "\\u2029");
  return "self.__qivBoot = " + *json + ";";
}

fs::path ExtensionRuntime::storageURL() {
  fs::path folder = pf::applicationSupportDirectory() / "Tessaly";
  pf::files::createDirectory(folder, true);
  return folder / "runtime-storage.json";
}

std::optional<std::string> ExtensionRuntime::bootJSON(const fs::path& root, bool restart) {
  auto base = baseBoot(root);
  if (!base) return std::nullopt;
  const pf::Value* version = base->at("manifest").find("version");
  std::string manifestVersion = version && version->asString() ? *version->asString() : "0";

  fs::path file = storageURL();
  bool existed = pf::files::exists(file);
  pf::Object storage = readObject(file).value_or(pf::Object{});
  auto& defaults = pf::UserDefaults::standard();
  storage["usageStatsEnabled"] = UsageStats::enabled();
  storage["usageStatsNoticeShown"] = defaults.boolForKey("usageStatsNoticeShown");
  latestStorage_ = storage;

  pf::Object boot = std::move(*base);
  boot["storage"] = std::move(storage);
  boot["debug"] = debug_;
  // Only a start can be an install or an update. A page brought back within the same start
  // reads the storage as the scripts last wrote it, and must not set itself up anew over it.
  if (!restart) {
    auto previous = defaults.stringForKey("runtimeVersion");
    if (!existed) {
      boot["installReason"] = "install";
    } else if (previous && *previous != manifestVersion) {
      boot["installReason"] = "update";
      boot["previousVersion"] = *previous;
    }
  }
  // The scripts address their usage reports to the configured endpoint; without one they
  // make none (the relay would drop them anyway).
  if (std::string endpoint = settings::telemetryEndpoint(); !endpoint.empty())
    boot["telemetryURL"] = endpoint;
  return bootScript(boot);
}

std::optional<std::string> ExtensionRuntime::contentBootScript() const {
  auto root = extensionRoot();
  if (!root) return std::nullopt;
  auto boot = baseBoot(*root);
  if (!boot) return std::nullopt;
  (*boot)["storage"] = latestStorage_;
  (*boot)["context"] = "content";
  (*boot)["debug"] = false;
  return bootScript(*boot);
}

void ExtensionRuntime::setStorage(const pf::Object& values) {
  pf::Object changes;
  for (const auto& [key, value] : values)
    changes[key] = value.isNull() ? pf::Object{} : pf::Object{{"newValue", value}};
  call("storageWrite", {changes});
}

void ExtensionRuntime::applyToLatest(const pf::Object& changes) {
  for (const auto& [key, change] : changes) {
    const pf::Object* entry = change.asObject();
    if (!entry) continue;
    if (auto it = entry->find("newValue"); it != entry->end())
      latestStorage_[key] = it->second;
    else
      latestStorage_.erase(key);
  }
}

void ExtensionRuntime::onStorageChanged(const pf::Object& message) {
  auto it = message.find("changes");
  if (it == message.end() || !it->second.asObject()) return;
  const pf::Object& changes = *it->second.asObject();
  applyToLatest(changes);
  pf::Array arguments{changes};
  if (!pf::serializeJSON(pf::Value(arguments))) return;
  // Copied first: a page's delivery may attach or detach pages.
  auto pages = contents_;
  for (const auto& [id, entry] : pages)
    if (auto page = entry.page.lock()) page->deliver("storageChanged", arguments);
}

void ExtensionRuntime::onStorage(const pf::Object& message) {
  auto it = message.find("items");
  if (it == message.end() || !it->second.asObject()) return;
  auto json = pf::serializeJSON(it->second);
  if (!json) return;
  pf::files::writeDurably(storageURL(), *json);
}

}  // namespace tessaly
