/*
 * Turns the bundle's JSON list of models into ModelChoice entries and keeps them for later calls.
 * The first use of MODELS, BASE_MODEL or modelWithID loads the data through catalog(), and later
 * uses share the same Catalog. They hand out references and pointers into it, which stay valid
 * because a replaced Catalog is kept in gReplaced. Decoding returns its first error as text, and
 * loadCatalog turns that text into a fatal stop. gMutex guards gCatalog and gReplaced, while the
 * base entry is guarded by a once_flag of its own.
 */
#include "core/ModelCatalog.h"

#include <memory>
#include <mutex>
#include <optional>

#include "core/FatalError.h"
#include "platform/foundation/Bundle.h"
#include "platform/foundation/FileHandle.h"
#include "platform/foundation/Json.h"
#include "platform/foundation/Text.h"

namespace tessaly {
namespace pf = platform::foundation;

namespace {

std::string where(std::size_t index, std::string_view key) {
  return "models[" + pf::formatInt(static_cast<std::int64_t>(index)) + "]." + std::string(key);
}

// Reads one entry; the error text names the entry and the key, as a decoder would.
std::variant<ModelChoice, std::string> decodeEntry(const pf::Value& value, std::size_t index) {
  const pf::Object* object = value.asObject();
  if (!object) return "models[" + pf::formatInt(static_cast<std::int64_t>(index)) + "] is not an object";
  ModelChoice entry;
  // Both readers return nullopt on success and a message on failure, so the chain below ends at
  // the first bad key in field order. A missing key and a null give the same message.
  auto text = [&](std::string_view key, std::string& out) -> std::optional<std::string> {
    const pf::Value* v = value.find(key);
    if (!v || v->isNull())
      return "no value for the key \"" + std::string(key) + "\" (" + where(index, key) + ")";
    if (!v->asString()) return where(index, key) + " is not a string";
    out = *v->asString();
    return std::nullopt;
  };
  auto integer = [&](std::string_view key, std::int64_t& out) -> std::optional<std::string> {
    const pf::Value* v = value.find(key);
    if (!v || v->isNull())
      return "no value for the key \"" + std::string(key) + "\" (" + where(index, key) + ")";
    auto i = v->asInt();
    if (!i) return where(index, key) + " is not an integer within the 64-bit range";
    out = *i;
    return std::nullopt;
  };
  using K = ModelChoice::Key;
  std::optional<std::string> error;
  if ((error = text(ModelChoice::keyName(K::id), entry.id))) return *error;
  if ((error = text(ModelChoice::keyName(K::alias), entry.alias))) return *error;
  if ((error = text(ModelChoice::keyName(K::name), entry.name))) return *error;
  if ((error = integer(ModelChoice::keyName(K::bytes), entry.bytes))) return *error;
  if ((error = text(ModelChoice::keyName(K::repo), entry.repo))) return *error;
  if ((error = text(ModelChoice::keyName(K::file), entry.file))) return *error;
  if ((error = text(ModelChoice::keyName(K::revision), entry.revision))) return *error;
  if ((error = text(ModelChoice::keyName(K::sha256), entry.sha256))) return *error;
  if ((error = text(ModelChoice::keyName(K::noteKey), entry.noteKey))) return *error;
  if ((error = integer(ModelChoice::keyName(K::tier), entry.tier))) return *error;
  // The one optional key: absent or null leaves the default false, but another type is still an
  // error.
  if (const pf::Value* alt = value.find(ModelChoice::keyName(K::alternative)); alt && !alt->isNull()) {
    if (!alt->asBool()) return where(index, "alternative") + " is not a Boolean";
    entry.alternative = *alt->asBool();
  }
  return entry;
}

// The flag lives beside the entries because a once_flag can't be reset: each catalog that a test
// puts in needs a fresh one to find its own base entry.
struct Catalog {
  std::vector<ModelChoice> models;
  std::optional<ModelChoice> base;  // made on first use of BASE_MODEL
  std::once_flag baseOnce;
};

std::mutex gMutex;
std::shared_ptr<Catalog> gCatalog;  // the bundle's, or a test's
// Catalogs replaced by tests stay alive: callers may still hold references into them.
std::vector<std::shared_ptr<Catalog>> gReplaced;

// The lock is held while loading, so threads that arrive together wait for one load. loadCatalog
// must therefore not call MODELS or BASE_MODEL, which would lock gMutex a second time on the same
// thread.
std::shared_ptr<Catalog> catalog() {
  std::lock_guard lock(gMutex);
  if (!gCatalog) {
    gCatalog = std::make_shared<Catalog>();
    gCatalog->models = loadCatalog();
  }
  return gCatalog;
}

}  // namespace

std::variant<std::vector<ModelChoice>, std::string> decodeCatalog(std::string_view bytes) {
  auto root = pf::parseJSON(bytes);
  if (!root) return std::string("the data isn't valid JSON");
  if (!root->isObject()) return std::string("the top level is not an object");
  const pf::Value* models = root->find("models");
  if (!models || models->isNull()) return std::string("no value for the key \"models\"");
  const pf::Array* list = models->asArray();
  if (!list) return std::string("\"models\" is not an array");
  std::vector<ModelChoice> out;
  out.reserve(list->size());
  // One bad entry rejects the whole list, while an empty array decodes to an empty catalog.
  for (std::size_t i = 0; i < list->size(); ++i) {
    auto entry = decodeEntry((*list)[i], i);
    if (auto* error = std::get_if<std::string>(&entry)) return *error;
    out.push_back(std::move(std::get<ModelChoice>(entry)));
  }
  return out;
}

std::vector<ModelChoice> loadCatalog() {
  auto url = pf::Bundle::main().url("models", "json");
  std::optional<std::string> bytes;
  if (url) bytes = pf::files::read(*url);
  // The code below dereferences bytes, so it relies on fatalError not returning.
  if (!bytes) fatalError("Resources/models.json is missing (apps/shared/models.json)");
  auto decoded = decodeCatalog(*bytes);
  if (auto* error = std::get_if<std::string>(&decoded))
    fatalError("Resources/models.json can't be read: " + *error);
  return std::move(std::get<std::vector<ModelChoice>>(decoded));
}

const std::vector<ModelChoice>& MODELS() { return catalog()->models; }

const ModelChoice& BASE_MODEL() {
  // One catalog is held for the whole call, so the flag, the search and the result belong together
  // even if a test replaces gCatalog meanwhile.
  auto c = catalog();
  std::call_once(c->baseOnce, [&] {
    for (const auto& m : c->models)
      if (m.id == "qwen") {
        c->base = m;
        return;
      }
  });
  if (!c->base) fatalError("Resources/models.json has no model \"qwen\"");
  return *c->base;
}

// The pointer leads into the catalog's own vector, not to a copy, and is null for an unknown id.
const ModelChoice* modelWithID(const std::string& id) {
  for (const auto& m : MODELS())
    if (m.id == id) return &m;
  return nullptr;
}

void setModelsForTesting(std::optional<std::vector<ModelChoice>> models) {
  std::lock_guard lock(gMutex);
  if (gCatalog) gReplaced.push_back(gCatalog);
  if (!models) {
    // The next catalog() call finds no catalog and loads the bundle's again.
    gCatalog.reset();
    return;
  }
  gCatalog = std::make_shared<Catalog>();
  gCatalog->models = std::move(*models);
}

}  // namespace tessaly
