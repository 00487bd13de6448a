#include "platform/foundation/UserDefaults.h"

#include <cerrno>
#include <charconv>
#include <cmath>
#include <filesystem>
#include <mutex>
#include <vector>

#include "platform/foundation/FileHandle.h"
#include "platform/foundation/Log.h"
#include "platform/foundation/Paths.h"
#include "platform/foundation/Text.h"

namespace platform::foundation {

namespace fs = std::filesystem;

struct UserDefaults::Impl {
  std::string path;
  mutable std::mutex mutex;
  Object stored;
  Object registered;
  // The file was there but held no JSON object (or was no file that can be read). It is moved
  // aside before the first write, so whatever it held can still be looked at instead of being
  // overwritten.
  bool corruptOnDisk = false;

  void load();
  void save();
  bool moveCorruptAside();
};

namespace {
std::string_view trimLeading(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\n' || s.front() == '\r'))
    s.remove_prefix(1);
  return s;
}

// The leading decimal integer of a text, as the platform's integer value of a string reads it.
std::int64_t leadingInteger(std::string_view s) {
  s = trimLeading(s);
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  std::int64_t value = 0;
  std::from_chars(s.data(), s.data() + s.size(), value);
  return value;
}

double leadingDouble(std::string_view s) {
  s = trimLeading(s);
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  double value = 0;
  auto r = std::from_chars(s.data(), s.data() + s.size(), value);
  return r.ec == std::errc() ? value : 0;
}
}  // namespace

namespace {
// A settings file is a few kilobytes; one of many megabytes is no settings file of ours.
constexpr std::uint64_t kLargestFile = 16u << 20;

std::optional<Object> readObjectFile(const std::string& path, Error* error) {
  auto text = files::readRegularFile(path, error, kLargestFile);
  if (!text) return std::nullopt;
  auto parsed = parseJSON(*text);
  if (!parsed || !parsed->isObject()) return std::nullopt;
  return *parsed->asObject();
}
}  // namespace

std::string UserDefaults::lastGoodPath(const std::string& path) { return path + ".last-good"; }

void UserDefaults::Impl::load() {
  // Read without waiting on whatever sits at the path: the first read happens on the main
  // thread during launch.
  Error error;
  if (auto object = readObjectFile(path, &error)) {
    stored = std::move(*object);
    return;
  }
  if (files::isMissingFile(error)) return;  // no file yet: nothing stored
  // Whatever is there is kept (it is moved aside before the first write), and the settings as
  // they were last written come back from their copy, rather than every choice the user made
  // going back to its default.
  corruptOnDisk = true;
  const std::string why = error.code != 0 ? "can't be read (" + error.localizedDescription() + ")"
                                          : std::string("is not a JSON object");
  const std::string copy = lastGoodPath(path);
  if (auto good = readObjectFile(copy, nullptr)) {
    stored = std::move(*good);
    systemLog("Preferences file " + path + " " + why + "; using the last good copy " + copy);
    return;
  }
  systemLog("Preferences file " + path + " " + why + "; starting from empty defaults");
}

bool UserDefaults::Impl::moveCorruptAside() {
  // Each unreadable file gets a name of its own: an earlier one may be what someone still
  // needs to look at.
  for (int n = 1; n < 1000; ++n) {
    const std::string aside = path + ".corrupt" + (n == 1 ? std::string() : "-" + formatInt(n));
    Error error;
    if (files::moveNoReplace(path, aside, &error)) {
      systemLog("Moved the unreadable preferences file aside to " + aside);
      return true;
    }
    const Error* posix = error.underlying ? error.underlying.get() : &error;
    if (posix->code == EEXIST) continue;
    if (posix->code == ENOENT) return true;  // someone removed it meanwhile: nothing left to keep
    break;
  }
  // Keep the unreadable file rather than replace it with a partial picture.
  systemLog("Preferences not written: could not move the unreadable file " + path + " aside");
  return false;
}

void UserDefaults::Impl::save() {
  auto text = serializeJSON(Value(stored), JSONOptions{.prettyPrinted = true});
  if (!text) {
    systemLog("Preferences could not be serialised (a number that is not finite); not written");
    return;
  }
  *text += '\n';
  const fs::path target(path);
  std::error_code ec;
  if (target.has_parent_path()) fs::create_directories(target.parent_path(), ec);
  if (corruptOnDisk) {
    if (!moveCorruptAside()) return;
    corruptOnDisk = false;
  }
  // Readers see the old file or the new one whole, even after the process dies mid-write or
  // the machine loses power. Only this user may read what the settings hold.
  if (!files::writeDurably(target, *text, nullptr, 0600)) {
    systemLog("Preferences not written to " + path);
    return;
  }
  // The copy a damaged file falls back to. A copy of its own, not a second name of the same
  // file, so what damages the one leaves the other.
  if (!files::writeDurably(lastGoodPath(path), *text, nullptr, 0600))
    systemLog("Preferences: the last good copy could not be written beside " + path);
}

namespace {
std::mutex& standardMutex() {
  static std::mutex mutex;
  return mutex;
}
std::unique_ptr<UserDefaults>& standardSlot() {
  static std::unique_ptr<UserDefaults> instance;
  return instance;
}
// standard() hands out references; an instance forgotten by resetStandard() stays alive so a
// reference someone still holds never dangles. Only tests reset, so this stays small.
std::vector<std::unique_ptr<UserDefaults>>& retired() {
  static std::vector<std::unique_ptr<UserDefaults>> list;
  return list;
}
}  // namespace

UserDefaults& UserDefaults::standard() {
  std::lock_guard lock(standardMutex());
  auto& slot = standardSlot();
  if (!slot) slot = std::make_unique<UserDefaults>(preferencesFile().string());
  return *slot;
}

void UserDefaults::resetStandard() {
  std::lock_guard lock(standardMutex());
  if (standardSlot()) retired().push_back(std::move(standardSlot()));
}

UserDefaults::UserDefaults(std::string path) : impl_(std::make_unique<Impl>()) {
  impl_->path = std::move(path);
  impl_->load();
}

UserDefaults::~UserDefaults() = default;

std::optional<Value> UserDefaults::object(const std::string& key) const {
  std::lock_guard lock(impl_->mutex);
  if (auto it = impl_->stored.find(key); it != impl_->stored.end()) return it->second;
  if (auto it = impl_->registered.find(key); it != impl_->registered.end()) return it->second;
  return std::nullopt;
}

bool UserDefaults::boolForKey(const std::string& key) const {
  auto value = object(key);
  if (!value) return false;
  if (auto b = value->asBool()) return *b;
  if (value->isInt()) return *value->asInt() != 0;
  if (auto d = value->asDouble()) return *d != 0;
  if (auto s = value->asString()) {
    std::string lower;
    for (char c : trimLeading(*s)) lower += static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    if (lower == "yes" || lower == "true") return true;
    return leadingInteger(*s) != 0;
  }
  return false;
}

std::int64_t UserDefaults::integerForKey(const std::string& key) const {
  auto value = object(key);
  if (!value) return 0;
  if (auto b = value->asBool()) return *b ? 1 : 0;
  if (auto i = value->asInt()) return *i;
  if (auto d = value->asDouble()) {
    // A fractional double is cut toward zero; one outside the 64-bit range has no integer.
    if (*d >= -9223372036854775808.0 && *d < 9223372036854775808.0) return static_cast<std::int64_t>(*d);
    return 0;
  }
  if (auto s = value->asString()) return leadingInteger(*s);
  return 0;
}

double UserDefaults::doubleForKey(const std::string& key) const {
  auto value = object(key);
  if (!value) return 0;
  if (auto b = value->asBool()) return *b ? 1 : 0;
  if (auto d = value->asDouble()) return *d;
  if (auto s = value->asString()) return leadingDouble(*s);
  return 0;
}

std::optional<std::string> UserDefaults::stringForKey(const std::string& key) const {
  auto value = object(key);
  if (!value) return std::nullopt;
  if (auto s = value->asString()) return *s;
  // Numbers answer with their text, as the platform's numbers do (a Boolean is a number there).
  if (auto b = value->asBool()) return std::string(*b ? "1" : "0");
  if (value->isInt()) return formatInt(*value->asInt());
  if (auto d = value->asDouble()) return formatDouble(*d);
  return std::nullopt;
}

void UserDefaults::set(const std::string& key, Value value) {
  // Setting nothing removes the key, as it does on the platform.
  if (value.isNull()) return removeObject(key);
  // A value JSON cannot hold (a NaN or an infinity inside) is refused here; stored, it would
  // make every later write of the file fail.
  if (!serializeJSON(value)) {
    systemLog("Preferences: the value for " + key + " holds a number that is not finite; not stored");
    return;
  }
  std::lock_guard lock(impl_->mutex);
  impl_->stored.insert_or_assign(key, std::move(value));
  impl_->save();
}

void UserDefaults::removeObject(const std::string& key) {
  std::lock_guard lock(impl_->mutex);
  if (impl_->stored.erase(key) == 0) return;
  impl_->save();
}

void UserDefaults::registerDefaults(const Object& defaults) {
  std::lock_guard lock(impl_->mutex);
  for (const auto& [key, value] : defaults) impl_->registered.insert_or_assign(key, value);
}

Object UserDefaults::persistentDomain() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->stored;
}

const std::string& UserDefaults::path() const { return impl_->path; }

}  // namespace platform::foundation
