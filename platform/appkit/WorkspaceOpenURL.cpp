// Opening a URL in the user's default application.
#include <mutex>

#include "platform/appkit/Workspace.h"
#include "platform/appkit/WorkspaceLaunch.h"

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
  return launchDetached("/usr/bin/xdg-open", {url}) == 0;
}

}  // namespace platform::appkit
