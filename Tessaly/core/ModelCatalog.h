#pragma once
// The model catalog: MODELS (decoded once from the bundle's models.json) and BASE_MODEL, the
// entry "qwen" that stands in wherever an entry is missing.
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/ModelChoice.h"

namespace tessaly {

// The catalog, in file order; made on first use. A missing or unreadable catalog stops the
// program with a fatal message, since nothing can run without it.
const std::vector<ModelChoice>& MODELS();
// The first entry with id "qwen"; a catalog without one stops the program on first use.
const ModelChoice& BASE_MODEL();

// The decoding behind MODELS: the entries, or the decoder's description of what is wrong.
std::variant<std::vector<ModelChoice>, std::string> decodeCatalog(std::string_view bytes);
// Reads and decodes the bundle's catalog; stops the program with the fatal message on failure.
std::vector<ModelChoice> loadCatalog();

// The first entry of MODELS with that id.
const ModelChoice* modelWithID(const std::string& id);

// Tests: replaces the catalog (and with it BASE_MODEL) until called again; an empty optional
// goes back to the bundle's catalog.
void setModelsForTesting(std::optional<std::vector<ModelChoice>> models);

}  // namespace tessaly
