#pragma once
// Catalog entries and machines for the model tests.
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "core/Hardware.h"
#include "core/ModelCatalog.h"
#include "core/ModelChoice.h"
#include "core/ModelFiles.h"

namespace tessaly::testing {

// Bytes that look random but are the same for the same size and seed.
inline std::string pattern(std::size_t size, int seed = 1) {
  std::string s(size, '\0');
  std::uint32_t x = 2463534242u * static_cast<std::uint32_t>(seed);
  for (auto& c : s) {
    x ^= x << 13, x ^= x >> 17, x ^= x << 5;
    c = static_cast<char>(x);
  }
  return s;
}

inline std::string readAll(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

inline ModelChoice entry(std::string id, std::int64_t tier, bool alternative = false,
                         std::int64_t bytes = 1'000'000'000, std::string repo = "owner/name") {
  ModelChoice m;
  m.id = id;
  m.alias = id + "-alias";
  m.name = "Model " + id;
  m.bytes = bytes;
  m.repo = std::move(repo);
  m.file = id + "-Q4_K_M.gguf";
  m.revision = "rev1";
  m.sha256 = std::string(64, '0');
  m.noteKey = "note_" + id;
  m.tier = tier;
  m.alternative = alternative;
  return m;
}

// A catalog and a machine for one test; both go back to the real ones at the end.
class ScopedCatalog {
 public:
  explicit ScopedCatalog(std::vector<ModelChoice> models, std::uint64_t memoryBytes = 16ull << 30,
                         std::optional<bool> avx2 = true, std::int64_t freeBytes = INT64_MAX) {
    setModelsForTesting(std::move(models));
    Hardware::Machine machine;
    machine.physicalMemory = memoryBytes;
    machine.avx2 = avx2;
    free_ = std::make_shared<std::int64_t>(freeBytes);
    auto free = free_;
    machine.freeBytes = [free] { return *free; };
    Hardware::setMachineForTesting(machine);
    resetModelsDirForTesting();
  }
  ~ScopedCatalog() {
    setModelsForTesting(std::nullopt);
    Hardware::setMachineForTesting(std::nullopt);
  }
  void setFreeBytes(std::int64_t bytes) { *free_ = bytes; }

 private:
  std::shared_ptr<std::int64_t> free_;
};

// Sets (or, with nullptr, removes) an environment variable for one scope.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value)
      ::setenv(name, value, 1);
    else
      ::unsetenv(name);
  }
  ~ScopedEnv() {
    if (old_)
      ::setenv(name_.c_str(), old_->c_str(), 1);
    else
      ::unsetenv(name_.c_str());
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  std::optional<std::string> old_;
};

}  // namespace tessaly::testing
