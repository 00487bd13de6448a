#pragma once
// The application framework's life cycle on GApplication: one instance per user; a second start
// hands its URLs to the running one; SIGTERM and SIGINT run the normal termination sequence.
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
  // Brings the application forward (a no-op without a display).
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

}  // namespace platform::appkit
