#pragma once
// The main bundle: Tessaly.app/Contents/{Info.plist, MacOS/<exe>, Resources/…}. Its location is
// found from the executable's path (/proc/self/exe, three levels up), or taken from the
// environment variable TESSALY_BUNDLE, which tests set to the bundle in the build tree.
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "platform/foundation/Json.h"

namespace platform::foundation {

class Bundle {
 public:
  static Bundle& main();
  // Points the main bundle elsewhere (tests); an empty path goes back to the default search.
  static void setMainBundlePath(const std::filesystem::path& path);

  explicit Bundle(std::filesystem::path bundlePath);

  const std::filesystem::path& bundlePath() const { return path_; }
  std::filesystem::path resourcePath() const;    // Contents/Resources
  std::filesystem::path executablePath() const;  // Contents/MacOS/<CFBundleExecutable>
  std::filesystem::path builtInPlugInsPath() const;  // Contents/PlugIns
  // A resource file, when it exists: Resources[/subdirectory]/name.ext (ext may be empty).
  std::optional<std::filesystem::path> url(const std::string& name, const std::string& ext,
                                           const std::string& subdirectory = {}) const;
  // Info.plist, read once with libplist (XML or binary); empty when it cannot be read.
  const Object& infoDictionary() const;
  const Value* objectForInfoDictionaryKey(const std::string& key) const;
  std::optional<std::string> bundleIdentifier() const;
  // The default string table, Resources/en.lproj/Localizable.strings (key = value pairs in the
  // platform's "key" = "value"; format). A missing key gives absent.
  std::optional<std::string> localizedString(const std::string& key) const;

 private:
  std::filesystem::path path_;
  struct Cache;
  std::shared_ptr<Cache> cache_;
};

}  // namespace platform::foundation
