#pragma once
// The real desktop of the end-to-end tests: child processes the test starts and ends by their id,
// a session bus and the accessibility bus of the test's own, a window manager, and waiting until
// a condition holds while this process keeps answering its own clipboard requests.
#include <sys/types.h>

#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace tessaly::desktop {

// Names and values that replace (or, with an absent value, remove) variables of this process's
// environment for a child.
using Environment = std::map<std::string, std::optional<std::string>>;

// A child process in a process group of its own, so that whatever it starts in turn ends with it.
// Its standard output and error go to one file.
class Child {
 public:
  Child() = default;
  ~Child() { stop(); }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  bool start(const std::vector<std::string>& argv, const Environment& changes,
             const std::filesystem::path& output);
  pid_t pid() const { return pid_; }
  bool running();
  // SIGTERM to the group, SIGKILL after the grace time.
  void stop(double grace = 10);
  // How the last stop ended it: its exit code when it exited by itself within the grace time.
  std::optional<int> exitCode() const { return exitCode_; }
  const std::filesystem::path& output() const { return output_; }
  std::string outputText() const;

 private:
  pid_t pid_ = -1;
  std::filesystem::path output_;
  std::optional<int> exitCode_;
};

// Runs the default main context while waiting, so that this process's own GTK clipboard and
// X connection keep answering; true once the condition holds, false after the limit.
bool waitUntil(const std::function<bool()>& condition, double seconds = 60);
// Lets the main context run for a while (used only to let a burst of input settle, never as the
// only synchronisation).
void pump(double seconds);

// The folder of the run, with the homes, logs and screenshots; it stays only when a case failed.
std::filesystem::path runFolder();

// The session bus, the accessibility bus with assistive technologies on, and an EWMH window
// manager, once per test program. DBUS_SESSION_BUS_ADDRESS and AT_SPI_BUS_ADDRESS of this process
// name them afterwards, so every child started later joins them.
class Desktop {
 public:
  static Desktop& shared();
  // Empty when all is up; otherwise what is missing.
  const std::string& problem() const { return problem_; }
  pid_t windowManager() const { return windowManager_.pid(); }

 private:
  Desktop();
  ~Desktop() = default;
  bool startSessionBus();
  bool startAccessibilityBus();
  bool startWindowManager();
  Child sessionBus_;
  Child accessibilityBus_;
  Child windowManager_;
  std::string problem_;
};

// Reads a whole file, empty when it cannot be read.
std::string readFile(const std::filesystem::path& path);
// Whether a file an editor saved holds the text (editors may add a final line feed).
bool savedAs(const std::filesystem::path& file, const std::string& text);
// Every file under a folder whose bytes contain the needle, in UTF-8 or in UTF-16LE.
std::vector<std::filesystem::path> filesContaining(const std::filesystem::path& folder,
                                                   const std::string& needle);

}  // namespace tessaly::desktop
