/*
 * Turns catalog JSON into models and checks both outcomes, then checks the values derived from an
 * entry and the catalog that ships in the bundle. The decoding tests edit one good entry as plain
 * text and hand it to decodeCatalog, which answers with a variant holding either the models or an
 * error string. The later tests reach the catalog through MODELS(), BASE_MODEL() and
 * loadCatalog(), which work on state shared by the whole process. Calls that replace the bundle
 * path or the model list therefore run inside death-test children, where the change ends with the
 * child.
 */
#include "core/ModelCatalog.h"

#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <set>

#include "platform/foundation/Bundle.h"
#include "platform/foundation/Json.h"
#include "support/TempHome.h"

namespace tessaly {
namespace {
namespace pf = platform::foundation;

// Holds each required field and leaves out the optional "alternative". The tests edit it by exact
// text, so a change of spacing or field order here can stop their replacements from matching.
const char* kEntry =
    R"({"id":"qwen","alias":"q","name":"Q","bytes":5000000000,"repo":"o/n:Q8_0","file":"f.gguf",
  "revision":"r","sha256":"ab","noteKey":"k","tier":0})";

std::string catalogWith(const std::string& entries) { return R"({"models":[)" + entries + "]}"; }

// Replaces the first match only and returns the text unchanged when there is none. A rejection
// case whose pattern no longer matches then decodes as a good entry and fails at the assertion
// that expects an error.
std::string replaced(std::string text, const std::string& from, const std::string& to) {
  auto pos = text.find(from);
  if (pos != std::string::npos) text.replace(pos, from.size(), to);
  return text;
}

TEST(ModelCatalog, DecodesEntriesInFileOrder) {
  // The inner call renames the entry and the outer one adds tier 1, "alternative" and an unknown
  // key. That key and the top-level "version" must both be ignored by the decoder.
  std::string second = replaced(replaced(kEntry, R"("id":"qwen")", R"("id":"big")"), R"("tier":0)",
                                R"("tier":1,"alternative":true,"extra":[1,2])");
  auto decoded = decodeCatalog(R"({"version":3,"models":[)" + std::string(kEntry) + "," + second + "]}");
  auto* models = std::get_if<std::vector<ModelChoice>>(&decoded);
  ASSERT_TRUE(models) << std::get<std::string>(decoded);
  ASSERT_EQ(models->size(), 2u);
  const ModelChoice& q = (*models)[0];
  EXPECT_EQ(q.id, "qwen");
  EXPECT_EQ(q.bytes, 5'000'000'000);
  EXPECT_EQ(q.repo, "o/n:Q8_0");
  EXPECT_EQ(q.sha256, "ab");
  EXPECT_FALSE(q.alternative);
  EXPECT_EQ((*models)[1].id, "big");
  EXPECT_EQ((*models)[1].tier, 1);
  EXPECT_TRUE((*models)[1].alternative);
}

TEST(ModelCatalog, RejectsCatalogsADecoderWouldReject) {
  // Each text is paired with a word its error must contain, so a rejection for another reason
  // fails too. 1e30 is a valid JSON number but exceeds a 64-bit integer, and true must not pass as
  // the number 1.
  const std::pair<std::string, std::string> cases[] = {
      {"[]", "top level"},
      {"{", "JSON"},
      {R"({"entries":[]})", "models"},
      {R"({"models":{}})", "models"},
      {catalogWith(replaced(kEntry, R"("sha256":"ab",)", "")), "sha256"},
      {catalogWith(replaced(kEntry, R"("bytes":5000000000)", R"("bytes":"5000000000")")), "bytes"},
      {catalogWith(replaced(kEntry, R"("bytes":5000000000)", R"("bytes":1e30)")), "bytes"},
      {catalogWith(replaced(kEntry, R"("tier":0)", R"("tier":true)")), "tier"},
      {catalogWith(replaced(kEntry, R"("id":"qwen")", R"("id":7)")), "id"},
      {catalogWith(replaced(kEntry, R"("tier":0)", R"("tier":0,"alternative":"yes")")), "alternative"},
      {catalogWith("3"), "models[0]"},
  };
  for (const auto& [text, mentions] : cases) {
    auto decoded = decodeCatalog(text);
    auto* error = std::get_if<std::string>(&decoded);
    ASSERT_TRUE(error) << text;
    EXPECT_NE(error->find(mentions), std::string::npos) << *error;
  }
  // null counts as absent for "alternative" only.
  auto ok = decodeCatalog(catalogWith(replaced(kEntry, R"("tier":0)", R"("tier":0,"alternative":null)")));
  ASSERT_TRUE(std::holds_alternative<std::vector<ModelChoice>>(ok));
  EXPECT_FALSE(std::get<std::vector<ModelChoice>>(ok)[0].alternative);
}

TEST(ModelChoice, QuantisationTagAndRepositoryPath) {
  // The results fit a split at ":" that drops empty parts: the first part is the path, the second
  // the tag. "a/b::Q6_K" gives a/b and Q6_K, and without a second part the tag is Q4_K_M.
  const struct {
    const char* repo;
    const char* quant;
    const char* path;
  } cases[] = {
      {"owner/name:Q5_K_M", "Q5_K_M", "owner/name"},
      {"owner/name", "Q4_K_M", "owner/name"},
      {"owner/name:", "Q4_K_M", "owner/name"},
      {"a/b:Q8_0:extra", "Q8_0", "a/b"},
      {"a/b::Q6_K", "Q6_K", "a/b"},
      {"", "Q4_K_M", ""},
      {":::", "Q4_K_M", ""},
  };
  for (const auto& c : cases) {
    ModelChoice m;
    m.repo = c.repo;
    EXPECT_EQ(m.quant(), c.quant) << c.repo;
    EXPECT_EQ(m.repositoryPath(), c.path) << c.repo;
  }
}

TEST(ModelChoice, CodingKeysAreTheFieldNames) {
  const char* names[] = {"id",       "alias",  "name",    "bytes", "repo",       "file",
                         "revision", "sha256", "noteKey", "tier",  "alternative"};
  for (const char* name : names) {
    auto key = ModelChoice::key(name);
    ASSERT_TRUE(key) << name;
    EXPECT_EQ(ModelChoice::keyName(*key), name);
  }
  EXPECT_FALSE(ModelChoice::key("quant"));
  EXPECT_FALSE(ModelChoice::key("ID"));
}

// The catalog that ships in the bundle. Every digest and size comes from a published source;
// this test fails loudly on a placeholder, so a gap can never ship unnoticed.
TEST(ShippedCatalog, EveryEntryIsComplete) {
  const auto& models = MODELS();
  ASSERT_FALSE(models.empty());
  EXPECT_EQ(BASE_MODEL().id, "qwen");
  std::set<std::string> ids;
  const std::regex hex("^[0-9a-f]{64}$");
  const std::regex revision("^[0-9a-f]{40}$");
  for (const auto& m : models) {
    SCOPED_TRACE(m.id);
    EXPECT_TRUE(ids.insert(m.id).second) << "duplicate id";
    EXPECT_TRUE(std::regex_match(m.sha256, hex)) << "digest missing or a placeholder: " << m.sha256;
    // Sixty-four zeros satisfy the hex pattern above, so that placeholder needs a check of its
    // own.
    EXPECT_NE(m.sha256, std::string(64, '0'));
    EXPECT_TRUE(std::regex_match(m.revision, revision)) << "revision must be pinned: " << m.revision;
    EXPECT_GT(m.bytes, 100'000'000) << "size missing or a placeholder";
    EXPECT_FALSE(m.repositoryPath().empty());
    EXPECT_FALSE(m.alias.empty());
    EXPECT_FALSE(m.name.empty());
    // The length test must come first: for a shorter name the unsigned subtraction would wrap and
    // substr would throw.
    EXPECT_TRUE(m.file.size() > 5 && m.file.substr(m.file.size() - 5) == ".gguf") << m.file;
    EXPECT_NE(pf::Bundle::main().localizedString(m.noteKey), std::nullopt) << "no text for " << m.noteKey;
    EXPECT_GE(m.tier, 0);
  }
}

using ModelCatalogDeathTest = ::testing::Test;

TEST_F(ModelCatalogDeathTest, AMissingOrBrokenCatalogStopsTheProgram) {
  // In this style the child starts the test binary anew and runs this test again up to its own
  // death statement, so the folder and file set up in between exist for it as well.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  testing::TempDir bundle;
  std::filesystem::create_directories(bundle.path() / "Contents/Resources");
  EXPECT_DEATH(
      {
        pf::Bundle::setMainBundlePath(bundle.path());
        loadCatalog();
      },
      "Resources/models.json is missing \\(apps/shared/models.json\\)");
  std::ofstream(bundle.path() / "Contents/Resources/models.json") << R"({"models":[{"id":"qwen"}]})";
  EXPECT_DEATH(
      {
        pf::Bundle::setMainBundlePath(bundle.path());
        loadCatalog();
      },
      "Resources/models.json can't be read: .*alias");
  EXPECT_DEATH(
      {
        setModelsForTesting(std::vector<ModelChoice>{});
        BASE_MODEL();
      },
      "qwen");
}

}  // namespace
}  // namespace tessaly
