// The runtime's own system hooks, as the running application has them: the general pasteboard,
// the frontmost application and the user's languages.
#include <gtest/gtest.h>

#include <cstdlib>

#include "extension-runtime/RuntimeSystem.h"
#include "platform/appkit/Pasteboard.h"
#include "platform/foundation/Text.h"
#include "platform/sim/Desktop.h"

namespace tessaly::testing {
namespace {

namespace pa = platform::appkit;

// Each case first seeds an RTF entry, so the write has to drop types it does not supply itself and
// cannot merely add to what is there. The change count is read after the seeding, so only the
// hook's own write can raise it.
TEST(RuntimeSystemDefaults, ClipboardReplacesThePasteboardWithHtmlAndPlainText) {
  auto system = defaultRuntimeSystem();
  ASSERT_TRUE(system.writePasteboard);
  auto pasteboard = pa::Pasteboard::general();
  struct Case {
    std::optional<std::string> html;
    std::string text;
    std::optional<std::u16string> expectedHtml;
  };
  // An empty html and a missing one read back the same way, as no HTML entry at all. In the first
  // row the two UTF-8 bytes C3 A9 must come back as the single UTF-16 unit 00E9.
  const Case cases[] = {
      {"<b>caf\xC3\xA9</b>", "", u"<b>caf\u00e9</b>"},
      {"", "plain", std::nullopt},
      {std::nullopt, "plain", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text + "|" + c.html.value_or("(none)"));
    pasteboard->clearContents();
    pasteboard->setString(u"old", pa::NSPasteboardTypeRTF);
    auto before = pasteboard->changeCount();
    system.writePasteboard(c.html, c.text);
    EXPECT_GT(pasteboard->changeCount(), before);
    EXPECT_FALSE(pasteboard->stringForType(pa::NSPasteboardTypeRTF));
    EXPECT_EQ(pasteboard->stringForType(pa::NSPasteboardTypeHTML), c.expectedHtml);
    // A plain-text entry is always there, empty when the page gave none.
    EXPECT_EQ(pasteboard->stringForType(pa::NSPasteboardTypeString), platform::foundation::toUTF16(c.text));
  }
}

TEST(RuntimeSystemDefaults, FrontmostApplicationComesFromTheWorkspace) {
  auto system = defaultRuntimeSystem();
  ASSERT_TRUE(system.frontmostBundleIdentifier);
  platform::sim::ScopedDesktop desktop;
  EXPECT_FALSE(system.frontmostBundleIdentifier());
  auto notes = desktop->addApplication("com.Example.Notes");
  auto mail = desktop->addApplication("com.example.Mail");
  desktop->activate(notes);
  // The same hook object follows each activation, so it has to ask anew on every call and may not
  // keep the answer it gave first.
  EXPECT_EQ(system.frontmostBundleIdentifier(), "com.Example.Notes");
  desktop->activate(mail);
  EXPECT_EQ(system.frontmostBundleIdentifier(), "com.example.Mail");
  // Checked for presence only; calling it would open something.
  EXPECT_TRUE(system.openURL);
}

TEST(RuntimeSystemDefaults, PreferredLanguagesFromTheLocaleEnvironment) {
  struct Case {
    const char* language;
    const char* all;
    const char* lang;
    std::vector<std::string> expected;
  };
  // Codeset and modifier are cut off and the underscore becomes a hyphen: "pt_BR.UTF-8" gives
  // "pt-BR" and "sr_RS@latin" gives "sr-RS".
  const Case cases[] = {
      {nullptr, nullptr, "pt_BR.UTF-8", {"pt-BR"}},
      {"de_AT:de:en", nullptr, "de_AT.UTF-8", {"de-AT", "de", "en"}},
      {"fr", "C", "de_DE.UTF-8", {}},  // LANGUAGE counts only beside a real locale
      {nullptr, "sr_RS@latin", nullptr, {"sr-RS"}},
      {nullptr, nullptr, nullptr, {}},
  };
  const char* names[] = {"LANGUAGE", "LC_ALL", "LC_MESSAGES", "LANG"};
  // Holds copies, because setenv and unsetenv may invalidate what getenv returned. A nullopt keeps
  // a variable that was unset apart from one that was set to nothing.
  std::vector<std::optional<std::string>> saved;
  for (const char* name : names) {
    const char* value = std::getenv(name);
    saved.push_back(value ? std::optional<std::string>(value) : std::nullopt);
  }
  auto set = [](const char* name, const char* value) {
    if (value)
      setenv(name, value, 1);
    else
      unsetenv(name);
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.lang ? c.lang : "(none)");
    set("LANGUAGE", c.language);
    set("LC_ALL", c.all);
    set("LC_MESSAGES", nullptr);
    set("LANG", c.lang);
    EXPECT_EQ(preferredLanguagesFromEnvironment(), c.expected);
  }
  // A mismatch in EXPECT_EQ does not leave the test, so this restore is still reached after a
  // failed case.
  for (std::size_t i = 0; i < std::size(names); ++i) set(names[i], saved[i] ? saved[i]->c_str() : nullptr);
}

}  // namespace
}  // namespace tessaly::testing
