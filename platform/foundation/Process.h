#pragma once
// Child processes in the platform's vocabulary: an executable, its arguments, environment and
// current directory, where its standard streams go, and what became of it.
//
// A child is started with posix_spawn (no shell) and reaped by a thread of its own that waits
// for exactly that process id: nothing here ever waits for "any child" or touches SIGCHLD, so
// other parts of the process (GLib, libraries) keep their children to themselves.
//
// Like the platform's task object, a running process keeps itself alive until it has ended and
// its termination handler has run; dropping the last handle neither ends nor orphans the child.
// Owners end what they start (terminate, then kill after a grace time).
#include <sys/types.h>

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/foundation/Error.h"

namespace platform::foundation {

class FileHandle;

// A one-way channel from a child to its parent. The write end goes to the child; the parent
// closes its copy once the child is launched, so reading ends when the child (and whatever it
// handed the descriptor on to) is done writing.
class Pipe {
 public:
  static std::shared_ptr<Pipe> make(Error* error = nullptr);
  ~Pipe();
  Pipe(const Pipe&) = delete;
  Pipe& operator=(const Pipe&) = delete;

  int readDescriptor() const { return readFd_; }
  int writeDescriptor() const { return writeFd_; }
  // Reads until every writer has closed its end (retrying EINTR).
  std::string readToEnd();
  void closeWriting();
  void closeReading();

 private:
  Pipe(int readFd, int writeFd) : readFd_(readFd), writeFd_(writeFd) {}
  int readFd_ = -1;
  int writeFd_ = -1;
};

// Where one standard stream of the child goes.
class StandardIO {
 public:
  // The parent's own stream (the default).
  static StandardIO inherit() { return StandardIO(Kind::inherit); }
  static StandardIO nullDevice() { return StandardIO(Kind::nullDevice); }
  // The handle's file, shared with the child. The descriptor is duplicated now, so the
  // caller may close its handle at any time.
  static StandardIO fileHandle(const FileHandle& handle);
  static StandardIO descriptor(int fd);
  static StandardIO pipe(std::shared_ptr<Pipe> pipe);

  enum class Kind { inherit, nullDevice, descriptor, pipe };
  Kind kind() const { return kind_; }
  const std::shared_ptr<Pipe>& pipeObject() const { return pipe_; }
  int fd() const;  // the duplicated descriptor, -1 unless Kind::descriptor

 private:
  explicit StandardIO(Kind kind) : kind_(kind) {}
  struct OwnedFd;
  Kind kind_;
  std::shared_ptr<OwnedFd> fd_;
  std::shared_ptr<Pipe> pipe_;
};

class Process : public std::enable_shared_from_this<Process> {
 public:
  enum class TerminationReason { exit = 1, uncaughtSignal = 2 };
  using Environment = std::map<std::string, std::string>;

  static std::shared_ptr<Process> make();
  ~Process();
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  // Configuration; read at run().
  std::filesystem::path executableURL;
  std::vector<std::string> arguments;      // without the program name, which is the executable path
  std::optional<Environment> environment;  // absent: the parent's own environment
  std::optional<std::filesystem::path> currentDirectoryURL;
  StandardIO standardInput = StandardIO::inherit();
  StandardIO standardOutput = StandardIO::inherit();
  StandardIO standardError = StandardIO::inherit();
  // The child leads a session of its own (setsid): no terminal or process group of ours, so
  // it outlives us and our signals to the group don't reach it.
  bool startsNewSession = false;
  // The child is killed when this process ends, however it ends: a crash or a SIGKILL
  // included, where no code of ours is left to stop it. (Such a child is started by a thread
  // that lives as long as the process, since the kernel ties the signal to the starting
  // thread's end.)
  bool endsWithParent = false;
  // Runs once on the main queue (mainAsync) after the child has ended and been reaped.
  std::function<void(Process&)> terminationHandler;

  // Launches the child. False, with the reason in `error`, when it cannot be started (missing
  // or not executable file, bad directory, no resources); a process runs at most once.
  bool run(Error* error = nullptr);

  // 0 before launch.
  pid_t processIdentifier() const;
  bool isRunning() const;
  // SIGTERM, SIGINT, or any signal; only while the child has not been reaped, so a signal can
  // never reach another process that got the id later. False when nothing was sent.
  bool terminate();
  bool interrupt();
  bool sendSignal(int signal);
  // Blocks the calling thread until the child has ended. Returns at once before launch.
  void waitUntilExit();
  // Waits at most `seconds` of real time; true when the child has ended.
  bool waitUntilExit(double seconds);

  // Valid once the child has ended: the exit status, or the number of the signal that ended it.
  int terminationStatus() const;
  TerminationReason terminationReason() const;

  // The current process's environment as a map.
  static Environment currentEnvironment();

  struct State;

 private:
  Process();
  std::shared_ptr<State> state_;
};

// What a finished command left behind.
struct CommandResult {
  Process::TerminationReason reason = Process::TerminationReason::exit;
  int status = 0;
  std::string output;  // standard output (standard error is left with the parent)
};

// Runs a program to its end and collects its standard output. Absent (with `error`) when it
// cannot be started. Blocks the calling thread.
std::optional<CommandResult> runCommand(const std::filesystem::path& executable,
                                        const std::vector<std::string>& arguments, Error* error = nullptr);

// Processes of this user (the same real user id) that run one of `executables` (the same
// file, as /proc/<pid>/exe names it) and whose arguments after the program name hold
// `arguments` as adjacent, whole entries. Read from /proc; never the calling process, never a
// zombie. Nothing is matched against a pattern over the joined command line, so a program
// that merely mentions another's name and options (an editor, a remote shell) is never taken
// for it.
std::vector<pid_t> processesRunning(const std::vector<std::filesystem::path>& executables,
                                    const std::vector<std::string>& arguments);
// Sends `signal` to every such process; returns how many were signalled. Each process is held
// by a pidfd while it is checked and signalled, so an id that was freed and taken again by
// another program meanwhile is never signalled.
int signalProcessesRunning(const std::vector<std::filesystem::path>& executables,
                           const std::vector<std::string>& arguments, int signal);
// True when `arguments` holds `run` as adjacent, whole entries (an empty run is held by all).
bool holdsAdjacent(const std::vector<std::string>& arguments, const std::vector<std::string>& run);

}  // namespace platform::foundation
