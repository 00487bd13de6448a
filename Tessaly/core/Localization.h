#pragma once
// Localised text from the bundle's string table; every user-visible text goes through L.
#include <initializer_list>
#include <string>
#include <vector>

namespace tessaly {

// The string for `key` (the key itself when there is none) used as a format with object
// placeholders ("%@", positional "%1$@") and "%%"; the arguments are never formats themselves.
std::string L(const std::string& key, const std::vector<std::string>& args = {});

// The formatter behind L, for tests.
std::string formatObjects(const std::string& format, const std::vector<std::string>& args);

}  // namespace tessaly
