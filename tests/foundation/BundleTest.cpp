// The bundle: a fixture bundle in a scratch folder, and the one the build assembles.
#include <gtest/gtest.h>

#include <plist/plist.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/foundation/Bundle.h"
#include "platform/foundation/StringsFile.h"
#include "support/TempHome.h"

namespace pf = platform::foundation;
using tessaly::testing::TempDir;

namespace {

// Makes the parent folders first, since ofstream does not, and replaces a file that is already
// there, which lets a test swap one fixture file. Binary mode keeps the bytes as given, as the
// binary plist needs.
void put(const std::filesystem::path& path, const std::string& text) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

// Covers each kind of value the tests compare, with Name also carrying a numeric and a named
// entity. Nothing below asks for the date; it only must not spoil the reading of the other keys.
constexpr const char* kInfo = R"(<?xml version="1.0" encoding="UTF-8"?>
<!DOCTYPE plist PUBLIC "-//Apple//DTD PLIST 1.0//EN" "http://www.apple.com/DTDs/PropertyList-1.0.dtd">
<plist version="1.0">
<dict>
  <key>CFBundleIdentifier</key><string>test.fixture</string>
  <key>CFBundleExecutable</key><string>Runner</string>
  <key>Flag</key><true/>
  <key>Off</key><false/>
  <key>Count</key><integer>42</integer>
  <key>Below</key><integer>-7</integer>
  <key>Ratio</key><real>0.25</real>
  <key>Name</key><string>caf&#233; &amp; more</string>
  <key>List</key><array><string>a</string><integer>2</integer><dict><key>k</key><string>v</string></dict></array>
  <key>When</key><date>2024-01-02T03:04:05Z</date>
</dict>
</plist>
)";

// Each entry tries one rule of the format. The pair \UD83D\UDE00 is two UTF-16 halves of one
// character: 3D times 400 plus 200 plus 10000, in hex, is 1F600. The entry "same" has no value and
// stands for itself.
constexpr const char* kStrings =
    "/* A table with comments\n   over lines. */\n"
    "\"plain\" = \"Plain text\";\n"
    "// a line comment \"not\" = \"this\";\n"
    "\"quote\"=\"He said \\\"hi\\\" \\\\ done\";\n"
    "\"lines\" = \"one\\ntwo\\tend\";\n"
    "\"unicode\" = \"caf\\U00e9 \\U2014 \\UD83D\\UDE00\"; /* trailing */\n"
    "\"raw\" = \"déjà vu\";\n"
    "bare_key = bare.value;\n"
    "\"same\";\n"
    "\"with // inside\" = \"and /* this */ too\";\n";

// SetUp only writes files. Each test makes its own Bundle afterwards, because some replace a file
// first and a bundle keeps the strings it has once read.
class FixtureBundle : public ::testing::Test {
 protected:
  void SetUp() override {
    root = dir.path() / "Fixture.app";
    put(root / "Contents" / "Info.plist", kInfo);
    put(root / "Contents" / "Resources" / "en.lproj" / "Localizable.strings", kStrings);
    put(root / "Contents" / "Resources" / "page.html", "<p>");
    put(root / "Contents" / "Resources" / "runtime" / "boot.js", "1");
    put(root / "Contents" / "Resources" / "LICENSE", "x");
  }
  TempDir dir;
  std::filesystem::path root;
};

TEST_F(FixtureBundle, InfoDictionaryFromXML) {
  pf::Bundle bundle(root);
  EXPECT_EQ(bundle.bundleIdentifier(), "test.fixture");
  const auto& info = bundle.infoDictionary();
  EXPECT_EQ(info.at("Flag"), pf::Value(true));
  EXPECT_EQ(info.at("Off"), pf::Value(false));
  EXPECT_EQ(info.at("Count"), pf::Value(42));
  EXPECT_EQ(info.at("Below"), pf::Value(-7));
  EXPECT_EQ(info.at("Ratio"), pf::Value(0.25));
  EXPECT_EQ(info.at("Name"), pf::Value("café & more"));
  EXPECT_EQ(info.at("List"), pf::Value(pf::Array{"a", 2, pf::Object{{"k", "v"}}}));
  // A missing key gives a null pointer, so a result may be dereferenced only for keys known to be
  // there.
  EXPECT_EQ(bundle.objectForInfoDictionaryKey("Missing"), nullptr);
  // The fixture has neither a Runner file nor a PlugIns folder: these paths are put together from
  // the root and the dictionary, without a check that they exist.
  EXPECT_EQ(bundle.executablePath(), root / "Contents" / "MacOS" / "Runner");
  EXPECT_EQ(bundle.resourcePath(), root / "Contents" / "Resources");
  EXPECT_EQ(bundle.builtInPlugInsPath(), root / "Contents" / "PlugIns");
}

TEST_F(FixtureBundle, BinaryInfoPlistReadsTheSame) {
  // The dictionary takes ownership of the nodes put into it, so the single plist_free below
  // releases them all. The buffer from plist_to_bin is separate and has its own release call.
  plist_t dict = plist_new_dict();
  plist_dict_set_item(dict, "CFBundleIdentifier", plist_new_string("test.binary"));
  plist_dict_set_item(dict, "Count", plist_new_uint(5));
  plist_dict_set_item(dict, "Flag", plist_new_bool(1));
  char* bytes = nullptr;
  uint32_t length = 0;
  plist_to_bin(dict, &bytes, &length);
  // Copied with its explicit length, because a binary plist can contain zero bytes that would cut
  // a C string short.
  put(root / "Contents" / "Info.plist", std::string(bytes, length));
  plist_to_bin_free(bytes);
  plist_free(dict);
  pf::Bundle bundle(root);
  EXPECT_EQ(bundle.bundleIdentifier(), "test.binary");
  EXPECT_EQ(*bundle.objectForInfoDictionaryKey("Count"), pf::Value(5));
  EXPECT_EQ(*bundle.objectForInfoDictionaryKey("Flag"), pf::Value(true));
}

TEST_F(FixtureBundle, UnreadableInfoIsEmpty) {
  put(root / "Contents" / "Info.plist", "not a plist");
  EXPECT_TRUE(pf::Bundle(root).infoDictionary().empty());
  EXPECT_TRUE(pf::Bundle(dir.path() / "Nowhere.app").infoDictionary().empty());
  // With no CFBundleExecutable to read, the program name falls back to the bundle folder's name
  // without its extension, so Nowhere.app gives Nowhere.
  EXPECT_EQ(pf::Bundle(dir.path() / "Nowhere.app").executablePath(),
            dir.path() / "Nowhere.app" / "Contents" / "MacOS" / "Nowhere");
}

TEST_F(FixtureBundle, ResourceLookups) {
  pf::Bundle bundle(root);
  auto resources = root / "Contents" / "Resources";
  EXPECT_EQ(bundle.url("page", "html"), resources / "page.html");
  EXPECT_EQ(bundle.url("boot", "js", "runtime"), resources / "runtime" / "boot.js");
  // An empty extension adds no dot, so the name is used as it is.
  EXPECT_EQ(bundle.url("LICENSE", ""), resources / "LICENSE");
  EXPECT_FALSE(bundle.url("page", "js"));
  // boot.js lies under runtime, and a lookup without that subfolder does not search below
  // Resources.
  EXPECT_FALSE(bundle.url("boot", "js"));
  EXPECT_FALSE(bundle.url("", "html"));
}

TEST_F(FixtureBundle, LocalizedStringsWithCommentsAndEscapes) {
  pf::Bundle bundle(root);
  struct Case {
    const char* key;
    const char* value;
  } cases[] = {
      {"plain", "Plain text"},    {"quote", "He said \"hi\" \\ done"},
      {"lines", "one\ntwo\tend"}, {"unicode", "café — 😀"},
      {"raw", "déjà vu"},         {"bare_key", "bare.value"},
      {"same", "same"},           {"with // inside", "and /* this */ too"},
  };
  for (const auto& c : cases) EXPECT_EQ(bundle.localizedString(c.key), c.value) << c.key;
  // This key appears only inside a line comment of the table, so finding it would mean that
  // comments are parsed as entries.
  EXPECT_FALSE(bundle.localizedString("not"));
  EXPECT_FALSE(bundle.localizedString("missing"));
}

TEST_F(FixtureBundle, StringsReadOnceFromManyThreads) {
  pf::Bundle bundle(root);
  // Eight threads use one bundle whose files have not been read yet, so the first read itself is
  // contended. A wrong answer simply leaves the count below 8.
  std::atomic<int> good{0};
  std::vector<std::thread> readers;
  for (int i = 0; i < 8; ++i)
    readers.emplace_back([&] {
      if (bundle.localizedString("plain") == "Plain text" && bundle.bundleIdentifier() == "test.fixture")
        ++good;
    });
  // Joining comes before the file is replaced, so no reader can still be on its way to the first
  // read when the text changes.
  for (auto& reader : readers) reader.join();
  EXPECT_EQ(good, 8);
  // Read once: a later change of the file is not seen by this bundle object.
  put(root / "Contents" / "Resources" / "en.lproj" / "Localizable.strings", "\"plain\" = \"changed\";");
  EXPECT_EQ(bundle.localizedString("plain"), "Plain text");
}

TEST(StringsFile, UTF16WithByteOrderMark) {
  // FF FE marks little-endian UTF-16, so each ASCII character is followed by a zero byte. The
  // \U00e9 stays an escape in the file and is decoded only after the conversion.
  std::string bytes = "\xFF\xFE";
  for (char c : std::string("\"k\" = \"v\\U00e9\";")) bytes += std::string{c, '\0'};
  auto table = pf::parseStringsFile(bytes);
  EXPECT_FALSE(table.error);
  EXPECT_EQ(table.entries.at("k"), "vé");
}

TEST(StringsFile, MalformedTextKeepsWhatCameBefore) {
  // An entry counts only once its semicolon has been read. In the first row "a" is complete and
  // "b" is not, so one entry is kept beside the error.
  struct Case {
    const char* text;
    std::size_t kept;
  } cases[] = {
      {"\"a\" = \"1\"; \"b\" = \"2\"", 1},  // missing ;
      {"\"a\" = \"1\"; \"b\" \"2\";", 1},   // missing =
      {"\"a\" = \"1\"; \"b\" = \"2", 1},    // unterminated string
      {"\"a\" = \"1\"; /* open", 1},        // unterminated comment
      {"\"a\" = \"\\U\";", 0},              // escape without digits
      {"= \"x\";", 0},
  };
  for (const auto& c : cases) {
    auto table = pf::parseStringsFile(c.text);
    EXPECT_TRUE(table.error) << c.text;
    EXPECT_EQ(table.entries.size(), c.kept) << c.text;
  }
  EXPECT_FALSE(pf::parseStringsFile("  // only a comment\n").error);
  // Half a surrogate pair is no error: D800 is encoded on its own as the three bytes ED A0 80.
  EXPECT_EQ(pf::parseStringsFile("\"lone\" = \"\\UD800\";").entries.at("lone"), "\xED\xA0\x80");
}

TEST(MainBundle, IsTheBuiltApplication) {
  // Stops the test here when the variable is unset, since a path cannot be built from a null
  // pointer.
  ASSERT_NE(std::getenv("TESSALY_BUNDLE"), nullptr);
  auto& bundle = pf::Bundle::main();
  EXPECT_EQ(bundle.bundlePath(), std::filesystem::path(std::getenv("TESSALY_BUNDLE")));
  EXPECT_TRUE(bundle.bundleIdentifier().has_value());
  EXPECT_EQ(bundle.executablePath().filename(), "Tessaly");
  EXPECT_TRUE(std::filesystem::exists(bundle.resourcePath() / "en.lproj" / "Localizable.strings"));
}

TEST_F(FixtureBundle, MainBundleCanBePointedElsewhereAndBack) {
  auto& original = pf::Bundle::main();
  auto originalPath = original.bundlePath();
  pf::Bundle::setMainBundlePath(root);
  EXPECT_EQ(pf::Bundle::main().bundleIdentifier(), "test.fixture");
  EXPECT_EQ(original.bundlePath(), originalPath);  // earlier references stay usable
  // An empty path returns to the default bundle; without this, later tests in the process would
  // see the fixture.
  pf::Bundle::setMainBundlePath({});
  EXPECT_EQ(pf::Bundle::main().bundlePath(), originalPath);
}

}  // namespace
