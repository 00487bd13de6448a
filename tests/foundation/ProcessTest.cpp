// Child processes: launch, streams, environment, termination, reaping by id, and finding the
// processes of this user by the program they run, with real programs.
#include "platform/foundation/Process.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <set>
#include <sstream>
#include <thread>

#include "platform/foundation/Clock.h"
#include "platform/foundation/MainLoop.h"
#include "platform/foundation/UUID.h"
#include "support/TempHome.h"

namespace pf = platform::foundation;
namespace fs = std::filesystem;
using tessaly::testing::TempDir;

namespace {

// Returns the process before it is started, so a test can still set streams, environment or
// handler ahead of run().
std::shared_ptr<pf::Process> shell(const std::string& script) {
  auto p = pf::Process::make();
  p->executableURL = "/bin/sh";
  p->arguments = {"-c", script};
  return p;
}

}  // namespace

TEST(Process, CapturesOutputAndExitStatus) {
  auto result = pf::runCommand("/bin/sh", {"-c", "printf 'a b'; exit 3"});
  ASSERT_TRUE(result);
  EXPECT_EQ(result->output, "a b");
  EXPECT_EQ(result->reason, pf::Process::TerminationReason::exit);
  EXPECT_EQ(result->status, 3);
}

TEST(Process, EnvironmentDirectoryAndArgumentsReachTheChild) {
  // Asking the child to end with its parent must change nothing about what it receives, so both
  // settings run the same checks.
  for (bool endsWithParent : {false, true}) {
    SCOPED_TRACE(endsWithParent ? "ending with its parent" : "plain");
    TempDir dir;
    auto pipe = pf::Pipe::make();
    auto p = shell("printf '%s|%s|%s|%s' \"$FOO\" \"$PWD\" \"$0\" \"$1\"");
    // After the script, sh -c takes the next argument as $0 and the one after it as $1. "two
    // words" must arrive as a single argument.
    p->arguments.push_back("zero");
    p->arguments.push_back("two words");
    p->environment = pf::Process::Environment{{"FOO", "bar baz"}};
    p->currentDirectoryURL = dir.path();
    p->standardOutput = pf::StandardIO::pipe(pipe);
    p->endsWithParent = endsWithParent;
    ASSERT_TRUE(p->run());
    // Reading comes before waiting, because a child that fills the pipe cannot exit until someone
    // reads. The path is made canonical since the shell works out $PWD from the real directory,
    // and the temporary path may contain links.
    EXPECT_EQ(pipe->readToEnd(),
              "bar baz|" + std::filesystem::canonical(dir.path()).string() + "|zero|two words");
    p->waitUntilExit();
    EXPECT_EQ(p->terminationStatus(), 0);
  }
}

TEST(Process, OutputToAFileHandleAppendsBothStreams) {
  TempDir dir;
  auto path = dir.path() / "log";
  FILE* f = fopen(path.c_str(), "w");
  fputs("before\n", f);
  fclose(f);
  // Without O_APPEND the first write would start at offset 0 and overwrite "before".
  int fd = open(path.c_str(), O_WRONLY | O_APPEND);
  auto p = shell("echo out; echo err >&2");
  p->standardOutput = pf::StandardIO::descriptor(fd);
  p->standardError = pf::StandardIO::descriptor(fd);
  close(fd);  // the process keeps a copy of its own
  ASSERT_TRUE(p->run());
  p->waitUntilExit();
  auto text = pf::runCommand("/bin/cat", {path.string()});
  ASSERT_TRUE(text);
  EXPECT_EQ(text->output, "before\nout\nerr\n");
}

TEST(Process, LaunchFailuresAreErrors) {
  struct Case {
    std::filesystem::path program;
    std::optional<std::filesystem::path> directory;
    int errnum;
  };
  TempDir dir;
  auto plain = dir.path() / "plain";
  // An empty file created without execute permission, which makes exec fail with EACCES.
  fclose(fopen(plain.c_str(), "w"));
  for (bool endsWithParent : {false, true})
    for (const Case& c :
         {Case{dir.path() / "missing", std::nullopt, ENOENT}, Case{plain, std::nullopt, EACCES},
          Case{"/bin/true", dir.path() / "nowhere", ENOENT}}) {
      auto p = pf::Process::make();
      p->executableURL = c.program;
      p->currentDirectoryURL = c.directory;
      p->endsWithParent = endsWithParent;
      pf::Error error;
      // A missing program or folder must be reported by run() itself, and not later as a child
      // that exits with an error status.
      EXPECT_FALSE(p->run(&error)) << c.program;
      EXPECT_EQ(error.domain, pf::NSPOSIXErrorDomain);
      EXPECT_EQ(error.code, c.errnum) << c.program;
      EXPECT_FALSE(error.description.empty());
      EXPECT_FALSE(p->isRunning());
      // A failed launch leaves no process id behind that a later signal could be sent to.
      EXPECT_EQ(p->processIdentifier(), 0);
    }
}

TEST(Process, TerminateReportsTheSignalAndRunsTheHandlerOnTheMainQueue) {
  // With exec, sleep takes the place of the shell, so the signal reaches it directly and no sleep
  // is left behind.
  auto p = shell("exec sleep 30");
  bool handled = false;
  bool onMain = false;
  p->terminationHandler = [&](pf::Process& ended) {
    handled = true;
    onMain = pf::isMainThread();
    EXPECT_EQ(&ended, p.get());
  };
  ASSERT_TRUE(p->run());
  EXPECT_TRUE(p->isRunning());
  EXPECT_GT(p->processIdentifier(), 0);
  EXPECT_TRUE(p->terminate());
  p->waitUntilExit();
  EXPECT_FALSE(p->isRunning());
  EXPECT_EQ(p->terminationReason(), pf::Process::TerminationReason::uncaughtSignal);
  EXPECT_EQ(p->terminationStatus(), SIGTERM);
  EXPECT_FALSE(p->terminate()) << "no signal once it has been reaped";
  // waitUntilExit returns without promising that the handler has run. The handler arrives through
  // the main loop, which has to turn before handled can be expected.
  EXPECT_TRUE(pf::MainLoop::runUntil([&] { return handled; }, 10));
  EXPECT_TRUE(onMain);
}

TEST(Process, AHandleDroppedWhileRunningStillReapsAndReports) {
  bool handled = false;
  pid_t pid = 0;
  {
    auto p = shell("exit 7");
    p->terminationHandler = [&](pf::Process& ended) {
      handled = true;
      EXPECT_EQ(ended.terminationStatus(), 7);
    };
    ASSERT_TRUE(p->run());
    // Noted while the handle still exists; the inner scope then drops the test's only reference to
    // a running process.
    pid = p->processIdentifier();
  }
  EXPECT_TRUE(pf::MainLoop::runUntil([&] { return handled; }, 10));
  // Reaped: no zombie is left under that id.
  EXPECT_EQ(waitpid(pid, nullptr, WNOHANG), -1);
  // ECHILD means there is no such child any more. A zombie would have made waitpid return its id,
  // and a running child 0.
  EXPECT_EQ(errno, ECHILD);
}

TEST(Process, OtherChildrenAreLeftToTheirOwners) {
  // A child started behind the layer's back is never reaped by it.
  pid_t other = fork();
  // _exit leaves the forked copy without running the test program's exit handlers or flushing its
  // buffers a second time.
  if (other == 0) _exit(5);
  auto p = shell("exit 0");
  ASSERT_TRUE(p->run());
  p->waitUntilExit();
  int status = 0;
  // Had the layer waited for any child instead of its own, it would have taken this status and the
  // call would fail.
  ASSERT_EQ(waitpid(other, &status, 0), other);
  EXPECT_EQ(WEXITSTATUS(status), 5);
}

TEST(Process, IgnoredSignalsOfTheParentAreNotInherited) {
  for (bool endsWithParent : {false, true}) {
    // An ignored signal stays ignored across exec. If the launch did not restore the default,
    // sleep would miss SIGTERM and outlast the ten seconds allowed below.
    auto previous = signal(SIGTERM, SIG_IGN);
    auto p = shell("exec sleep 30");
    p->endsWithParent = endsWithParent;
    ASSERT_TRUE(p->run());
    signal(SIGTERM, previous);
    p->terminate();
    EXPECT_TRUE(p->waitUntilExit(10));
    EXPECT_EQ(p->terminationStatus(), SIGTERM);
  }
}

TEST(Process, AChildEndingWithItsParentHoldsNoneOfItsDescriptorsAndOutlivesTheStartingThread) {
  // The kernel sends the death signal when the thread that forked the child ends; a child
  // started from a short-lived thread must still live until the whole process ends.
  int inherited[2];
  ASSERT_EQ(::pipe(inherited), 0);  // not closed on exec: only the launcher can keep it out
  auto pipe = pf::Pipe::make();
  auto p = shell("ls /proc/self/fd; exec sleep 30");
  p->standardOutput = pf::StandardIO::pipe(pipe);
  p->endsWithParent = true;
  bool started = false;
  // join guarantees that the starting thread has ended, which is the moment a death signal tied to
  // it would be sent.
  std::thread([&] { started = p->run(); }).join();
  ::close(inherited[0]);
  ::close(inherited[1]);
  ASSERT_TRUE(started);
  // One second gives such a signal time to arrive; a timeout, and so false, is the good result.
  EXPECT_FALSE(p->waitUntilExit(1.0)) << "the child ended with the thread that started it";
  EXPECT_TRUE(p->isRunning());
  p->terminate();
  // sleep holds the write end of the pipe too, so reading to the end only finishes once the child
  // has been told to stop.
  std::string listing = pipe->readToEnd();
  EXPECT_TRUE(p->waitUntilExit(10));
  // 0, 1, 2 and the folder ls reads.
  std::set<std::string> fds;
  std::istringstream lines(listing);
  for (std::string line; std::getline(lines, line);) fds.insert(line);
  EXPECT_EQ(fds, (std::set<std::string>{"0", "1", "2", "3"})) << listing;
}

TEST(Process, FindsAndSignalsProcessesByProgramAndArguments) {
  TempDir dir;
  // A program of the test's own: a copy of the shell, a file no other process runs.
  const fs::path program = dir.path() / "server";
  fs::copy_file("/bin/sh", program);
  fs::permissions(program, fs::perms::owner_all);
  fs::create_symlink(program, dir.path() / "link");
  const std::string marker = "marker-" + pf::makeUUIDString();
  // The loop keeps the given program itself running; with exec sleep the process would be running
  // another file. The tail becomes $0 and $1, which the script ignores, but it still shows in the
  // argument list.
  auto start = [&](const fs::path& executable, std::vector<std::string> tail) {
    auto p = pf::Process::make();
    p->executableURL = executable;
    p->arguments = {"-c", "while :; do sleep 0.1; done"};
    p->arguments.insert(p->arguments.end(), tail.begin(), tail.end());
    EXPECT_TRUE(p->run());
    return p;
  };
  auto ours = start(program, {"--mark", marker});
  // The same command line run by another program, and our program without the whole pair.
  auto otherProgram = start("/bin/sh", {"--mark", marker});
  // One holds the pair as a single argument with a space, the next has "x" between its halves.
  // Both run the right program and still must not match.
  auto joined = start(program, {"--mark " + marker});
  auto split = start(program, {"--mark", "x", marker});
  const std::vector<fs::path> programs{program};
  const std::vector<std::string> pair{"--mark", marker};
  // exec replaces the launched copy of the shell before /proc shows the arguments.
  ASSERT_TRUE(pf::MainLoop::runUntil([&] { return pf::processesRunning(programs, pair).size() == 1; }, 10));
  EXPECT_EQ(pf::processesRunning(programs, pair), std::vector<pid_t>{ours->processIdentifier()});
  EXPECT_EQ(pf::processesRunning({dir.path() / "link"}, pair), std::vector<pid_t>{ours->processIdentifier()})
      << "a link to the program names the same file";
  EXPECT_TRUE(pf::processesRunning(programs, {"--mark", "no-such-" + marker}).empty());
  EXPECT_TRUE(pf::processesRunning({dir.path() / "missing"}, pair).empty());
  // An empty program list matches nothing; it does not mean every program.
  EXPECT_TRUE(pf::processesRunning({}, pair).empty());

  // The result counts the processes signalled: only ours, though four are running.
  EXPECT_EQ(pf::signalProcessesRunning(programs, pair, SIGKILL), 1);
  EXPECT_TRUE(ours->waitUntilExit(10));
  EXPECT_EQ(ours->terminationStatus(), SIGKILL);
  EXPECT_TRUE(pf::processesRunning(programs, pair).empty());
  // The near matches must survive the signal. They loop forever, so the test then ends them
  // itself.
  for (auto& p : {otherProgram, joined, split}) {
    EXPECT_TRUE(p->isRunning());
    p->sendSignal(SIGKILL);
    p->waitUntilExit();
  }
}

TEST(Process, AdjacentWholeArguments) {
  using Arguments = std::vector<std::string>;
  // Both arguments must match in full, side by side and in order: 47311 and 14731 contain 4731 but
  // are other values.
  struct Case {
    Arguments arguments;
    bool held;
  } cases[] = {
      {{"-m", "a.gguf", "--port", "4731", "-c", "1"}, true},
      {{"--port", "4731"}, true},
      {{"--port", "47311"}, false},
      {{"--port", "14731"}, false},
      {{"--port=4731"}, false},
      {{"--port 4731"}, false},
      {{"--port", "x", "4731"}, false},
      {{"4731", "--port"}, false},
      {{"--PORT", "4731"}, false},
      {{"--port"}, false},
      {{}, false},
  };
  for (const auto& c : cases) {
    std::string shown;
    for (const auto& a : c.arguments) shown += "[" + a + "]";
    EXPECT_EQ(pf::holdsAdjacent(c.arguments, {"--port", "4731"}), c.held) << shown;
  }
  // An empty sequence is held by any list, as with std::search, even by an empty one.
  EXPECT_TRUE(pf::holdsAdjacent({}, {}));
}
