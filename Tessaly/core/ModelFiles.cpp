#include "core/ModelFiles.h"

#include <algorithm>
#include <memory>
#include <mutex>
#include <system_error>

#include "core/Settings.h"
#include "platform/crypto/SHA256.h"
#include "platform/foundation/FileHandle.h"
#include "platform/foundation/Paths.h"

namespace tessaly {
namespace fs = std::filesystem;
namespace pf = platform::foundation;

namespace {

constexpr std::uintmax_t kMinimumCacheFileBytes = 100'000'000;
// Model files are gigabytes; 8 MiB reads keep the read calls' cost far below the hashing.
constexpr std::size_t kDigestChunkBytes = 8u << 20;

std::string lower(std::string s) {
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

std::string replaceAll(std::string s, const std::string& from, const std::string& to) {
  std::size_t pos = 0;
  while ((pos = s.find(from, pos)) != std::string::npos) {
    s.replace(pos, from.size(), to);
    pos += to.size();
  }
  return s;
}

bool endsWith(const std::string& s, const std::string& suffix) {
  return s.size() >= suffix.size() && s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// Listing errors count as an empty folder.
std::vector<fs::path> list(const fs::path& folder) {
  return pf::files::contents(folder).value_or(std::vector<fs::path>{});
}

// The name tests shared by both caches (the prefix test is the llama.cpp cache's own).
bool matchesQuant(const std::string& name, const std::string& q) {
  std::string l = lower(name);
  return endsWith(l, ".gguf") && l.find("mmproj") == std::string::npos &&
         (l.find("-" + q + ".") != std::string::npos || l.find("_" + q + ".") != std::string::npos);
}

// A base URL from the settings, with https assumed when it names only a host.
std::string baseURL(std::string host) {
  if (host.find("://") == std::string::npos) host = "https://" + host;
  return host;
}

}  // namespace

namespace {
std::mutex gDirMutex;
std::vector<std::unique_ptr<fs::path>> gDirs;  // earlier ones stay valid for their holders
}  // namespace

const fs::path& MODELS_DIR() {
  std::lock_guard lock(gDirMutex);
  if (gDirs.empty())
    gDirs.push_back(std::make_unique<fs::path>(pf::applicationSupportDirectory() / "Tessaly" / "Models"));
  return *gDirs.back();
}

void resetModelsDirForTesting() {
  std::lock_guard lock(gDirMutex);
  gDirs.push_back(std::make_unique<fs::path>(pf::applicationSupportDirectory() / "Tessaly" / "Models"));
}

fs::path llamaCppCacheFolder() { return pf::cachesDirectory() / "llama.cpp"; }

std::vector<fs::path> hubCacheFolders() {
  std::vector<fs::path> out;
  if (auto home = pf::environment("HF_HOME"); home && !home->empty()) out.push_back(fs::path(*home) / "hub");
  out.push_back(pf::homeDirectory() / ".cache/huggingface/hub");
  return out;
}

std::optional<fs::path> localModelFile(const ModelChoice& model) {
  fs::path folder = MODELS_DIR() / model.id;
  if (auto entries = pf::files::contents(folder)) {
    std::vector<std::string> names;
    for (const auto& e : *entries) names.push_back(e.filename().string());
    std::sort(names.begin(), names.end());
    // Only verified files get a .gguf name here, but a power loss or a copy made by hand can
    // leave one short: a file of any other size than the catalog's is not the model.
    for (const auto& name : names) {
      if (!endsWith(name, ".gguf")) continue;
      auto size = pf::files::size(folder / name);
      if (size && model.bytes >= 0 && *size == static_cast<std::uintmax_t>(model.bytes)) return folder / name;
    }
  }
  return llamaCacheFile(model);
}

std::optional<fs::path> llamaCacheFile(const ModelChoice& model) {
  std::string q = lower(model.quant());
  std::string repoPath = model.repositoryPath();
  // An entry without a repository names nothing another program could have fetched.
  if (repoPath.empty()) return std::nullopt;
  std::vector<fs::path> candidates;

  std::string prefix = replaceAll(repoPath, "/", "_") + "_";
  fs::path llamaCache = llamaCppCacheFolder();
  for (const auto& entry : list(llamaCache)) {
    std::string name = entry.filename().string();
    if (name.rfind(prefix, 0) == 0 && matchesQuant(name, q)) candidates.push_back(llamaCache / name);
  }

  for (const auto& hub : hubCacheFolders()) {
    fs::path snapshots = hub / ("models--" + replaceAll(repoPath, "/", "--")) / "snapshots";
    for (const auto& snapshot : list(snapshots)) {
      for (const auto& entry : list(snapshot)) {
        std::string name = entry.filename().string();
        if (matchesQuant(name, q)) candidates.push_back(snapshot / name);
      }
    }
  }

  for (const auto& candidate : candidates) {
    std::error_code ec;
    // file_size follows every link in the path: hub snapshots point into the blob store.
    auto size = fs::file_size(candidate, ec);
    if (!ec && size > kMinimumCacheFileBytes) return candidate;
  }
  return std::nullopt;
}

bool installModelFile(const fs::path& partial, const fs::path& destination, pf::Error* error) {
  // Without the flush, a power loss soon after the move can leave the final name on a short file.
  if (!pf::files::synchronize(partial, error)) return false;
  pf::files::remove(destination);
  if (!pf::files::moveNoReplace(partial, destination, error)) return false;
  pf::files::synchronize(destination.parent_path());
  return true;
}

std::optional<std::string> sha256Hex(const fs::path& file) {
  auto digest = platform::crypto::digestOfFile(file, kDigestChunkBytes);
  if (!digest) return std::nullopt;
  return platform::crypto::hexString(*digest);
}

std::vector<platform::net::URL> ModelChoice::sources() const {
  std::vector<platform::net::URL> out;
  std::string repoPath = repositoryPath();
  if (repoPath.empty()) return out;
  std::string encodedFile = platform::net::addingPercentEncodingForPath(file);
  std::string maker = settings::makerDownloadHost();
  if (!maker.empty()) {
    if (auto url = platform::net::URL::parse(platform::net::appendingPath(
            baseURL(maker), "models/" + repoPath + "/" + revision + "/" + encodedFile)))
      out.push_back(*url);
  }
  std::string hub = settings::hubHost();
  if (!hub.empty()) {
    if (auto url = platform::net::URL::parse(platform::net::appendingPath(
            baseURL(hub), repoPath + "/resolve/" + revision + "/" + encodedFile)))
      out.push_back(*url);
  }
  return out;
}

}  // namespace tessaly
