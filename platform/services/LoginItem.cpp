#include "platform/services/LoginItem.h"

#include <cerrno>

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

SMAppService::Status SMAppService::status() const {
  auto text = pf::files::read(entryPath());
  if (!text) return Status::notRegistered;
  if (text->find("\nHidden=true") != std::string::npos ||
      text->find("X-GNOME-Autostart-enabled=false") != std::string::npos)
    return Status::notRegistered;
  return Status::enabled;
}

bool SMAppService::registerService(pf::Error* error) {
  auto exe = pf::Bundle::main().executablePath();
  if (!pf::files::exists(exe)) {
    if (error) *error = pf::Error::posix(ENOENT, "The application's executable was not found.");
    return false;
  }
  std::string entry =
      "[Desktop Entry]\nType=Application\nName=Tessaly\nExec=env TESSALY_LAUNCHED_AT_LOGIN=1 " +
      desktopExecArgument(exe.string()) + "\nX-GNOME-Autostart-enabled=true\nNoDisplay=true\n";
  if (!pf::files::createDirectory(entryPath().parent_path(), true, error)) return false;
  return pf::files::writeAtomically(entryPath(), entry, error);
}

bool SMAppService::unregisterService(pf::Error* error) {
  if (!pf::files::exists(entryPath())) return true;
  return pf::files::remove(entryPath(), error);
}

}  // namespace platform::services
