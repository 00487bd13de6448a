// Child processes: launch, streams, environment, termination, reaping by id and the command-
// line search, with real programs.
#include "platform/foundation/Process.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include "platform/foundation/Clock.h"
#include "platform/foundation/MainLoop.h"
#include "platform/foundation/UUID.h"
#include "support/TempHome.h"

namespace pf = platform::foundation;
using tessaly::testing::TempDir;

namespace {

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
  TempDir dir;
  auto pipe = pf::Pipe::make();
  auto p = shell("printf '%s|%s|%s|%s' \"$FOO\" \"$PWD\" \"$0\" \"$1\"");
  p->arguments.push_back("zero");
  p->arguments.push_back("two words");
  p->environment = pf::Process::Environment{{"FOO", "bar baz"}};
  p->currentDirectoryURL = dir.path();
  p->standardOutput = pf::StandardIO::pipe(pipe);
  ASSERT_TRUE(p->run());
  EXPECT_EQ(pipe->readToEnd(),
            "bar baz|" + std::filesystem::canonical(dir.path()).string() + "|zero|two words");
  p->waitUntilExit();
  EXPECT_EQ(p->terminationStatus(), 0);
}

TEST(Process, OutputToAFileHandleAppendsBothStreams) {
  TempDir dir;
  auto path = dir.path() / "log";
  FILE* f = fopen(path.c_str(), "w");
  fputs("before\n", f);
  fclose(f);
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
  fclose(fopen(plain.c_str(), "w"));
  for (const Case& c : {Case{dir.path() / "missing", std::nullopt, ENOENT}, Case{plain, std::nullopt, EACCES},
                        Case{"/bin/true", dir.path() / "nowhere", ENOENT}}) {
    auto p = pf::Process::make();
    p->executableURL = c.program;
    p->currentDirectoryURL = c.directory;
    pf::Error error;
    EXPECT_FALSE(p->run(&error)) << c.program;
    EXPECT_EQ(error.domain, pf::NSPOSIXErrorDomain);
    EXPECT_EQ(error.code, c.errnum) << c.program;
    EXPECT_FALSE(error.description.empty());
    EXPECT_FALSE(p->isRunning());
    EXPECT_EQ(p->processIdentifier(), 0);
  }
}

TEST(Process, TerminateReportsTheSignalAndRunsTheHandlerOnTheMainQueue) {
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
    pid = p->processIdentifier();
  }
  EXPECT_TRUE(pf::MainLoop::runUntil([&] { return handled; }, 10));
  // Reaped: no zombie is left under that id.
  EXPECT_EQ(waitpid(pid, nullptr, WNOHANG), -1);
  EXPECT_EQ(errno, ECHILD);
}

TEST(Process, OtherChildrenAreLeftToTheirOwners) {
  // A child started behind the layer's back is never reaped by it.
  pid_t other = fork();
  if (other == 0) _exit(5);
  auto p = shell("exit 0");
  ASSERT_TRUE(p->run());
  p->waitUntilExit();
  int status = 0;
  ASSERT_EQ(waitpid(other, &status, 0), other);
  EXPECT_EQ(WEXITSTATUS(status), 5);
}

TEST(Process, IgnoredSignalsOfTheParentAreNotInherited) {
  auto previous = signal(SIGTERM, SIG_IGN);
  auto p = shell("exec sleep 30");
  ASSERT_TRUE(p->run());
  signal(SIGTERM, previous);
  p->terminate();
  EXPECT_TRUE(p->waitUntilExit(10));
  EXPECT_EQ(p->terminationStatus(), SIGTERM);
}

TEST(Process, FindsAndSignalsProcessesByCommandLine) {
  // A marker no other process can carry, so only this test's children match.
  std::string marker = "marker-" + pf::makeUUIDString();
  // The shell itself carries the marker (as its $0); its own children live 0.1 s at most.
  auto a = shell("while :; do sleep 0.1; done");
  a->arguments.push_back(marker);
  a->standardOutput = pf::StandardIO::nullDevice();
  ASSERT_TRUE(a->run());
  const std::string pattern = "sh -c while.*done " + marker;
  EXPECT_TRUE(pf::MainLoop::runUntil([&] { return pf::processesMatching(pattern).size() == 1; }, 5));
  EXPECT_EQ(pf::processesMatching(pattern).front(), a->processIdentifier());
  EXPECT_TRUE(pf::processesMatching("no-such-" + marker).empty());
  EXPECT_TRUE(pf::processesMatching("([unclosed").empty());
  EXPECT_EQ(pf::signalProcessesMatching(pattern, SIGKILL), 1);
  a->waitUntilExit();
  EXPECT_EQ(a->terminationStatus(), SIGKILL);
  EXPECT_TRUE(pf::processesMatching(pattern).empty());
}
