#pragma once
// A small process of ours that owns a selection with content it was handed and serves it until
// another program takes the selection, so what the user had copied outlives this process (an X
// selection dies with its owner). The content goes to the keeper through an anonymous memory
// file on its standard input, never through a file on disk or its command line.
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace platform::x11 {

// One target as it is served: its name, the type its data is given as, and the data.
struct KeptTarget {
  std::string target;
  std::string type;
  std::string data;
  friend bool operator==(const KeptTarget&, const KeptTarget&) = default;
};

std::string encodeKept(const std::vector<KeptTarget>& targets);
// None for input that is not exactly a list of targets.
std::optional<std::vector<KeptTarget>> decodeKept(const std::string& input);

// Starts the keeper program for the selection ("CLIPBOARD", "PRIMARY"); true once it owns the
// selection, within `seconds`.
bool startKeeper(const std::filesystem::path& program, const std::string& selection,
                 std::vector<KeptTarget> targets, double seconds);

// The keeper's own work: reads the targets from `input`, takes the selection, says "ready" on
// `ready` and serves until another program owns the selection. Gives the exit status.
int runKeeper(const std::string& selection, int input, int ready);

}  // namespace platform::x11
