// Opening a URL in the user's default application.
#include <spawn.h>
#include <sys/wait.h>

#include <cerrno>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/appkit/Workspace.h"

extern char** environ;

namespace platform::appkit {
namespace {
std::mutex gOpenerMutex;
std::function<bool(const std::string&)> gOpener;
}  // namespace

void NSWorkspace::setURLOpener(std::function<bool(const std::string&)> opener) {
  std::lock_guard lock(gOpenerMutex);
  gOpener = std::move(opener);
}

bool NSWorkspace::open(const std::string& url) {
  std::function<bool(const std::string&)> opener;
  {
    std::lock_guard lock(gOpenerMutex);
    opener = gOpener;
  }
  if (opener) return opener(url);
  // The URL is one argument of xdg-open, never part of a command line a shell reads; one that
  // starts with "-" would be read as an option, and no URL does.
  if (url.empty() || url[0] == '-') return false;
  static const std::string tool = "/usr/bin/xdg-open";
  std::vector<char*> argv{const_cast<char*>(tool.c_str()), const_cast<char*>(url.c_str()), nullptr};
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID);
  pid_t pid = -1;
  int rc = posix_spawn(&pid, tool.c_str(), nullptr, &attr, argv.data(), environ);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) return false;
  std::thread([pid] {
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }).detach();
  return true;
}

}  // namespace platform::appkit
