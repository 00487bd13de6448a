// The boot object, the interface language, and the storage mirror, file and native writes.
#include <gtest/gtest.h>

#include "RuntimeFixture.h"
#include "fixtures/FifoInPlace.h"

namespace tessaly::testing {
namespace {

namespace fs = std::filesystem;
namespace pf = platform::foundation;

// Checks pickLocale against folder names alone; the folders stay empty. Preferred languages are
// tried in order, and "en" comes out when none fits. So {"pt", "de-AT"} against the second root
// passes over "pt", finds "de" for "de-AT" and gives "de".
TEST(PickLocale, ChoosesByLanguageRegionAndScript) {
  TempDir dir;
  for (const char* name : {"en", "en_GB", "zh_CN", "zh_TW", "pt_BR", "nb", "es", "fr", "de"})
    fs::create_directories(dir.path() / name);
  // This root has Portuguese just as pt_PT and has no "en" folder. It shows that "pt-PT" prefers
  // an exact match where there is one, and that the fallback "en" is returned without such a
  // folder being there.
  TempDir ptOnly;
  fs::create_directories(ptOnly.path() / "pt_PT");
  fs::create_directories(ptOnly.path() / "de");
  struct Case {
    std::vector<std::string> preferred;
    const fs::path* root;
    const char* expected;
  };
  const fs::path& all = dir.path();
  const fs::path& pt = ptOnly.path();
  // Rows worth knowing before changing the matching: zh-Hans-HK gives zh_TW, so the region HK
  // outweighs the script, while zh-Hans-SG gives zh_CN. "pt-PT" settles for pt_BR, but a bare "pt"
  // doesn't settle for pt_PT. "nn" and "no" both lead to "nb", a lower-case region as in "fr-ca"
  // is accepted, and the malformed "--" is skipped in favour of the next entry.
  const Case cases[] = {
      {{"zh-Hant-HK"}, &all, "zh_TW"}, {{"zh-Hans-HK"}, &all, "zh_TW"},
      {{"zh-Hans-SG"}, &all, "zh_CN"}, {{"zh"}, &all, "zh_CN"},
      {{"pt-PT"}, &all, "pt_BR"},      {{"pt"}, &pt, "en"},
      {{"pt", "de-AT"}, &pt, "de"},    {{"pt-PT"}, &pt, "pt_PT"},
      {{"nn-NO"}, &all, "nb"},         {{"no"}, &all, "nb"},
      {{"en-GB"}, &all, "en_GB"},      {{"en-US"}, &all, "en"},
      {{"es-419"}, &all, "es"},        {{"fr-ca"}, &all, "fr"},
      {{"--", "de"}, &all, "de"},      {{}, &all, "en"},
      {{"ja-JP", "ko"}, &all, "en"},
  };
  for (const auto& c : cases) {
    // front() on an empty vector is undefined, and one row has no preferred language, hence the
    // placeholder.
    SCOPED_TRACE(c.preferred.empty() ? std::string("(none)") : c.preferred.front());
    EXPECT_EQ(ExtensionRuntime::pickLocale(c.preferred, *c.root), c.expected);
  }
  // A root that doesn't exist counts as having no locales; it must not throw.
  EXPECT_EQ(ExtensionRuntime::pickLocale({"de"}, dir.path() / "missing"), "en");
}

TEST(BootScript, EscapesWhatWouldEndAScriptOrALine) {
  // "</script>" inside a string would close an inline script element, and U+2028 and U+2029 (the
  // UTF-8 bytes here) end a line in older JavaScript string literals. The escapes expected below
  // are valid in JSON too, so a parser gets the same strings back.
  auto script =
      ExtensionRuntime::bootScript(pf::Object{{"a", "x</script>y"}, {"b", "\xE2\x80\xA8|\xE2\x80\xA9"}});
  ASSERT_TRUE(script);
  EXPECT_EQ(*script, R"(self.__qivBoot = {"a":"x<\/script>y","b":"\u2028|\u2029"};)");
  // JSON has no infinity, so a value that can't be encoded yields no script at all instead of a
  // partial one.
  EXPECT_FALSE(ExtensionRuntime::bootScript(pf::Object{{"bad", std::numeric_limits<double>::infinity()}}));
}

// Reads the boot object back out of the injected script's source, so the assertions cover what a
// page would receive and not just the runtime's own state.
class BootTest : public RuntimeTest {
 protected:
  // Strips the assignment in front and the one closing semicolon behind (the final - 1), then
  // parses the rest as JSON. Text that doesn't parse to an object fails the test but returns an
  // empty object, so the caller's later lookups still have something to work on. The script must
  // be at least as long as the head, or substr throws.
  pf::Object bootOf(const std::string& script) {
    const std::string head = "self.__qivBoot = ";
    EXPECT_EQ(script.rfind(head, 0), 0u);
    auto value = pf::parseJSON(script.substr(head.size(), script.size() - head.size() - 1));
    EXPECT_TRUE(value && value->asObject());
    return value && value->asObject() ? *value->asObject() : pf::Object{};
  }
  // Starts the runtime and decodes the single user script of the view it made. EXPECT is used with
  // explicit early returns because gtest's ASSERT macros need a function returning void.
  pf::Object runtimeBoot(const std::shared_ptr<ExtensionRuntime>& runtime) {
    runtime->start();
    EXPECT_TRUE(view());
    if (!view()) return {};
    const auto& scripts = view()->configuration().userContentController->userScripts();
    EXPECT_EQ(scripts.size(), 1u);
    return scripts.empty() ? pf::Object{} : bootOf(scripts.front().source);
  }
};

TEST_F(BootTest, BaseObjectMergesTheChosenLocaleOverEnglish) {
  // German has just "hello" here, so "bye" below can come from English alone, which shows a merge
  // by key and not a choice of one file.
  writeFile(bundle.extension() / "_locales/de/messages.json", R"({"hello":{"message":"Hallo"}})");
  system.record->languages = {"de-DE", "en"};
  auto base = ExtensionRuntime::baseBoot(bundle.extension());
  ASSERT_TRUE(base);
  pf::Value boot(*base);
  EXPECT_EQ(boot.string("baseURL"), "qiv-ext://extension/");
  EXPECT_EQ(boot.string("uiLocale"), "de");
  EXPECT_EQ(boot.find("manifest")->string("version"), "2.0.0");
  EXPECT_EQ(boot.find("messages")->find("hello")->string("message"), "Hallo");
  EXPECT_EQ(boot.find("messages")->find("bye")->string("message"), "Bye");
  // The preferred languages are passed on whole and in order, whereas uiLocale is the one folder
  // picked from them.
  EXPECT_EQ(*boot.find("acceptLanguages"), pf::Value(pf::Array{"de-DE", "en"}));
  EXPECT_EQ(*boot.find("allowedOrigins"),
            pf::Value(pf::Array{"http://127.0.0.1:47311", "http://127.0.0.1:47312"}));
  // The six keys are the ones checked above. The count keeps keys that belong to a started
  // runtime, such as storage or debug, out of the base object.
  EXPECT_EQ(base->size(), 6u);

  // Broken locale files give empty messages, a broken manifest no boot object at all.
  writeFile(bundle.extension() / "_locales/en/messages.json", "{broken");
  // With English unreadable, "bye" disappears but the German "hello" stays: one broken file
  // doesn't take the other with it.
  EXPECT_EQ(*pf::Value(*ExtensionRuntime::baseBoot(bundle.extension())).find("messages"),
            pf::parseJSON(R"({"hello":{"message":"Hallo"}})").value());
  // This is valid JSON, but an array; the manifest has to be an object.
  writeFile(bundle.extension() / "manifest.json", "[1]");
  EXPECT_FALSE(ExtensionRuntime::baseBoot(bundle.extension()));
}

// No storage file means an install, whatever version was recorded. With a file, a recorded version
// other than the manifest's 2.0.0 means an update and is passed on as previousVersion; an equal or
// missing one gives no reason.
TEST_F(BootTest, InstallReasonFromTheStorageFileAndTheLastVersion) {
  struct Case {
    bool file;
    std::optional<std::string> runtimeVersion;
    std::optional<std::string> reason;
    std::optional<std::string> previous;
  };
  const Case cases[] = {
      {false, "1.0.0", "install", std::nullopt},
      {true, "2.0.0", std::nullopt, std::nullopt},
      {true, std::nullopt, std::nullopt, std::nullopt},
      {true, "1.0.0", "update", "1.0.0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reason.value_or("none"));
    fs::remove(ExtensionRuntime::storageURL());
    // The content is deliberately not JSON: for the install reason it is the file's existence that
    // counts, not whether it can be read.
    if (c.file) writeFile(ExtensionRuntime::storageURL(), "not json");
    // The defaults are shared by the rows, so the version has to be set or removed explicitly in
    // each of them.
    auto& defaults = pf::UserDefaults::standard();
    if (c.runtimeVersion)
      defaults.set("runtimeVersion", *c.runtimeVersion);
    else
      defaults.removeObject("runtimeVersion");
    pf::Value boot(runtimeBoot(makeRuntime()));
    EXPECT_EQ(boot.string("installReason"), c.reason);
    EXPECT_EQ(boot.string("previousVersion"), c.previous);
    EXPECT_EQ(boot.boolean("debug"), false);
    EXPECT_FALSE(boot.find("context"));
  }
}

TEST_F(BootTest, StorageComesFromTheFileWithTheTwoStatisticsKeysSetEachStart) {
  writeFile(ExtensionRuntime::storageURL(),
            R"({"quickActionsEnabled":false,"usageStatsEnabled":true,"usageStatsNoticeShown":false})");
  // Both values are the opposite of those in the file, so the result shows which source wins: the
  // defaults overwrite these two keys, and quickActionsEnabled stays as the file has it.
  pf::UserDefaults::standard().set("usageStatsEnabled", false);
  pf::UserDefaults::standard().set("usageStatsNoticeShown", true);
  auto runtime = makeRuntime(true);
  pf::Value boot(runtimeBoot(runtime));
  auto expected = pf::parseJSON(
      R"({"quickActionsEnabled":false,"usageStatsEnabled":false,"usageStatsNoticeShown":true})");
  EXPECT_EQ(*boot.find("storage"), *expected);
  EXPECT_EQ(pf::Value(runtime->latestStorage()), *expected);
  EXPECT_EQ(boot.boolean("debug"), true);

  // A content page's boot object is a snapshot of the latest storage.
  auto content = runtime->contentBootScript();
  ASSERT_TRUE(content);
  pf::Value page(bootOf(*content));
  EXPECT_EQ(*page.find("storage"), *expected);
  EXPECT_EQ(page.string("context"), "content");
  // The runtime was made with debug on, yet a content page is told false.
  EXPECT_EQ(page.boolean("debug"), false);
  EXPECT_FALSE(page.find("installReason"));
}

TEST_F(BootTest, AStorageFileThatIsNoRegularFileIsNotWaitedOn) {
  // A FIFO in place of the storage file: the start must not wait for some program to write
  // into it. A writer comes after 5 s to free a start that waits, and is noticed.
  const fs::path file = ExtensionRuntime::storageURL();
  FifoInPlace fifo(file);
  ASSERT_TRUE(fifo.made());
  pf::Value boot(runtimeBoot(makeRuntime()));
  EXPECT_FALSE(fifo.freedAReader()) << "the start waited on the storage file";
  ASSERT_TRUE(boot.find("storage"));
  // The statistics keys don't depend on the file, so storage has them even when nothing could be
  // read from it.
  EXPECT_EQ(boot.find("storage")->boolean("usageStatsEnabled"), true);
  fs::remove(file);
}

TEST_F(BootTest, NativeWritesGoThroughTheScriptsAndTheMirrorFollowsTheirReport) {
  auto runtime = readyRuntime();
  // A native write is sent as change records: a value becomes {"newValue": value}, and null
  // becomes an empty record, which stands for removal. The mirror stays as it was until the
  // scripts report the change, hence the check that the key isn't there yet.
  runtime->setStorage(pf::Object{{"quickActionsEnabled", true}, {"quickActionsOffHosts", nullptr}});
  EXPECT_EQ(calls(),
            std::vector<std::string>{
                R"(storageWrite [{"quickActionsEnabled":{"newValue":true},"quickActionsOffHosts":{}}])"});
  EXPECT_FALSE(runtime->latestStorage().count("quickActionsEnabled"));

  // Three cases for the mirror: a newValue of null is stored as null, a record without newValue
  // removes the key, and an entry that isn't a record is passed over.
  post({{"kind", "storageChanged"},
        {"changes", pf::Object{{"a", pf::Object{{"newValue", nullptr}}},
                               {"usageStatsNoticeShown", pf::Object{}},
                               {"skipped", 3}}}});
  EXPECT_TRUE(runtime->latestStorage().at("a").isNull());
  EXPECT_FALSE(runtime->latestStorage().count("usageStatsNoticeShown"));
  EXPECT_FALSE(runtime->latestStorage().count("skipped"));
  // Nothing to compare here; changes of the wrong type must simply do no harm.
  post({{"kind", "storageChanged"}, {"changes", "not an object"}});
}

TEST_F(BootTest, APageBroughtBackAfterItsProcessEndedBootsFromTheStorageAsItIsNow) {
  // A first install, and an update whose page ends before it is ready: neither is told again.
  struct Case {
    const char* name;
    bool file;
    std::optional<std::string> runtimeVersion;
    std::optional<std::string> firstReason;
    bool ready;
  };
  const Case cases[] = {
      {"install", false, std::nullopt, "install", true},
      {"update", true, "1.0.0", "update", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    pf::ScopedVirtualClock clock;
    fs::remove(ExtensionRuntime::storageURL());
    if (c.file) writeFile(ExtensionRuntime::storageURL(), R"({"quickActionsEnabled":true})");
    auto& defaults = pf::UserDefaults::standard();
    if (c.runtimeVersion) defaults.set("runtimeVersion", *c.runtimeVersion);
    auto runtime = makeRuntime();
    pf::Value first(runtimeBoot(runtime));
    EXPECT_EQ(first.string("installReason"), c.firstReason);
    if (c.ready) post({{"kind", "ready"}, {"version", "2.0.0"}});
    // What the user sets in the page is reported and kept by the scripts.
    post({{"kind", "storageChanged"},
          {"changes", pf::Object{{"quickActionsEnabled", pf::Object{{"newValue", false}}}}}});
    // quickActionsOffHosts comes with this message and isn't in the storageChanged report above,
    // so finding it after the restart shows that the kept storage was used, not the values from
    // the first boot.
    post({{"kind", "storage"},
          {"items",
           pf::Object{{"quickActionsEnabled", false}, {"quickActionsOffHosts", pf::Array{"a.example"}}}}});

    auto dead = view();
    dead->terminateWebContentProcess();
    // The first end in a row has a delay of 0, so running what is pending is enough and the clock
    // needn't move.
    clock->runPending();
    ASSERT_NE(view(), dead);
    pf::Value again(bootOf(view()->configuration().userContentController->userScripts().front().source));
    // In the update row "ready" never came, so the recorded version is still 1.0.0 and the rule
    // for a fresh start would say "update" again. The runtime has to remember that it has already
    // told the reason.
    EXPECT_FALSE(again.find("installReason"));
    EXPECT_FALSE(again.find("previousVersion"));
    auto storage = pf::parseJSON(
        R"({"quickActionsEnabled":false,"quickActionsOffHosts":["a.example"],"usageStatsEnabled":true,"usageStatsNoticeShown":false})");
    EXPECT_EQ(*again.find("storage"), *storage);
    EXPECT_EQ(pf::Value(runtime->latestStorage()), *storage);
    EXPECT_EQ(view()->loads().size(), 1u);
    EXPECT_EQ(view()->loads().front().url, "qiv-ext://extension/__runtime/runtime.html");
    runtime->stop();
    // "ready" recorded 2.0.0 in the first row, and a row without a version doesn't clear the old
    // one, so it is removed here.
    defaults.removeObject("runtimeVersion");
  }
}

TEST_F(BootTest, StorageMessagesReplaceTheFileAndTheNextStartReadsIt) {
  auto runtime = readyRuntime();
  post({{"kind", "storage"}, {"items", pf::Object{{"quickActionsEnabled", false}, {"n", 3}}}});
  auto text = pf::files::read(ExtensionRuntime::storageURL());
  ASSERT_TRUE(text);
  // The file holds exactly the items sent, with sorted keys. The statistics keys that were set at
  // the start are not merged in.
  EXPECT_EQ(*text, R"({"n":3,"quickActionsEnabled":false})");
  post({{"kind", "storage"}, {"items", pf::Array{}}});  // not an object: ignored
  EXPECT_EQ(*pf::files::read(ExtensionRuntime::storageURL()), *text);
  EXPECT_EQ(fs::path(ExtensionRuntime::storageURL()).parent_path().filename(), "Tessaly");

  // Starting the same object again reads the file anew, so "n" survives the stop.
  runtime->stop();
  runtime->start();
  EXPECT_EQ(runtime->latestStorage().at("n"), pf::Value(3));
}

}  // namespace
}  // namespace tessaly::testing
