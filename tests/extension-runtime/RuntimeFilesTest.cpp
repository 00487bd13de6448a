// The "qiv-ext" scheme: which file a URL maps to, the answer's head, and every way out of a
// root refused.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <future>

#include "RuntimeFixture.h"
#include "extension-runtime/RuntimeFiles.h"

namespace tessaly::testing {
namespace {

namespace fs = std::filesystem;
namespace pw = platform::webkit;

// Builds two served roots and a separate folder outside both, then joins them with symbolic links,
// so a refusal can be told from a file that is simply missing.
class RuntimeFilesTest : public ::testing::Test {
 protected:
  RuntimeFilesTest() {
    writeFile(bundle.runtimeFolder() / "runtime.html", "<p>runtime</p>");
    writeFile(bundle.runtimeFolder() / "sub/page.js", "1;");
    // The upper-case ending checks that the content type is chosen without regard to case.
    writeFile(bundle.extension() / "icons/LOGO.PNG", "png");
    writeFile(bundle.extension() / "data.xyz", "x");
    writeFile(bundle.extension() / "a b.json", "{}");
    writeFile(secret.path() / "secret.txt", "secret");
    // Three links that leave their root: a folder and a file leading to the outside folder, and
    // one from the runtime root into the extension root.
    fs::create_directory_symlink(secret.path(), bundle.extension() / "escape");
    fs::create_symlink(bundle.extension() / "manifest.json", bundle.runtimeFolder() / "inner-link.json");
    fs::create_symlink(secret.path() / "secret.txt", bundle.extension() / "leak.txt");
    auto config = std::make_shared<pw::WKWebViewConfiguration>();
    // The handler is looked up from the main bundle, so the fake bundle must already be in place;
    // as a member it is built before this body runs.
    config->setURLSchemeHandler(ExtensionRuntime::files(), "qiv-ext");
    view = std::make_shared<pw::RecordingWebView>(platform::foundation::CGRect{}, config);
  }
  TempDir secret;
  FakeBundle bundle;
  std::shared_ptr<pw::RecordingWebView> view;
};

TEST_F(RuntimeFilesTest, ServesEachRootAndRefusesEveryEscape) {
  // A null body means that the content is not compared. For refusals both type and body are null,
  // because the loop checks that they carry neither.
  struct Case {
    const char* path;
    int status;
    const char* type;
    const char* body;
  };
  // Escapes are decoded once: "%252e" becomes the literal name "%2e", not a dot.
  // "__runtime/../manifest.json" would name the extension's existing manifest if the dots were
  // folded first, so its 404 shows that a path cannot switch roots this way.
  const Case cases[] = {
      {"__runtime/runtime.html", 200, "text/html", "<p>runtime</p>"},
      {"__runtime/sub/page.js", 200, "text/javascript", "1;"},
      {"manifest.json", 200, "application/json", nullptr},
      {"//manifest.json", 200, "application/json", nullptr},
      {"manifest.json?x=1#top", 200, "application/json", nullptr},
      {"a%20b.json", 200, "application/json", "{}"},
      {"icons/LOGO.PNG", 200, "image/png", "png"},
      {"data.xyz", 200, "application/octet-stream", "x"},
      {"__runtime/inner-link.json", 404, nullptr, nullptr},  // a link to the other root leaves this one
      {"", 404, nullptr, nullptr},
      {"__runtime/", 404, nullptr, nullptr},
      {"icons", 404, nullptr, nullptr},
      {"icons/", 404, nullptr, nullptr},
      {"missing.js", 404, nullptr, nullptr},
      {"../Info.plist", 404, nullptr, nullptr},
      {"icons/../../Info.plist", 404, nullptr, nullptr},
      {"%2e%2e/Info.plist", 404, nullptr, nullptr},
      {"%252e%252e/%252e%252e/Info.plist", 404, nullptr, nullptr},
      {"..%2F..%2FInfo.plist", 404, nullptr, nullptr},
      {"__runtime/../manifest.json", 404, nullptr, nullptr},
      {"__runtime/%2e%2e/manifest.json", 404, nullptr, nullptr},
      {"escape/secret.txt", 404, nullptr, nullptr},
      {"leak.txt", 404, nullptr, nullptr},
      {"manifest.json%00.png", 404, nullptr, nullptr},
      {"bad%zzescape", 404, nullptr, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    std::string url = std::string("qiv-ext://extension/") + c.path;
    auto answer = view->requestScheme(url);
    ASSERT_TRUE(answer.finished);
    ASSERT_TRUE(answer.response);
    EXPECT_EQ(answer.response->statusCode, c.status);
    EXPECT_EQ(answer.response->httpVersion, "HTTP/1.1");
    EXPECT_EQ(answer.response->url, url);
    // A refusal has a status and nothing else: no headers, and no data that could tell a forbidden
    // path from a missing one.
    if (c.status != 200) {
      EXPECT_TRUE(answer.response->headerFields.empty());
      EXPECT_TRUE(answer.data.empty());
      continue;
    }
    ASSERT_EQ(answer.response->headerFields.size(), 3u);
    EXPECT_EQ(answer.response->value("Content-Type"), c.type);
    // The length counts the bytes delivered, for example 14 for "<p>runtime</p>".
    EXPECT_EQ(answer.response->value("Content-Length"), std::to_string(answer.data.size()));
    EXPECT_EQ(answer.response->value("Cache-Control"), "no-store");
    if (c.body) EXPECT_EQ(answer.data, c.body);
  }
}

TEST_F(RuntimeFilesTest, FifosAreRefusedWithoutWaitingForAWriter) {
  // Opening a FIFO for reading waits for a writer, and the handler runs on the main thread.
  const fs::path fifos[] = {bundle.extension() / "pipe.js", bundle.runtimeFolder() / "pipe.html"};
  for (const auto& fifo : fifos) ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0) << fifo;
  // This link stays inside its own root, so its refusal must come from the kind of file it leads
  // to and not from leaving the root.
  fs::create_symlink(fifos[0], bundle.extension() / "to-pipe.js");
  for (const char* path : {"pipe.js", "__runtime/pipe.html", "to-pipe.js"}) {
    SCOPED_TRACE(path);
    std::string url = std::string("qiv-ext://extension/") + path;
    // The request runs on another thread so that a blocked open can be noticed after 60 seconds
    // instead of hanging the test program.
    auto answer = std::async(std::launch::async, [&] { return view->requestScheme(url); });
    if (answer.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
      // A writer lets the stuck request go, so the case ends.
      for (const auto& fifo : fifos)
        if (int fd = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK); fd >= 0) ::close(fd);
      // The request uses the url and the view by reference, so it has to finish before the test
      // returns. The non-blocking write open above succeeds only on a FIFO that has a reader
      // waiting.
      answer.wait();
      FAIL() << "the request waited for a writer";
    }
    auto result = answer.get();
    ASSERT_TRUE(result.finished);
    ASSERT_TRUE(result.response);
    EXPECT_EQ(result.response->statusCode, 404);
    EXPECT_TRUE(result.data.empty());
  }
}

TEST_F(RuntimeFilesTest, TheHostPlaysNoPart) {
  // The same path under the host "extension" is served as well; only the path selects the file.
  auto answer = view->requestScheme("qiv-ext://elsewhere/manifest.json");
  ASSERT_TRUE(answer.response);
  EXPECT_EQ(answer.response->statusCode, 200);
}

TEST(RuntimeFilesRoots, FirstExtensionOnlyAndBothFoldersNeeded) {
  FakeBundle bundle;
  ASSERT_TRUE(ExtensionRuntime::extensionRoot());
  EXPECT_EQ(*ExtensionRuntime::extensionRoot(), bundle.extension());
  ASSERT_TRUE(ExtensionRuntime::files());
  EXPECT_EQ(ExtensionRuntime::files()->extensionRoot, bundle.extension());
  EXPECT_EQ(ExtensionRuntime::files()->runtimeRoot, bundle.runtimeFolder());

  // An extension listed first without a manifest hides the one after it.
  fs::create_directories(bundle.plugIns() / "Aaa.appex/Contents/Resources");
  // The search stops at the first extension folder, "Aaa.appex" sorting before
  // "TessalyExtension.appex", and does not go on when that one has no manifest. Without an
  // extension root there is no file handler either.
  EXPECT_FALSE(ExtensionRuntime::extensionRoot());
  EXPECT_FALSE(ExtensionRuntime::files());
  // Removed again so that the next step tests the missing runtime folder alone.
  fs::remove_all(bundle.plugIns() / "Aaa.appex");

  fs::remove_all(bundle.runtimeFolder());
  EXPECT_TRUE(ExtensionRuntime::extensionRoot());
  EXPECT_FALSE(ExtensionRuntime::files());
}

TEST(RuntimeFilesPaths, RawPathOfURLs) {
  // The query and fragment are cut off, a URL without a path yields "/", and escapes stay as
  // written, so "%2F" is not yet a separator at this stage.
  EXPECT_EQ(rawURLPath("qiv-ext://extension/a/b?c#d"), "/a/b");
  EXPECT_EQ(rawURLPath("qiv-ext://extension"), "/");
  EXPECT_EQ(rawURLPath("qiv-ext://extension?q"), "/");
  EXPECT_EQ(rawURLPath("qiv-ext:/a%2Fb"), "/a%2Fb");
  EXPECT_EQ(percentDecoded("a%2fb%20c"), "a/b c");
  // A cut-off escape or a digit that is not hexadecimal makes the whole decoding fail rather than
  // return a partly decoded text.
  EXPECT_FALSE(percentDecoded("a%2"));
  EXPECT_FALSE(percentDecoded("a%g0"));
}

}  // namespace
}  // namespace tessaly::testing
