/*
 * Starts an application bundle's program with the URL as its one argument, and reports the outcome
 * twice: to the completion and as the returned flag.
 */
#include "platform/appkit/Workspace.h"

#include "platform/appkit/WorkspaceLaunch.h"
#include "platform/foundation/Bundle.h"
#include "platform/foundation/FileHandle.h"

namespace platform::appkit {
namespace pf = platform::foundation;

NSWorkspace& NSWorkspace::shared() {
  static NSWorkspace workspace;
  return workspace;
}

bool NSWorkspace::open(const std::string& url, const std::filesystem::path& application, OpenConfiguration,
                       std::function<void(std::optional<pf::Error>)> completion) {
  pf::Bundle bundle(application);
  std::string exe = bundle.executablePath().string();
  auto finish = [&](std::optional<pf::Error> error) {
    // Settled before the error is moved from, so the result does not depend on what the completion
    // did with it.
    bool started = !error;
    if (completion) completion(std::move(error));
    return started;
  };
  if (!pf::files::exists(exe))
    return finish(
        pf::Error::cocoa(pf::NSFileNoSuchFileError, "The application \"" + exe + "\" could not be found."));
  // Zero means started, so any other value is an errno and becomes a POSIX error.
  if (int rc = launchDetached(exe, {url})) return finish(pf::Error::posix(rc));
  return finish(std::nullopt);
}

}  // namespace platform::appkit
