#pragma once
// The workspace: opening URLs with a given application, the running and frontmost
// applications, where installed applications lie, and the workspace's own notification centre.
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/appkit/NotificationCenter.h"
#include "platform/appkit/RunningApplication.h"
#include "platform/foundation/Error.h"

namespace platform::appkit {

struct OpenConfiguration {};

// Posted on the main thread, through the workspace's notification centre, each time another
// application becomes frontmost; the user information holds it under NSWorkspaceApplicationKey
// as an NSRunningApplication.
inline const std::string NSWorkspaceDidActivateApplicationNotification =
    "NSWorkspaceDidActivateApplicationNotification";
inline const std::string NSWorkspaceApplicationKey = "NSWorkspaceApplicationKey";

class NSWorkspace {
 public:
  static NSWorkspace& shared();
  // open(_:): the URL in the user's default application for it (the browser for web pages,
  // the file's viewer for a file URL), through xdg-open. False when it could not be started.
  bool open(const std::string& url);
  // Tests and demos: who opens URLs instead of xdg-open (empty: xdg-open again).
  static void setURLOpener(std::function<bool(const std::string&)> opener);
  // Opens the URL with the application bundle at `application` (its Contents/MacOS program is
  // started with the URL, in a session of its own and with its standard streams on /dev/null;
  // a running instance takes it over). The start itself happens before this returns, so a
  // caller that ends right after has still launched it; only the wait for its end goes on in
  // the background. The completion runs before the return, with an error when the start
  // failed, and the result says whether it started.
  bool open(const std::string& url, const std::filesystem::path& application, OpenConfiguration configuration,
            std::function<void(std::optional<foundation::Error>)> completion);

  // The application that receives key events; absent when there is none.
  std::optional<NSRunningApplication> frontmostApplication() const;
  std::vector<NSRunningApplication> runningApplications() const;
  // urlForApplication(withBundleIdentifier:): an installed application's bundle, else a
  // running one's.
  std::optional<std::filesystem::path> urlForApplication(std::string_view bundleIdentifier) const;
  NSNotificationCenter& notificationCenter();
};

}  // namespace platform::appkit
