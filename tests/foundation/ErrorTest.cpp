/*
 * Checks that the posix, cocoa and url factories each pair a code with their own domain, and that
 * an underlying error is there only when a cause is passed in.
 */
#include <gtest/gtest.h>

#include <cerrno>

#include "platform/foundation/Error.h"

namespace pf = platform::foundation;

TEST(Error, FactoriesSetDomainCodeAndDescription) {
  auto posix = pf::Error::posix(ENOENT);
  EXPECT_EQ(posix.domain, pf::NSPOSIXErrorDomain);
  EXPECT_EQ(posix.code, ENOENT);
  EXPECT_EQ(posix.localizedDescription(), "No such file or directory");
  EXPECT_EQ(pf::Error::posix(ENOSPC, "Disk full").description, "Disk full");
  // An errno unknown to the system still gets some text.
  EXPECT_FALSE(pf::Error::posix(99999).description.empty());

  auto cause = std::make_shared<pf::Error>(pf::Error::posix(ENOSPC));
  auto cocoa = pf::Error::cocoa(pf::NSFileWriteOutOfSpaceError, "out of space", cause);
  EXPECT_EQ(cocoa.domain, pf::NSCocoaErrorDomain);
  EXPECT_EQ(cocoa.code, 640);
  ASSERT_TRUE(cocoa.underlying);
  // ENOSPC stays readable beneath the Cocoa code 640.
  EXPECT_EQ(cocoa.underlying->code, ENOSPC);

  auto url = pf::Error::url(pf::NSURLErrorTimedOut, "The request timed out.");
  EXPECT_EQ(url.domain, pf::NSURLErrorDomain);
  EXPECT_EQ(url.code, -1001);
  EXPECT_FALSE(url.underlying);
}
