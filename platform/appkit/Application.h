#pragma once
// The application framework's life cycle on GApplication: one instance per copy of the
// application (its bundle's place), so the same copy started again hands its URLs, or the
// wish to see it, to the running one, while a copy from another place runs its own launch;
// SIGTERM and SIGINT run the normal termination sequence. Key equivalents of the main menu
// (Ctrl and the key) and Ctrl+W, which closes the window in front, work in the application's
// windows.
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace platform::appkit {

class ApplicationDelegate {
 public:
  virtual ~ApplicationDelegate() = default;
  virtual void applicationWillFinishLaunching() {}
  virtual void applicationDidFinishLaunching() {}
  virtual void applicationWillTerminate() {}
  virtual bool applicationShouldTerminateAfterLastWindowClosed() { return false; }
  // The URLs the system asked the application to open ("application:openURLs:").
  virtual void applicationOpenURLs(const std::vector<std::string>& urls) {}
  // The user started the application again while it runs
  // ("applicationShouldHandleReopen:hasVisibleWindows:"): the delegate brings back what the
  // user expects to see. True lets the application bring its visible windows forward.
  virtual bool applicationShouldHandleReopen(bool hasVisibleWindows) { return true; }
};

// The Apple event being handled: how the process was started. 'oapp' with property data
// 'lgit' is a start as a login item (here: through the XDG autostart entry, which sets
// TESSALY_LAUNCHED_AT_LOGIN=1); 'GURL' a start to open a URL.
struct AppleEvent {
  std::string eventID;       // "oapp", "GURL"
  std::string propertyData;  // "lgit" for a login-item start, else empty
};

class Application {
 public:
  static Application& shared();

  void setDelegate(std::shared_ptr<ApplicationDelegate> delegate);
  std::shared_ptr<ApplicationDelegate> delegate() const;
  // The event being handled right now; absent outside a launch or an open request.
  std::optional<AppleEvent> currentAppleEvent() const;
  // Runs the termination sequence (applicationWillTerminate) and ends the main loop.
  void terminate();
  // Brings the application forward: its visible windows come to the front (a no-op without a
  // display).
  void activate();
  bool isRunning() const;

  // Registers the application id, runs launching and the main loop; returns the exit status.
  int run(int argc, char** argv);

 private:
  Application() = default;
  struct Impl;
  std::shared_ptr<Impl> impl_;
  friend struct ApplicationAccess;
};

// The program's entry: creates the delegate through the registered factory, runs the
// application and returns its exit status.
int NSApplicationMain(int argc, char** argv);
// The main interface file's job: which delegate the application gets.
void setDelegateFactory(std::shared_ptr<ApplicationDelegate> (*factory)());

// The single-instance id of the copy whose bundle lies at `bundlePath`: the bundle identifier
// (TESSALY_INSTANCE appended when set, so tests run side by side) and a mark of the bundle's
// place. The same place gives the same id; another place another one.
std::string applicationIdForBundle(const std::string& bundleIdentifier, const std::string& bundlePath);

}  // namespace platform::appkit
