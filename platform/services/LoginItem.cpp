/*
 * Turns start at login on and off by writing or removing one desktop entry file, and tells its
 * state by reading that file back. Nothing is cached: status() and startsAnotherCopy() each parse
 * the file anew through entryAt(). The line built by execLine() is both what registration writes
 * and what a later read must match exactly, so a change to its form makes entries written earlier
 * look like another copy's.
 */
#include "platform/services/LoginItem.h"

#include <cerrno>
#include <string>
#include <vector>

#include "platform/foundation/Bundle.h"
#include "platform/foundation/FileHandle.h"
#include "platform/foundation/Paths.h"
#include "platform/services/DesktopEntryExec.h"

namespace platform::services {
namespace pf = platform::foundation;

SMAppService SMAppService::mainApp() { return SMAppService(); }

std::filesystem::path SMAppService::entryPath() const {
  std::string id = pf::Bundle::main().bundleIdentifier().value_or("ai.lumora.Tessaly");
  return pf::configDirectory() / "autostart" / (id + ".desktop");
}

namespace {

// The Exec line of the entry that starts this copy.
std::string execLine() {
  return "Exec=env TESSALY_LAUNCHED_AT_LOGIN=1 " +
         desktopExecArgument(pf::Bundle::main().executablePath().string());
}

// The entry's lines, without line ends.
std::vector<std::string> linesOf(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t from = 0;
  while (from < text.size()) {
    std::size_t end = text.find('\n', from);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(from, end - from);
    // Drops the carriage return of a CRLF file, which would otherwise defeat the whole-line
    // comparisons in entryAt().
    if (!line.empty() && line.back() == '\r') line.pop_back();
    lines.push_back(std::move(line));
    from = end + 1;
  }
  return lines;
}

enum class Entry { none, off, thisCopy, anotherCopy };

Entry entryAt(const std::filesystem::path& path) {
  auto text = pf::files::read(path);
  if (!text) return Entry::none;
  bool on = true, here = false;
  const std::string exec = execLine();
  for (const std::string& line : linesOf(*text)) {
    // Either line turns the entry off wherever it stands in the file, and off wins over a matching
    // Exec line.
    if (line == "Hidden=true" || line == "X-GNOME-Autostart-enabled=false") on = false;
    if (line == exec) here = true;
  }
  if (!on) return Entry::off;
  return here ? Entry::thisCopy : Entry::anotherCopy;
}

}  // namespace

SMAppService::Status SMAppService::status() const {
  // An entry that is missing, off or for another copy reads as notRegistered alike.
  return entryAt(entryPath()) == Entry::thisCopy ? Status::enabled : Status::notRegistered;
}

bool SMAppService::startsAnotherCopy() const { return entryAt(entryPath()) == Entry::anotherCopy; }

bool SMAppService::registerService(pf::Error* error) {
  auto exe = pf::Bundle::main().executablePath();
  if (!pf::files::exists(exe)) {
    if (error) *error = pf::Error::posix(ENOENT, "The application's executable was not found.");
    return false;
  }
  std::string entry = "[Desktop Entry]\nType=Application\nName=Tessaly\n" + execLine() +
                      "\nX-GNOME-Autostart-enabled=true\nNoDisplay=true\n";
  // The folder has to exist before the entry can be written into it.
  if (!pf::files::createDirectory(entryPath().parent_path(), true, error)) return false;
  return pf::files::writeAtomically(entryPath(), entry, error);
}

bool SMAppService::unregisterService(pf::Error* error) {
  // With no entry there is nothing to undo, so this counts as success.
  if (!pf::files::exists(entryPath())) return true;
  return pf::files::remove(entryPath(), error);
}

}  // namespace platform::services
