/*
 * Maps the catalog's key names to Key values and back, and cuts repo at its colons to find the
 * repository path and the quantisation tag.
 */
#include "core/ModelChoice.h"

#include <array>

namespace tessaly {
namespace {

// Indexed by the numeric value of Key, so the order here must match the enum's.
constexpr std::array<std::string_view, 11> kKeyNames = {
    "id", "alias", "name", "bytes", "repo", "file", "revision", "sha256", "noteKey", "tier", "alternative"};

// `repo` split at every ":" with the empty pieces dropped.
std::vector<std::string> repoPieces(const std::string& repo) {
  std::vector<std::string> pieces;
  std::size_t start = 0;
  // The end of the text counts as a last colon: "a/b:Q8_0" gives "a/b" and "Q8_0", then start
  // passes the size and the loop ends.
  while (start <= repo.size()) {
    std::size_t colon = repo.find(':', start);
    if (colon == std::string::npos) colon = repo.size();
    if (colon > start) pieces.push_back(repo.substr(start, colon - start));
    start = colon + 1;
  }
  return pieces;
}

}  // namespace

std::optional<ModelChoice::Key> ModelChoice::key(std::string_view text) {
  for (std::size_t i = 0; i < kKeyNames.size(); ++i)
    if (kKeyNames[i] == text) return static_cast<Key>(i);
  return std::nullopt;
}

std::string_view ModelChoice::keyName(Key key) { return kKeyNames[static_cast<std::size_t>(key)]; }

std::string ModelChoice::quant() const {
  auto pieces = repoPieces(repo);
  if (pieces.size() < 2) return "Q4_K_M";
  return pieces[1];
}

std::string ModelChoice::repositoryPath() const {
  auto pieces = repoPieces(repo);
  return pieces.empty() ? std::string() : pieces[0];
}

}  // namespace tessaly
