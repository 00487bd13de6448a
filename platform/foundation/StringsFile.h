#pragma once
// The platform's string-table format ("key" = "value"; with /* */ and // comments), as the
// bundle's localisation tables are written. Kept apart from Bundle so its grammar can be tested.
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace platform::foundation {

struct StringsTable {
  std::map<std::string, std::string> entries;
  // Where parsing stopped on malformed text (entries before it are kept); absent when clean.
  std::optional<std::string> error;
};

// Text in UTF-8 (a byte-order mark is skipped) or UTF-16 with a byte-order mark. Quoted strings
// take the escapes \" \\ \n \t \r \0, \UXXXX and \uXXXX (UTF-16 units, pairs joined); keys and
// values may also be bare words of letters, digits and _ . - / : $. `"key";` maps key to itself.
StringsTable parseStringsFile(std::string_view text);

}  // namespace platform::foundation
