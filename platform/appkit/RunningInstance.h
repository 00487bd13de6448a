#pragma once
// Running copies of an application bundle on this machine: real processes of this user, found
// by their bundle identifier. (The workspace's running applications are the other
// applications, which live on the simulated desktop; copies of this application itself, an
// older installed one for instance, are real programs.)
//
// A process counts when its executable lies at <bundle>/Contents/MacOS/<name> and the bundle's
// Info.plist names the identifier. Each handle remembers the process's start time, so a process
// identifier the system has since given to another process is never signalled.
#include <sys/types.h>

#include <filesystem>
#include <string>
#include <vector>

namespace platform::appkit {

class RunningInstance {
 public:
  // Every running process of this user (this one included) whose bundle has the identifier.
  // An empty identifier matches nothing.
  static std::vector<RunningInstance> runningInstances(const std::string& bundleIdentifier);

  pid_t processIdentifier() const { return pid_; }
  const std::filesystem::path& bundleURL() const { return bundle_; }
  const std::filesystem::path& executableURL() const { return executable_; }

  // Asks it to quit (SIGTERM, which runs its normal termination); false when nothing was sent.
  bool terminate() const;
  // Ends it at once (SIGKILL); false when nothing was sent.
  bool forceTerminate() const;
  // True once the process has ended (also when it only waits to be reaped).
  bool isTerminated() const;

 private:
  RunningInstance(pid_t pid, unsigned long long startTime, std::filesystem::path bundle,
                  std::filesystem::path executable)
      : pid_(pid), startTime_(startTime), bundle_(std::move(bundle)), executable_(std::move(executable)) {}
  bool signal(int number) const;

  pid_t pid_;
  unsigned long long startTime_;
  std::filesystem::path bundle_;
  std::filesystem::path executable_;
};

}  // namespace platform::appkit
