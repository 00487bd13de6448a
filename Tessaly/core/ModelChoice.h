#pragma once
// One entry of the model catalog (the bundle's models.json).
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/net/URL.h"

namespace tessaly {

struct ModelChoice {
  std::string id;     // user-defaults value "model", menu represented object, folder name
  std::string alias;  // llama-server's --alias; names the model in events and reports
  std::string name;   // display name
  std::int64_t bytes = 0;
  std::string repo;      // "owner/name" on the hub, optionally ":" and a quantisation tag
  std::string file;      // file name of the GGUF file in the repository
  std::string revision;  // revision of the repository to download
  std::string sha256;    // expected digest, hexadecimal
  std::string noteKey;   // localisation key of the entry's note
  std::int64_t tier = 0;
  bool alternative = false;  // listed, never chosen automatically

  // The coding keys, in field order.
  enum class Key { id, alias, name, bytes, repo, file, revision, sha256, noteKey, tier, alternative };
  static std::optional<Key> key(std::string_view text);
  static std::string_view keyName(Key key);

  // The quantisation tag of `repo` ("Q4_K_M" when it names none).
  std::string quant() const;
  // The repository path: the first non-empty piece of `repo` split at ":" (empty when none).
  std::string repositoryPath() const;
  // Download addresses in source order: the maker's download host (left out while that host
  // is not set), then the hub. Texts that are no URL are left out.
  std::vector<platform::net::URL> sources() const;

  friend bool operator==(const ModelChoice&, const ModelChoice&) = default;
};

}  // namespace tessaly
