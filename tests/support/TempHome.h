#pragma once
// A fresh home folder with the XDG folders inside it, for one test or one test program.
// The previous environment comes back when the object goes.
#include <filesystem>
#include <string>

namespace tessaly::testing {

class TempHome {
 public:
  TempHome();
  ~TempHome();
  TempHome(const TempHome&) = delete;
  TempHome& operator=(const TempHome&) = delete;
  const std::filesystem::path& path() const { return root_; }
  std::filesystem::path config() const { return root_ / ".config"; }
  std::filesystem::path data() const { return root_ / ".local/share"; }
  std::filesystem::path state() const { return root_ / ".local/state"; }
  std::filesystem::path cache() const { return root_ / ".cache"; }

 private:
  std::filesystem::path root_;
  struct Saved;
  Saved* saved_;
};

// A scratch folder removed at the end.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

}  // namespace tessaly::testing
