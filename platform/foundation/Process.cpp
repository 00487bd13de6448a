// Child processes over posix_spawn, each reaped by a thread that waits for its id only.
#include "platform/foundation/Process.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>
#include <utility>

#include "platform/foundation/Clock.h"
#include "platform/foundation/FileHandle.h"

extern char** environ;

namespace platform::foundation {

// ---- Pipe -------------------------------------------------------------------------------------

std::shared_ptr<Pipe> Pipe::make(Error* error) {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) {
    if (error) *error = Error::posix(errno);
    return nullptr;
  }
  return std::shared_ptr<Pipe>(new Pipe(fds[0], fds[1]));
}

Pipe::~Pipe() {
  closeReading();
  closeWriting();
}

void Pipe::closeWriting() {
  if (writeFd_ >= 0) ::close(std::exchange(writeFd_, -1));
}

void Pipe::closeReading() {
  if (readFd_ >= 0) ::close(std::exchange(readFd_, -1));
}

namespace {
// Everything until the end (or an error), retrying EINTR.
std::string readAll(int fd) {
  std::string out;
  char buffer[16384];
  for (;;) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n > 0) {
      out.append(buffer, static_cast<std::size_t>(n));
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else {
      break;
    }
  }
  return out;
}
}  // namespace

std::string Pipe::readToEnd() { return readFd_ < 0 ? std::string() : readAll(readFd_); }

// ---- Standard streams -------------------------------------------------------------------------

struct StandardIO::OwnedFd {
  int fd = -1;
  explicit OwnedFd(int f) : fd(f) {}
  ~OwnedFd() {
    if (fd >= 0) ::close(fd);
  }
};

StandardIO StandardIO::descriptor(int fd) {
  StandardIO io(Kind::descriptor);
  // A duplicate of our own, above the standard streams and closed on exec, so the caller's
  // handle may go away before the launch and no other child inherits it by accident.
  int copy = fd >= 0 ? fcntl(fd, F_DUPFD_CLOEXEC, 3) : -1;
  if (copy < 0) return StandardIO(Kind::nullDevice);
  io.fd_ = std::make_shared<OwnedFd>(copy);
  return io;
}

StandardIO StandardIO::fileHandle(const FileHandle& handle) { return descriptor(handle.fileDescriptor()); }

StandardIO StandardIO::pipe(std::shared_ptr<Pipe> pipe) {
  if (!pipe) return StandardIO(Kind::nullDevice);
  StandardIO io(Kind::pipe);
  io.pipe_ = std::move(pipe);
  return io;
}

int StandardIO::fd() const { return fd_ ? fd_->fd : -1; }

// ---- Process ----------------------------------------------------------------------------------

struct Process::State {
  mutable std::mutex mutex;
  std::condition_variable ended;
  pid_t pid = 0;
  bool launched = false;
  bool exited = false;
  int status = 0;
  TerminationReason reason = TerminationReason::exit;
};

Process::Process() : state_(std::make_shared<State>()) {}
Process::~Process() = default;

std::shared_ptr<Process> Process::make() { return std::shared_ptr<Process>(new Process()); }

Process::Environment Process::currentEnvironment() {
  Environment env;
  for (char** e = environ; e && *e; ++e) {
    std::string_view entry(*e);
    auto eq = entry.find('=');
    if (eq == std::string_view::npos || eq == 0) continue;
    env.emplace(std::string(entry.substr(0, eq)), std::string(entry.substr(eq + 1)));
  }
  return env;
}

namespace {

// Adds what the child must do with one of its standard streams.
int addStream(posix_spawn_file_actions_t* actions, const StandardIO& io, int target) {
  switch (io.kind()) {
    case StandardIO::Kind::inherit:
      return 0;
    case StandardIO::Kind::nullDevice:
      return posix_spawn_file_actions_addopen(actions, target, "/dev/null", target == 0 ? O_RDONLY : O_WRONLY,
                                              0);
    case StandardIO::Kind::descriptor:
      return posix_spawn_file_actions_adddup2(actions, io.fd(), target);
    case StandardIO::Kind::pipe: {
      int fd = target == 0 ? io.pipeObject()->readDescriptor() : io.pipeObject()->writeDescriptor();
      if (fd < 0) return EBADF;
      return posix_spawn_file_actions_adddup2(actions, fd, target);
    }
  }
  return 0;
}

void reapLater(std::shared_ptr<Process> process, std::shared_ptr<Process::State> state) {
  pid_t pid = state->pid;
  // Wait without reaping first: while the child is a zombie its id cannot be reused, so a
  // signal sent under the lock before `exited` is set can only reach this child.
  siginfo_t info{};
  int rc;
  do {
    rc = waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT);
  } while (rc != 0 && errno == EINTR);
  {
    std::lock_guard lock(state->mutex);
    int status = 0;
    pid_t got;
    do {
      got = waitpid(pid, &status, 0);
    } while (got < 0 && errno == EINTR);
    if (got == pid && WIFSIGNALED(status)) {
      state->reason = Process::TerminationReason::uncaughtSignal;
      state->status = WTERMSIG(status);
    } else if (got == pid) {
      state->reason = Process::TerminationReason::exit;
      state->status = WEXITSTATUS(status);
    } else {
      // Someone else reaped our child (which nothing here should ever do); what it ended
      // with is lost.
      state->reason = Process::TerminationReason::exit;
      state->status = -1;
    }
    state->exited = true;
  }
  state->ended.notify_all();
  // The handle stays alive until the handler has run, as the platform's task object does.
  mainAsync([process = std::move(process)] {
    // Cleared before the call, so a handler that captures its own process makes no cycle.
    auto handler = std::exchange(process->terminationHandler, nullptr);
    if (handler) handler(*process);
  });
}

// Everything a child started by fork needs, prepared before the fork: between the fork and
// the exec the child may only make system calls.
struct ForkLaunch {
  const char* program = nullptr;
  char* const* argv = nullptr;
  char* const* envp = nullptr;
  const char* directory = nullptr;  // absent: ours
  // Per standard stream: -1 to keep ours, -2 for /dev/null, else the descriptor to put there.
  int streams[3] = {-1, -1, -1};
  bool newSession = false;
};

int streamSource(const StandardIO& io, int target) {
  switch (io.kind()) {
    case StandardIO::Kind::inherit:
      return -1;
    case StandardIO::Kind::nullDevice:
      return -2;
    case StandardIO::Kind::descriptor:
      return io.fd();
    case StandardIO::Kind::pipe:
      return target == 0 ? io.pipeObject()->readDescriptor() : io.pipeObject()->writeDescriptor();
  }
  return -1;
}

// Forks and execs a child that the kernel kills once this process is gone. The child's first
// act sets the death signal; the parent could have died before that, so it then checks that
// its parent is still the one that forked it.
int forkEndingWithParent(const ForkLaunch& launch, pid_t* child) {
  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) return errno;
  const pid_t parent = ::getpid();
  pid_t pid = ::_Fork();  // no fork handlers: the child only makes system calls before its exec
  if (pid < 0) {
    int err = errno;
    ::close(report[0]);
    ::close(report[1]);
    return err;
  }
  if (pid == 0) {
    auto fail = [&](int err) {
      while (::write(report[1], &err, sizeof err) < 0 && errno == EINTR) {
      }
      ::_exit(127);
    };
    if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) fail(errno);
    if (::getppid() != parent) ::_exit(127);
    struct sigaction defaults {};
    defaults.sa_handler = SIG_DFL;
    for (int signal = 1; signal < NSIG; ++signal) ::sigaction(signal, &defaults, nullptr);
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    if (launch.newSession && ::setsid() < 0) fail(errno);
    for (int target = 0; target < 3; ++target) {
      int source = launch.streams[target];
      if (source == -1) continue;
      if (source == -2) {
        source = ::open("/dev/null", target == 0 ? O_RDONLY : O_WRONLY);
        if (source < 0) fail(errno);
      }
      if (source != target && ::dup2(source, target) < 0) fail(errno);
    }
    // Nothing of ours beyond the three streams reaches the child; the report pipe closes
    // itself at the exec.
    if (report[1] > 3) ::syscall(SYS_close_range, 3u, static_cast<unsigned>(report[1] - 1), 0u);
    ::syscall(SYS_close_range, static_cast<unsigned>(report[1] + 1), ~0u, 0u);
    if (launch.directory && ::chdir(launch.directory) != 0) fail(errno);
    ::execve(launch.program, launch.argv, launch.envp);
    fail(errno);
  }
  ::close(report[1]);
  int err = 0;
  ssize_t got;
  do {
    got = ::read(report[0], &err, sizeof err);
  } while (got < 0 && errno == EINTR);
  ::close(report[0]);
  if (got == static_cast<ssize_t>(sizeof err)) {
    // It never ran: reaped here, as posix_spawn does for a program it could not start.
    while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
    return err;
  }
  *child = pid;
  return 0;
}

// The one thread that starts children ending with their parent. It never ends, so the death
// signal fires only when the whole process has gone, whichever thread asked for the start.
class LongLivedStarter {
 public:
  static LongLivedStarter& shared() {
    // Never destroyed: the thread waits on these until the process ends.
    static LongLivedStarter* starter = new LongLivedStarter();
    return *starter;
  }

  int start(const ForkLaunch& launch, pid_t* child) {
    Job job{&launch, child};
    std::unique_lock lock(mutex_);
    if (!running_) return EAGAIN;
    jobs_.push_back(&job);
    wake_.notify_all();
    finished_.wait(lock, [&] { return job.done; });
    return job.result;
  }

 private:
  struct Job {
    const ForkLaunch* launch;
    pid_t* child;
    bool done = false;
    int result = 0;
  };

  LongLivedStarter() {
    try {
      std::thread([this] { serve(); }).detach();
      running_ = true;
    } catch (...) {
    }
  }

  void serve() {
    std::unique_lock lock(mutex_);
    for (;;) {
      wake_.wait(lock, [&] { return !jobs_.empty(); });
      Job* job = jobs_.front();
      jobs_.pop_front();
      job->result = forkEndingWithParent(*job->launch, job->child);
      job->done = true;
      finished_.notify_all();
    }
  }

  std::mutex mutex_;
  std::condition_variable wake_, finished_;
  std::deque<Job*> jobs_;
  bool running_ = false;
};

}  // namespace

bool Process::run(Error* error) {
  auto fail = [&](int err) {
    if (error) *error = Error::posix(err);
    return false;
  };
  {
    std::lock_guard lock(state_->mutex);
    if (state_->launched) return fail(EALREADY);
  }
  if (executableURL.empty()) return fail(ENOENT);

  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attributes;
  posix_spawn_file_actions_init(&actions);
  posix_spawnattr_init(&attributes);
  struct Cleanup {
    posix_spawn_file_actions_t* a;
    posix_spawnattr_t* b;
    ~Cleanup() {
      posix_spawn_file_actions_destroy(a);
      posix_spawnattr_destroy(b);
    }
  } cleanup{&actions, &attributes};

  int rc = 0;
  if ((rc = addStream(&actions, standardInput, 0))) return fail(rc);
  if ((rc = addStream(&actions, standardOutput, 1))) return fail(rc);
  if ((rc = addStream(&actions, standardError, 2))) return fail(rc);
  // Nothing of ours beyond the three streams reaches the child: not the status server's
  // socket, not another child's pipe.
  if ((rc = posix_spawn_file_actions_addclosefrom_np(&actions, 3))) return fail(rc);
  if (currentDirectoryURL &&
      (rc = posix_spawn_file_actions_addchdir_np(&actions, currentDirectoryURL->c_str())))
    return fail(rc);

  // The child starts with every signal at its default and none blocked, whatever this
  // process ignores or blocks on its own threads.
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attributes, &none);
  posix_spawnattr_setsigdefault(&attributes, &all);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF |
                                            (startsNewSession ? POSIX_SPAWN_SETSID : 0));

  std::string program = executableURL.string();
  std::vector<char*> argv;
  argv.push_back(program.data());
  std::vector<std::string> args = arguments;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);

  std::vector<std::string> envStrings;
  for (const auto& [key, value] : environment ? *environment : currentEnvironment())
    envStrings.push_back(key + "=" + value);
  std::vector<char*> envp;
  for (auto& e : envStrings) envp.push_back(e.data());
  envp.push_back(nullptr);

  ForkLaunch launch;
  launch.program = program.c_str();
  launch.argv = argv.data();
  launch.envp = envp.data();
  launch.directory = currentDirectoryURL ? currentDirectoryURL->c_str() : nullptr;
  launch.streams[0] = streamSource(standardInput, 0);
  launch.streams[1] = streamSource(standardOutput, 1);
  launch.streams[2] = streamSource(standardError, 2);
  launch.newSession = startsNewSession;

  pid_t pid = 0;
  {
    std::lock_guard lock(state_->mutex);
    if (state_->launched) return fail(EALREADY);
    rc = endsWithParent ? LongLivedStarter::shared().start(launch, &pid)
                        : posix_spawn(&pid, program.c_str(), &actions, &attributes, argv.data(), envp.data());
    if (rc != 0) return fail(rc);
    state_->pid = pid;
    state_->launched = true;
  }
  // Our copies of the pipes' child ends go, so reading ends when the child is done.
  for (const StandardIO* io : {&standardOutput, &standardError})
    if (io->kind() == StandardIO::Kind::pipe) io->pipeObject()->closeWriting();

  try {
    std::thread(reapLater, shared_from_this(), state_).detach();
  } catch (...) {
    // Without a reaper nobody would ever learn of its end; better not to leave it running.
    ::kill(pid, SIGKILL);
    int status;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    std::lock_guard lock(state_->mutex);
    state_->exited = true;
    state_->reason = TerminationReason::uncaughtSignal;
    state_->status = SIGKILL;
    return fail(EAGAIN);
  }
  return true;
}

pid_t Process::processIdentifier() const {
  std::lock_guard lock(state_->mutex);
  return state_->pid;
}

bool Process::isRunning() const {
  std::lock_guard lock(state_->mutex);
  return state_->launched && !state_->exited;
}

bool Process::sendSignal(int signal) {
  std::lock_guard lock(state_->mutex);
  if (!state_->launched || state_->exited) return false;
  return ::kill(state_->pid, signal) == 0;
}

bool Process::terminate() { return sendSignal(SIGTERM); }
bool Process::interrupt() { return sendSignal(SIGINT); }

void Process::waitUntilExit() {
  std::unique_lock lock(state_->mutex);
  state_->ended.wait(lock, [&] { return !state_->launched || state_->exited; });
}

bool Process::waitUntilExit(double seconds) {
  std::unique_lock lock(state_->mutex);
  auto limit = std::chrono::duration<double>(seconds > 0 ? seconds : 0);
  return state_->ended.wait_for(lock, limit, [&] { return !state_->launched || state_->exited; });
}

int Process::terminationStatus() const {
  std::lock_guard lock(state_->mutex);
  return state_->status;
}

Process::TerminationReason Process::terminationReason() const {
  std::lock_guard lock(state_->mutex);
  return state_->reason;
}

// ---- Commands ---------------------------------------------------------------------------------

std::optional<CommandResult> runCommand(const std::filesystem::path& executable,
                                        const std::vector<std::string>& arguments, Error* error) {
  auto pipe = Pipe::make(error);
  if (!pipe) return std::nullopt;
  auto process = Process::make();
  process->executableURL = executable;
  process->arguments = arguments;
  process->standardOutput = StandardIO::pipe(pipe);
  if (!process->run(error)) return std::nullopt;
  CommandResult result;
  result.output = pipe->readToEnd();
  process->waitUntilExit();
  result.reason = process->terminationReason();
  result.status = process->terminationStatus();
  return result;
}

// ---- Finding processes by what they run -------------------------------------------------------

namespace {

// A whole small file of /proc, read with plain reads (its size is not known in advance).
std::optional<std::string> procFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::string out = readAll(fd);
  ::close(fd);
  return out;
}

// The real user id from the "Uid:" line of the status file (real, effective, saved, file system).
std::optional<uid_t> realUser(const std::string& folder) {
  auto status = procFile(folder + "/status");
  if (!status) return std::nullopt;
  auto at = status->find("\nUid:");
  if (at == std::string::npos) return std::nullopt;
  const char* text = status->c_str() + at + 5;
  char* end = nullptr;
  errno = 0;
  unsigned long value = std::strtoul(text, &end, 10);
  if (end == text || errno != 0) return std::nullopt;
  return static_cast<uid_t>(value);
}

// The arguments after the program name; absent for kernel threads and zombies, which have none.
std::optional<std::vector<std::string>> argumentsOf(const std::string& folder) {
  auto data = procFile(folder + "/cmdline");
  if (!data || data->empty()) return std::nullopt;
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start < data->size()) {
    std::size_t end = data->find('\0', start);
    if (end == std::string::npos) end = data->size();
    out.emplace_back(*data, start, end - start);
    start = end + 1;
  }
  if (!out.empty()) out.erase(out.begin());
  return out;
}

// The files a process may be running to count as one of `executables`.
struct Program {
  dev_t device = 0;
  ino_t inode = 0;
  bool known = false;
  std::string path;  // the canonical path, for a program replaced on disk since it started
};

std::vector<Program> programsOf(const std::vector<std::filesystem::path>& executables) {
  std::vector<Program> out;
  for (const auto& executable : executables) {
    if (executable.empty()) continue;
    Program program;
    struct stat info;
    if (::stat(executable.c_str(), &info) == 0 && S_ISREG(info.st_mode)) {
      program.device = info.st_dev;
      program.inode = info.st_ino;
      program.known = true;
    }
    std::error_code ec;
    auto canonical = std::filesystem::weakly_canonical(executable, ec);
    program.path = ec ? executable.string() : canonical.string();
    out.push_back(std::move(program));
  }
  return out;
}

bool runsOneOf(const std::string& folder, const std::vector<Program>& programs) {
  const std::string link = folder + "/exe";
  // stat follows the link to the file the process runs, even when that file has been deleted.
  struct stat info;
  bool statted = ::stat(link.c_str(), &info) == 0;
  char buffer[PATH_MAX];
  ssize_t n = ::readlink(link.c_str(), buffer, sizeof buffer - 1);
  if (!statted && n <= 0) return false;  // a zombie, a kernel thread, or not ours to look at
  std::string target = n > 0 ? std::string(buffer, static_cast<std::size_t>(n)) : std::string();
  // A program replaced on disk (an update) keeps running from the file that was there; the link
  // then names the old path with this suffix.
  const std::string deleted = " (deleted)";
  if (target.size() > deleted.size() && target.ends_with(deleted))
    target.resize(target.size() - deleted.size());
  for (const auto& program : programs) {
    if (statted && program.known && info.st_dev == program.device && info.st_ino == program.inode)
      return true;
    if (!target.empty() && target == program.path) return true;
  }
  return false;
}

bool matches(const std::string& folder, uid_t user, const std::vector<Program>& programs,
             const std::vector<std::string>& run) {
  if (realUser(folder) != std::optional<uid_t>(user)) return false;
  if (!runsOneOf(folder, programs)) return false;
  auto arguments = argumentsOf(folder);
  return arguments && holdsAdjacent(*arguments, run);
}

// Every process id in /proc but our own.
std::vector<pid_t> processIds() {
  std::vector<pid_t> out;
  const pid_t self = getpid();
  if (DIR* proc = opendir("/proc")) {
    while (dirent* entry = readdir(proc)) {
      const char* name = entry->d_name;
      if (*name < '1' || *name > '9' || std::strspn(name, "0123456789") != std::strlen(name)) continue;
      pid_t pid = static_cast<pid_t>(std::strtol(name, nullptr, 10));
      if (pid != self) out.push_back(pid);
    }
    closedir(proc);
  }
  return out;
}

std::string folderOf(pid_t pid) { return "/proc/" + std::to_string(pid); }

}  // namespace

bool holdsAdjacent(const std::vector<std::string>& arguments, const std::vector<std::string>& run) {
  if (run.empty()) return true;
  return std::search(arguments.begin(), arguments.end(), run.begin(), run.end()) != arguments.end();
}

std::vector<pid_t> processesRunning(const std::vector<std::filesystem::path>& executables,
                                    const std::vector<std::string>& arguments) {
  std::vector<pid_t> found;
  const auto programs = programsOf(executables);
  if (programs.empty()) return found;
  const uid_t user = getuid();
  for (pid_t pid : processIds())
    if (matches(folderOf(pid), user, programs, arguments)) found.push_back(pid);
  return found;
}

int signalProcessesRunning(const std::vector<std::filesystem::path>& executables,
                           const std::vector<std::string>& arguments, int signal) {
  int count = 0;
  const auto programs = programsOf(executables);
  if (programs.empty()) return count;
  const uid_t user = getuid();
  for (pid_t pid : processIds()) {
    // The pidfd pins the process: checked and signalled through it, the id cannot have moved on
    // to another program in between.
    int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
    if (pidfd < 0 && errno != ENOSYS) continue;  // gone already
    bool sent = false;
    if (matches(folderOf(pid), user, programs, arguments)) {
      if (pidfd >= 0)
        sent = ::syscall(SYS_pidfd_send_signal, pidfd, signal, nullptr, 0) == 0;
      else
        sent = ::kill(pid, signal) == 0;  // a kernel without pidfds: the narrow race remains
    }
    if (pidfd >= 0) ::close(pidfd);
    if (sent) ++count;
  }
  return count;
}

}  // namespace platform::foundation
