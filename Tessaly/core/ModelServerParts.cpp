// The fixed parts of running llama-server (see ModelServer.h).
#include <cmath>
#include <system_error>

#include "core/ModelServer.h"
#include "core/Settings.h"
#include "platform/foundation/Bundle.h"
#include "platform/foundation/Text.h"

namespace tessaly::modelserver {
namespace fs = std::filesystem;
namespace pf = platform::foundation;

namespace {
fs::path bundledFolder() { return pf::Bundle::main().resourcePath() / "llama-x64"; }
}  // namespace

// With the setting at /opt/x/llama-server this gives /opt/x. startServer uses the folder as
// working directory and as LD_LIBRARY_PATH, so the libraries are looked for beside the program.
fs::path serverFolder() {
  if (auto path = settings::llamaServerPath()) return fs::path(*path).parent_path();
  return bundledFolder();
}

// The setting's path is returned unchecked; startServer tests it with isExecutableFile before
// launching.
fs::path serverExecutable() {
  if (auto path = settings::llamaServerPath()) return fs::path(*path);
  return serverFolder() / "llama-server";
}

bool isExecutableFile(const fs::path& path) {
  std::error_code ec;
  // Links are followed, so a link to a program counts. With the error code a missing file gives
  // false instead of an exception.
  fs::file_status status = fs::status(path, ec);
  if (ec || !fs::is_regular_file(status)) return false;
  // One execute bit is enough, whoever it belongs to; whether this user may run the file shows
  // only at launch.
  constexpr auto anyExec = fs::perms::owner_exec | fs::perms::group_exec | fs::perms::others_exec;
  return (status.permissions() & anyExec) != fs::perms::none;
}

std::vector<fs::path> serverExecutables() {
  // The bundled program stays listed when the setting is set, so a stray started before the
  // setting changed is still found.
  std::vector<fs::path> out{bundledFolder() / "llama-server"};
  if (auto path = settings::llamaServerPath()) out.emplace_back(*path);
  return out;
}

// Strays are recognised by this pair; if serverArguments wrote the port differently, startServer
// would miss them and the port would stay taken.
std::vector<std::string> portArguments(int port) { return {"--port", pf::formatInt(port)}; }

// The loopback host keeps the server reachable from this machine only, and "-ngl 0" keeps every
// model layer on the CPU.
std::vector<std::string> serverArguments(const fs::path& modelFile, const std::string& alias, int port) {
  // clang-format off
  return {"-m", modelFile.string(),
          "--alias", alias,
          "--host", kHost,
          "--port", pf::formatInt(port),
          "-c", "16384",
          "--parallel", "2",
          "--jinja",
          "--reasoning-budget", "0",
          "-ngl", "0"};
  // clang-format on
}

std::string serverURL(int port, const std::string& path) {
  return std::string("http://") + kHost + ":" + pf::formatInt(port) + path;
}

std::string speedCheckInstruction() {
  return "Correct the grammar and spelling of each numbered sentence. Answer with the corrected sentences "
         "only, numbered the same way.";
}

std::string speedCheckUserContent() {
  static const char* const kSentences[kSpeedSentences] = {
      "She dont like coffee in the morning.",           "We was late for the meeting yesterday.",
      "The report have three main sections.",           "He go to the gym every days.",
      "Their going to send the files tomorrow.",        "I has finished the presentation already.",
      "The children plays in the garden after school.", "Can you borrow me your charger?",
      "She is more taller than her brother.",           "Ich habe gestern nach Berlin gefahren.",
  };
  std::string out;
  for (int i = 0; i < kSpeedSentences; ++i) {
    // The newline goes before each sentence but the first, so none ends the text.
    if (i) out += "\n";
    out += pf::formatInt(i + 1) + ". " + kSentences[i];
  }
  return out;
}

pf::Object speedCheckBody(const std::string& alias) {
  return pf::Object{
      {"model", alias},
      {"temperature", 0},
      {"max_tokens", 400},
      {"messages", pf::Array{pf::Object{{"role", "system"}, {"content", speedCheckInstruction()}},
                             pf::Object{{"role", "user"}, {"content", speedCheckUserContent()}}}},
  };
}

// Rounding to tenths comes before scaling, so results are multiples of 100: 1.26 s gives 12.6,
// then 13, then 1300.
std::int64_t sentenceMilliseconds(double perSentence) {
  return static_cast<std::int64_t>(std::llround(perSentence * 10)) * 100;
}

}  // namespace tessaly::modelserver
