// The main bundle: where it is, its information dictionary and its string table.
#include "platform/foundation/Bundle.h"

#include <plist/plist.h>

#include <cstdint>
#include <cstdlib>
#include <limits>
#include <map>
#include <mutex>
#include <utility>
#include <vector>

#include "platform/foundation/FileHandle.h"
#include "platform/foundation/Log.h"
#include "platform/foundation/StringsFile.h"

namespace platform::foundation {

// Each half has its own once flag, so asking for a string never loads Info.plist and the reverse.
// Bundle holds this through a shared_ptr, so copies of a Bundle share one load and its results.
struct Bundle::Cache {
  std::once_flag infoOnce;
  Object info;
  std::once_flag stringsOnce;
  std::map<std::string, std::string> strings;
};

namespace {

// ---- Locating the main bundle -----------------------------------------------------------------

struct MainBundle {
  // Guards the three fields below; main() and setMainBundlePath() hold it for their whole bodies.
  std::mutex mutex;
  std::filesystem::path override;
  // Null until main() first needs a bundle, and again after setMainBundlePath() has retired one.
  Bundle* current = nullptr;
  // References handed out by main() stay good after a test points the main bundle elsewhere.
  std::vector<Bundle*> retired;
};

MainBundle& mainBundle() {
  static auto* state = new MainBundle;  // never destroyed: used until the very end
  return *state;
}

std::filesystem::path defaultBundlePath() {
  // A variable that is set but empty counts as unset.
  if (const char* path = std::getenv("TESSALY_BUNDLE"); path && *path) return path;
  // <bundle>/Contents/MacOS/<executable>
  std::error_code ec;
  std::filesystem::path exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return {};
  // /opt/T.app/Contents/MacOS/t loses its last three parts and gives /opt/T.app.
  return exe.parent_path().parent_path().parent_path();
}

// ---- Information dictionary -------------------------------------------------------------------

std::optional<Value> toValue(plist_t node, int depth) {
  // The root has depth 0, so nodes down to depth 64 are converted; a deeper one gives nothing and
  // its container leaves it out. The limit bounds the recursion on deeply nested input.
  if (!node || depth > 64) return std::nullopt;
  switch (plist_get_node_type(node)) {
    case PLIST_BOOLEAN: {
      uint8_t b = 0;
      plist_get_bool_val(node, &b);
      return Value(b != 0);
    }
    case PLIST_UINT: {
      uint64_t u = 0;
      plist_get_uint_val(node, &u);
      // This libplist keeps every integer in 64 unsigned bits, negatives in two's complement.
      return Value(static_cast<long long>(static_cast<std::int64_t>(u)));
    }
    case PLIST_REAL: {
      double d = 0;
      plist_get_real_val(node, &d);
      return Value(d);
    }
    case PLIST_STRING: {
      char* s = nullptr;
      plist_get_string_val(node, &s);
      // libplist hands out an allocated copy, so it is freed once the std::string has its own.
      Value v(std::string(s ? s : ""));
      std::free(s);
      return v;
    }
    case PLIST_ARRAY: {
      Array array;
      // Items that cannot be converted are skipped, not replaced, so later ones move up: a string,
      // a date and a string give an array of two.
      uint32_t n = plist_array_get_size(node);
      for (uint32_t i = 0; i < n; ++i)
        if (auto item = toValue(plist_array_get_item(node, i), depth + 1)) array.push_back(std::move(*item));
      return Value(std::move(array));
    }
    case PLIST_DICT: {
      Object object;
      plist_dict_iter it = nullptr;
      plist_dict_new_iter(node, &it);
      // A null item marks the end of the dictionary. The key is allocated anew at each step, so it
      // is freed on both ways out of the step.
      for (;;) {
        char* key = nullptr;
        plist_t item = nullptr;
        plist_dict_next_item(node, it, &key, &item);
        if (!item) {
          std::free(key);
          break;
        }
        if (auto value = toValue(item, depth + 1); value && key) object.emplace(key, std::move(*value));
        std::free(key);
      }
      // The iterator is a separate allocation that belongs to the caller.
      std::free(it);
      return Value(std::move(object));
    }
    default:
      // Dates, data and keyed-archive identifiers: nothing the system reads from a bundle.
      return std::nullopt;
  }
}

std::optional<Value> readPropertyList(const std::string& bytes) {
  // libplist takes the length as 32 bits; the check keeps the cast below from cutting off a larger
  // size.
  if (bytes.empty() || bytes.size() > std::numeric_limits<uint32_t>::max()) return std::nullopt;
  plist_t root = nullptr;
  plist_from_memory(bytes.data(), static_cast<uint32_t>(bytes.size()), &root);
  if (!root) return std::nullopt;
  // The conversion copies everything out of the tree, so the result outlives plist_free().
  auto value = toValue(root, 0);
  plist_free(root);
  return value;
}

}  // namespace

Bundle& Bundle::main() {
  auto& state = mainBundle();
  std::lock_guard lock(state.mutex);
  if (!state.current) {
    // Created under the lock, so threads that race to the first call get the same bundle.
    state.current = new Bundle(state.override.empty() ? defaultBundlePath() : state.override);
  }
  return *state.current;
}

// Builds nothing itself: the next main() creates a bundle with an empty cache, so its files are
// read again even if the path is unchanged.
void Bundle::setMainBundlePath(const std::filesystem::path& path) {
  auto& state = mainBundle();
  std::lock_guard lock(state.mutex);
  state.override = path;
  if (state.current) state.retired.push_back(std::exchange(state.current, nullptr));
}

Bundle::Bundle(std::filesystem::path bundlePath)
    : path_(std::move(bundlePath)), cache_(std::make_shared<Cache>()) {}

std::filesystem::path Bundle::resourcePath() const { return path_ / "Contents" / "Resources"; }

// An empty or non-string CFBundleExecutable is treated like a missing one; for Demo.app the
// fallback is Contents/MacOS/Demo.
std::filesystem::path Bundle::executablePath() const {
  const Value* name = objectForInfoDictionaryKey("CFBundleExecutable");
  if (name && name->asString() && !name->asString()->empty())
    return path_ / "Contents" / "MacOS" / *name->asString();
  // Without the key the executable carries the bundle's name.
  return path_ / "Contents" / "MacOS" / path_.stem();
}

std::filesystem::path Bundle::builtInPlugInsPath() const { return path_ / "Contents" / "PlugIns"; }

std::optional<std::filesystem::path> Bundle::url(const std::string& name, const std::string& ext,
                                                 const std::string& subdirectory) const {
  if (name.empty()) return std::nullopt;
  std::filesystem::path folder = resourcePath();
  if (!subdirectory.empty()) folder /= subdirectory;
  // "icon" with "png" gives icon.png; with an empty extension the name is used as it stands,
  // without a dot.
  std::filesystem::path file = folder / (ext.empty() ? name : name + "." + ext);
  if (!files::exists(file)) return std::nullopt;
  return file;
}

// A failed load also uses up the once flag, so the dictionary stays empty for this cache even if
// the file appears later. A file that cannot be read is passed over silently; one with the wrong
// content is logged.
const Object& Bundle::infoDictionary() const {
  std::call_once(cache_->infoOnce, [this] {
    auto bytes = files::read(path_ / "Contents" / "Info.plist");
    if (!bytes) return;
    auto value = readPropertyList(*bytes);
    if (value && value->asObject()) {
      cache_->info = *value->asObject();
    } else {
      systemLog("Bundle: Info.plist of " + path_.string() + " is not a property-list dictionary");
    }
  });
  return cache_->info;
}

// The pointer leads into the cached dictionary, which does not change after loading, so it holds
// as long as the cache does.
const Value* Bundle::objectForInfoDictionaryKey(const std::string& key) const {
  const Object& info = infoDictionary();
  auto it = info.find(key);
  return it == info.end() ? nullptr : &it->second;
}

std::optional<std::string> Bundle::bundleIdentifier() const {
  const Value* id = objectForInfoDictionaryKey("CFBundleIdentifier");
  if (!id || !id->asString()) return std::nullopt;
  return *id->asString();
}

std::optional<std::string> Bundle::localizedString(const std::string& key) const {
  std::call_once(cache_->stringsOnce, [this] {
    auto path = resourcePath() / "en.lproj" / "Localizable.strings";
    auto bytes = files::read(path);
    if (!bytes) return;
    // A table may also be saved as a property list (XML or binary) of strings.
    if (bytes->starts_with("bplist") || bytes->starts_with("<?xml")) {
      // Bytes that look like a property list but yield no dictionary fall through to the text
      // parser below.
      if (auto value = readPropertyList(*bytes); value && value->asObject()) {
        for (const auto& [k, v] : *value->asObject())
          if (v.asString()) cache_->strings.emplace(k, *v.asString());
        return;
      }
    }
    StringsTable table = parseStringsFile(*bytes);
    // An error does not discard the table: the entries the parser returned are still used.
    if (table.error) systemLog("Bundle: " + path.string() + ": " + *table.error);
    cache_->strings = std::move(table.entries);
  });
  // The map is not modified after the once call, so lookups from several threads need no lock.
  auto it = cache_->strings.find(key);
  if (it == cache_->strings.end()) return std::nullopt;
  return it->second;
}

}  // namespace platform::foundation
