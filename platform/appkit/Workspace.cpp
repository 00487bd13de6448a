#include "platform/appkit/Workspace.h"

#include <spawn.h>
#include <sys/wait.h>

#include <cerrno>
#include <thread>
#include <vector>

#include "platform/foundation/Bundle.h"
#include "platform/foundation/FileHandle.h"

extern char** environ;

namespace platform::appkit {
namespace pf = platform::foundation;

NSWorkspace& NSWorkspace::shared() {
  static NSWorkspace workspace;
  return workspace;
}

void NSWorkspace::open(const std::string& url, const std::filesystem::path& application, OpenConfiguration,
                       std::function<void(std::optional<pf::Error>)> completion) {
  pf::Bundle bundle(application);
  std::string exe = bundle.executablePath().string();
  std::thread([url, exe, completion = std::move(completion)] {
    if (!pf::files::exists(exe)) {
      if (completion)
        completion(pf::Error::cocoa(pf::NSFileNoSuchFileError,
                                    "The application \"" + exe + "\" could not be found."));
      return;
    }
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    // Its own session: the application outlives whoever asked for it.
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID);
    std::vector<char*> argv{const_cast<char*>(exe.c_str()), const_cast<char*>(url.c_str()), nullptr};
    pid_t pid = -1;
    int rc = posix_spawn(&pid, exe.c_str(), nullptr, &attr, argv.data(), environ);
    posix_spawnattr_destroy(&attr);
    if (rc != 0) {
      if (completion) completion(pf::Error::posix(rc));
      return;
    }
    if (completion) completion(std::nullopt);
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }).detach();
}

}  // namespace platform::appkit
