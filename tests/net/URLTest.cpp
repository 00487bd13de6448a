/*
 * Checks the URL helpers against literal strings: a parsed URL gives back its text unchanged while
 * its parts are read separately, and text lacking a scheme or a host yields no URL. The loopback
 * test takes a bare host, so it can be asked without parsing first. Encoding and joining turn
 * plain strings into plain strings.
 */
#include "platform/net/URL.h"

#include <gtest/gtest.h>

namespace {
using namespace platform::net;

TEST(URL, ParsesPartsAndKeepsTheText) {
  auto url = URL::parse("https://Huggingface.co:8443/owner/name/resolve/abc/file%20x.gguf?download=1");
  ASSERT_TRUE(url);
  EXPECT_EQ(url->absoluteString(),
            "https://Huggingface.co:8443/owner/name/resolve/abc/file%20x.gguf?download=1");
  EXPECT_EQ(url->scheme(), "https");
  EXPECT_EQ(url->port(), 8443);
  EXPECT_EQ(url->path(), "/owner/name/resolve/abc/file%20x.gguf");
  EXPECT_EQ(url->query(), "download=1");
  // The brackets belong to the URL's syntax, so host() leaves them out.
  auto v6 = URL::parse("http://[::1]:9/x");
  ASSERT_TRUE(v6);
  EXPECT_EQ(v6->host(), "::1");
  EXPECT_TRUE(v6->isLoopback());
}

TEST(URL, RejectsTextsThatAreNoAbsoluteURL) {
  for (const char* text : {"", "not a url", "https://", "https:///models/x", "/relative/path", "https://a b/",
                           "https://host/\nx"})
    EXPECT_FALSE(URL::parse(text)) << "[" << text << "] "
                                   << (URL::parse(text) ? URL::parse(text)->host() : "");
}

TEST(URL, LoopbackHosts) {
  // The whole 127 block counts, whatever the case, the trailing dot, the brackets or the IPv6
  // mapping. The unspecified addresses do not, nor does a name that merely begins with localhost.
  const std::pair<const char*, bool> table[] = {
      {"127.0.0.1", true},
      {"127.255.3.4", true},
      {"localhost", true},
      {"LOCALHOST.", true},
      {"::1", true},
      {"[::1]", true},
      {"::ffff:127.0.0.1", true},
      {"128.0.0.1", false},
      {"10.0.0.1", false},
      {"localhost.evil.com", false},
      {"huggingface.co", false},
      {"", false},
      {"0.0.0.0", false},
      {"::", false},
  };
  for (auto [host, loopback] : table) EXPECT_EQ(isLoopbackHost(host), loopback) << host;
}

TEST(URL, PercentEncodingKeepsPathCharacters) {
  EXPECT_EQ(addingPercentEncodingForPath("a/b/Qwen3-4B-Q4_K_M.gguf"), "a/b/Qwen3-4B-Q4_K_M.gguf");
  EXPECT_EQ(addingPercentEncodingForPath("dir/file name#1?.gguf"), "dir/file%20name%231%3F.gguf");
  EXPECT_EQ(addingPercentEncodingForPath("100%"), "100%25");
  // Escaping goes byte by byte, so one character of two UTF-8 bytes becomes two escapes.
  EXPECT_EQ(addingPercentEncodingForPath("\xC3\xA9"), "%C3%A9");
  EXPECT_EQ(addingPercentEncodingForPath("!$&'()*+,;=:@~"), "!$&'()*+,;=:@~");
}

TEST(URL, AppendingAPathPutsExactlyOneSlashBetween) {
  // Slashes on both sides of the joint collapse into one, and an empty path still leaves a closing
  // slash.
  struct Case {
    const char* base;
    const char* path;
    const char* joined;
  } cases[] = {
      {"https://example.com", "privacy/", "https://example.com/privacy/"},
      {"https://example.com/", "privacy/", "https://example.com/privacy/"},
      {"https://example.com//", "/privacy/", "https://example.com/privacy/"},
      {"https://example.com/en", "privacy/", "https://example.com/en/privacy/"},
      {"https://example.com/en/", "a/b/c", "https://example.com/en/a/b/c"},
      {"https://example.com", "", "https://example.com/"},
  };
  for (const auto& c : cases) EXPECT_EQ(appendingPath(c.base, c.path), c.joined) << c.base << " + " << c.path;
}

}  // namespace
