// The helpers tests start beside them (stand-in servers, buses, window managers): when a test
// program dies mid-test, its helpers die with it and none holds its output pipe, so the run
// goes on instead of waiting out ctest's time-out.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fcntl.h>
#include <poll.h>

#include <chrono>
#include <string>

#include "fixtures/Helpers.h"

namespace tessaly::testing {
namespace {

TEST(HelperProcesses, AHelperOfATestProgramThatDiesLeavesNothingHoldingItsOutput) {
  int output[2], report[2];
  ASSERT_EQ(::pipe(output), 0);  // what ctest reads: inherited by whatever the test starts
  ASSERT_EQ(::pipe2(report, O_CLOEXEC), 0);
  pid_t program = ::fork();
  if (program == 0) {
    // The test program: its output is the pipe; it starts a long helper and then aborts.
    ::dup2(output[1], 1);
    ::close(output[0]);
    ::close(report[0]);
    pid_t helper = startHelper({"sleep", "600"});
    (void)!::write(report[1], &helper, sizeof helper);
    ::close(report[1]);
    ::kill(::getpid(), SIGKILL);
    ::_exit(1);
  }
  ::close(output[1]);
  ::close(report[1]);
  pid_t helper = -1;
  ASSERT_EQ(::read(report[0], &helper, sizeof helper), static_cast<ssize_t>(sizeof helper));
  ::close(report[0]);
  ASSERT_GT(helper, 0);
  int status = 0;
  ASSERT_EQ(::waitpid(program, &status, 0), program);

  // Every writer of the pipe is gone: it reads as ended.
  pollfd p{output[0], POLLIN, 0};
  bool ended = false;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!ended && std::chrono::steady_clock::now() < deadline) {
    if (::poll(&p, 1, 100) <= 0) continue;
    char c;
    ended = ::read(output[0], &c, 1) == 0;
  }
  ::close(output[0]);
  if (!ended) ::kill(helper, SIGKILL);
  EXPECT_TRUE(ended) << "the helper outlived the test program and holds its output";
}

}  // namespace
}  // namespace tessaly::testing
