/*
 * Looks a setting up in three places and takes the first that yields a usable value: an
 * environment variable, the stored user default, then a fallback. text() and integer() do this
 * work, and the named functions supply little more than a key and a default. Results are not kept
 * here, so a change shows at the next call.
 */
#include "core/Settings.h"

#include <cctype>
#include <charconv>

#include "platform/foundation/Bundle.h"
#include "platform/foundation/Paths.h"
#include "platform/foundation/UserDefaults.h"
#include "platform/services/Updater.h"

namespace tessaly::settings {
namespace pf = platform::foundation;

namespace {
// "modelServerPort" -> "TESSALY_MODEL_SERVER_PORT"
std::string envName(const std::string& key) {
  // An underscore goes before each capital, so a run of capitals is split: "updateFeedURL" becomes
  // TESSALY_UPDATE_FEED_U_R_L.
  std::string out = "TESSALY_";
  for (char c : key) {
    if (std::isupper(static_cast<unsigned char>(c))) out += '_';
    out += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  }
  return out;
}
}  // namespace

std::string text(const std::string& key, const std::string& fallback) {
  if (auto env = pf::environment(envName(key).c_str())) return *env;
  if (auto stored = pf::UserDefaults::standard().object(key))
    if (auto s = stored->asString()) return *s;
  return fallback;
}

std::int64_t integer(const std::string& key, std::int64_t fallback) {
  if (auto env = pf::environment(envName(key).c_str())) {
    std::int64_t v = 0;
    // The whole variable must be a number in range. "47311x" stops at the "x", so it gives the
    // fallback, and the stored default is not consulted.
    auto [p, ec] = std::from_chars(env->data(), env->data() + env->size(), v);
    if (ec == std::errc() && p == env->data() + env->size()) return v;
    return fallback;
  }
  if (auto stored = pf::UserDefaults::standard().object(key))
    if (auto i = stored->asInt()) return *i;
  return fallback;
}

int modelServerPort() { return static_cast<int>(integer("modelServerPort", 47311)); }
int statusServerPort() { return static_cast<int>(integer("statusServerPort", 47312)); }
std::string makerDownloadHost() { return text("makerDownloadHost", ""); }
std::string hubHost() { return text("hubHost", "https://huggingface.co"); }
std::string telemetryEndpoint() { return text("telemetryEndpoint", ""); }
std::string website() { return text("website", ""); }
namespace {
std::string infoText(const char* key) {
  const pf::Value* v = pf::Bundle::main().objectForInfoDictionaryKey(key);
  return v && v->asString() ? *v->asString() : std::string();
}
}  // namespace
std::string updateFeedURL() { return text("updateFeedURL", infoText(platform::services::UpdaterFeedURLKey)); }
std::string updatePublicKey() {
  return text("updatePublicKey", infoText(platform::services::UpdaterPublicKeyKey));
}
std::optional<std::string> llamaServerPath() {
  auto path = text("llamaServerPath", "");
  // An empty path counts as not set.
  if (path.empty()) return std::nullopt;
  return path;
}

}  // namespace tessaly::settings
