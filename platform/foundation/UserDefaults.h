#pragma once
// The standard user defaults: a JSON object in $XDG_CONFIG_HOME/Tessaly/preferences.json,
// written durably on every change, with a copy of the last good file beside it
// (preferences.json.last-good) that a damaged file falls back to; an unreadable file is moved
// aside to a name no earlier one has (preferences.json.corrupt, .corrupt-2, ...) before the
// next write. Registered defaults are kept in memory only. Safe from any thread.
#include <memory>
#include <optional>
#include <string>

#include "platform/foundation/Json.h"

namespace platform::foundation {

class UserDefaults {
 public:
  static UserDefaults& standard();
  // Forgets the loaded standard defaults, so the next standard() reads the file again (tests
  // change XDG_CONFIG_HOME between cases).
  static void resetStandard();

  explicit UserDefaults(std::string path);
  ~UserDefaults();

  // The stored value, else the registered default, else absent.
  std::optional<Value> object(const std::string& key) const;
  // Foundation's coercions: a missing key gives false / 0 / absent.
  bool boolForKey(const std::string& key) const;
  std::int64_t integerForKey(const std::string& key) const;
  double doubleForKey(const std::string& key) const;
  std::optional<std::string> stringForKey(const std::string& key) const;

  void set(const std::string& key, Value value);
  void removeObject(const std::string& key);
  void registerDefaults(const Object& defaults);
  // Only what is stored in the file, without registered defaults.
  Object persistentDomain() const;
  const std::string& path() const;
  // Where the copy of the last good file for `path` is kept.
  static std::string lastGoodPath(const std::string& path);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace platform::foundation
