/*
 * Checks that a system log message goes out as one escaped line, to the installed sink or, without
 * one, to standard error.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <vector>

#include "platform/foundation/Log.h"

namespace pf = platform::foundation;

TEST(Log, SinkSeesEscapedLinesAndFormatsStayData) {
  std::vector<std::string> lines;
  pf::setSystemLogSink([&](const std::string& line) { lines.push_back(line); });
  pf::systemLog("Field text: %s%n\nnext\x1B[2J");
  // The sink holds a reference to lines, so it must be removed before this scope ends.
  pf::setSystemLogSink(nullptr);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0], "Field text: %s%n\\nnext\\x1B[2J");
}

TEST(Log, WritesOneLineToStandardErrorWithoutASink) {
  // Point standard error at a file for the duration of the call.
  char path[] = "/tmp/tessaly-log-XXXXXX";
  int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  int saved = dup(STDERR_FILENO);
  dup2(fd, STDERR_FILENO);
  pf::systemLog("hello\tworld");
  dup2(saved, STDERR_FILENO);
  close(saved);
  char buffer[64] = {};
  // pread starts at offset 0 whatever position the write left behind.
  ssize_t n = pread(fd, buffer, sizeof buffer - 1, 0);
  close(fd);
  unlink(path);
  EXPECT_EQ(std::string(buffer, n > 0 ? n : 0), "hello\\tworld\n");
}
