// Child processes over posix_spawn, each reaped by a thread that waits for its id only.
#include "platform/foundation/Process.h"

#include <dirent.h>
#include <fcntl.h>
#include <regex.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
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

std::string Pipe::readToEnd() {
  std::string out;
  if (readFd_ < 0) return out;
  char buffer[16384];
  for (;;) {
    ssize_t n = ::read(readFd_, buffer, sizeof buffer);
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
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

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

  pid_t pid = 0;
  {
    std::lock_guard lock(state_->mutex);
    if (state_->launched) return fail(EALREADY);
    rc = posix_spawn(&pid, program.c_str(), &actions, &attributes, argv.data(), envp.data());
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

// ---- Finding processes by command line --------------------------------------------------------

namespace {

std::optional<std::string> commandLine(const std::string& pidText) {
  auto data = [&]() -> std::optional<std::string> {
    int fd = ::open(("/proc/" + pidText + "/cmdline").c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    std::string out;
    char buffer[4096];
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
    ::close(fd);
    return out;
  }();
  if (!data || data->empty()) return std::nullopt;  // kernel threads and zombies have none
  while (!data->empty() && data->back() == '\0') data->pop_back();
  for (char& c : *data)
    if (c == '\0') c = ' ';
  return data;
}

}  // namespace

std::vector<pid_t> processesMatching(std::string_view pattern) {
  std::vector<pid_t> found;
  regex_t regex;
  if (regcomp(&regex, std::string(pattern).c_str(), REG_EXTENDED | REG_NOSUB) != 0) return found;
  const pid_t self = getpid();
  const uid_t uid = getuid();
  if (DIR* proc = opendir("/proc")) {
    while (dirent* entry = readdir(proc)) {
      const char* name = entry->d_name;
      if (*name < '1' || *name > '9' || std::strspn(name, "0123456789") != std::strlen(name)) continue;
      pid_t pid = static_cast<pid_t>(std::strtol(name, nullptr, 10));
      if (pid == self) continue;
      struct stat info;
      if (stat(("/proc/" + std::string(name)).c_str(), &info) != 0 || info.st_uid != uid) continue;
      auto line = commandLine(name);
      if (line && regexec(&regex, line->c_str(), 0, nullptr, 0) == 0) found.push_back(pid);
    }
    closedir(proc);
  }
  regfree(&regex);
  return found;
}

int signalProcessesMatching(std::string_view pattern, int signal) {
  int count = 0;
  for (pid_t pid : processesMatching(pattern))
    if (::kill(pid, signal) == 0) ++count;
  return count;
}

}  // namespace platform::foundation
