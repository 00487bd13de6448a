#pragma once
// Where model files live, how an existing one is found (also in other programs' caches), and
// the digest that proves a file is the catalog's.
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "core/ModelChoice.h"
#include "platform/foundation/Error.h"

namespace tessaly {

// Application Support/Tessaly/Models; made once on first use.
const std::filesystem::path& MODELS_DIR();
// Tests: the next MODELS_DIR() is made anew (after a test changed the home folder).
void resetModelsDirForTesting();

// The entry's file in its own folder (the first *.gguf by name whose size is the catalog's
// `bytes`), else a copy in another program's cache, else absent.
std::optional<std::filesystem::path> localModelFile(const ModelChoice& model);
// A copy of the entry's file in the llama.cpp cache or a hub cache, larger than 10^8 bytes.
std::optional<std::filesystem::path> llamaCacheFile(const ModelChoice& model);
// The hub caches searched, in order: $HF_HOME/hub (when HF_HOME is set and not empty), then
// ~/.cache/huggingface/hub.
std::vector<std::filesystem::path> hubCacheFolders();
// The llama.cpp cache: Caches/llama.cpp.
std::filesystem::path llamaCppCacheFolder();

// Puts a verified partial file in place under its final name: its data reaches the disk first,
// any file at `destination` is removed, the move never replaces a file that appears meanwhile,
// and the folder is flushed after it.
bool installModelFile(const std::filesystem::path& partial, const std::filesystem::path& destination,
                      platform::foundation::Error* error = nullptr);

// Lower-case hexadecimal SHA-256 of a file; absent when it cannot be opened or read.
std::optional<std::string> sha256Hex(const std::filesystem::path& file);

}  // namespace tessaly
