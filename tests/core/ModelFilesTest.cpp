#include "core/ModelFiles.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <utility>

#include "platform/foundation/FileHandle.h"

#include "core/ModelTestSupport.h"
#include "support/TempHome.h"

namespace tessaly {
namespace {
namespace fs = std::filesystem;
using testing::entry;

// A file of `size` bytes that takes no disk space (a hole), as large model files would.
void sparseFile(const fs::path& path, std::uintmax_t size) {
  fs::create_directories(path.parent_path());
  std::ofstream(path).close();
  fs::resize_file(path, size);
}

class EnvVar {
 public:
  EnvVar(const char* name, const char* value) : name_(name) {
    if (const char* old = getenv(name)) old_ = old;
    if (value)
      setenv(name, value, 1);
    else
      unsetenv(name);
  }
  ~EnvVar() {
    if (old_)
      setenv(name_, old_->c_str(), 1);
    else
      unsetenv(name_);
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

class ModelFilesTest : public ::testing::Test {
 protected:
  testing::TempHome home;
  EnvVar hfHome{"HF_HOME", nullptr};
  ModelChoice model = entry("qwen", 0, false, 1, "owner/name:Q4_K_M");
  void SetUp() override { resetModelsDirForTesting(); }
  fs::path llama() { return home.cache() / "llama.cpp"; }
  fs::path homeHub() { return home.path() / ".cache/huggingface/hub"; }
  fs::path snapshot(const fs::path& hub, const std::string& rev) {
    return hub / "models--owner--name" / "snapshots" / rev;
  }
};

TEST_F(ModelFilesTest, OwnFolderGivesTheFirstGgufByName) {
  EXPECT_EQ(MODELS_DIR(), home.data() / "Tessaly" / "Models");
  fs::path folder = MODELS_DIR() / "qwen";
  fs::create_directories(folder);
  std::ofstream(folder / "name.gguf.part") << "x";
  EXPECT_FALSE(localModelFile(model));  // a partial file is not a model
  std::ofstream(folder / "b.gguf") << "x";
  std::ofstream(folder / "a.gguf") << "x";
  std::ofstream(folder / "A.GGUF") << "x";
  EXPECT_EQ(localModelFile(model), folder / "a.gguf");
}

TEST_F(ModelFilesTest, LlamaCppCacheCandidates) {
  const struct {
    const char* name;
    std::uintmax_t size;
    bool found;
  } cases[] = {
      {"owner_name_model-Q4_K_M.gguf", 200'000'000, true},
      {"owner_name_model-Q4_K_M.gguf", 100'000'000, false},  // not more than 10^8 bytes
      {"owner_name_mmproj-model-Q4_K_M.gguf", 200'000'000, false},
      {"Owner_name_model-Q4_K_M.gguf", 200'000'000, false},  // prefix is case-sensitive
      {"owner_name_model_q4_k_m.GGUF", 200'000'000, true},   // tag and extension in any case
      {"owner_name_model-Q5_K_M.gguf", 200'000'000, false},
      {"owner_name_model-Q4_K_M.gguf.json", 200'000'000, false},
      {"other_name_model-Q4_K_M.gguf", 200'000'000, false},
  };
  for (const auto& c : cases) {
    fs::remove_all(llama());
    sparseFile(llama() / c.name, c.size);
    EXPECT_EQ(llamaCacheFile(model).has_value(), c.found) << c.name << " " << c.size;
    EXPECT_EQ(localModelFile(model).has_value(), c.found) << c.name;
  }
}

TEST_F(ModelFilesTest, HubSnapshotLinksIntoTheBlobStoreAreFoundAsTheLink) {
  fs::path blob = homeHub() / "models--owner--name" / "blobs" / "0123abcd";
  sparseFile(blob, 4'000'000'000);
  fs::path snap = snapshot(homeHub(), "somerevision");
  fs::create_directories(snap);
  fs::create_symlink(blob, snap / "name-Q4_K_M.gguf");
  // A dangling link and an mmproj file are passed over.
  fs::create_symlink(homeHub() / "gone", snap / "broken-Q4_K_M.gguf");
  EXPECT_EQ(llamaCacheFile(model), snap / "name-Q4_K_M.gguf");
}

TEST_F(ModelFilesTest, HubHomeWinsOverTheHomeFoldersHubAndEmptyIsIgnored) {
  testing::TempDir hfDir;
  sparseFile(snapshot(homeHub(), "r1") / "name-Q4_K_M.gguf", 200'000'000);
  sparseFile(snapshot(hfDir.path() / "hub", "r2") / "name-Q4_K_M.gguf", 200'000'000);
  {
    EnvVar set("HF_HOME", hfDir.path().c_str());
    EXPECT_EQ(hubCacheFolders().front(), hfDir.path() / "hub");
    EXPECT_EQ(llamaCacheFile(model), snapshot(hfDir.path() / "hub", "r2") / "name-Q4_K_M.gguf");
  }
  {
    EnvVar empty("HF_HOME", "");
    EXPECT_EQ(hubCacheFolders(), std::vector<fs::path>{homeHub()});
    EXPECT_EQ(llamaCacheFile(model), snapshot(homeHub(), "r1") / "name-Q4_K_M.gguf");
  }
  // The llama.cpp cache comes before any hub cache.
  sparseFile(llama() / "owner_name_x-Q4_K_M.gguf", 200'000'001);
  EXPECT_EQ(llamaCacheFile(model), llama() / "owner_name_x-Q4_K_M.gguf");
}

// The folders as the two programs really leave them, for the catalog's base entry.
TEST_F(ModelFilesTest, CachesAsTheirProgramsLayThemOut) {
  ModelChoice qwen = entry("qwen", 0, false, 1'117'320'736, "Qwen/Qwen2.5-1.5B-Instruct-GGUF:Q4_K_M");
  qwen.file = "qwen2.5-1.5b-instruct-q4_k_m.gguf";

  // The hub: per repository a blob store, refs, and snapshots whose entries are relative links
  // into the blobs; a download in progress is a blob ending in ".incomplete" without a link.
  fs::path repo = homeHub() / "models--Qwen--Qwen2.5-1.5B-Instruct-GGUF";
  std::string blob = "6a1a2eb6d15622bf3c96857206351ba97e1af16c30d7a74ee38970e434e9407e";
  sparseFile(repo / "blobs" / blob, 1'117'320'736);
  sparseFile(repo / "blobs" / "0fa1.incomplete", 300'000'000);
  sparseFile(repo / "blobs" / "3c2b", 2'000);
  fs::create_directories(repo / "refs");
  std::ofstream(repo / "refs" / "main") << "91cad51170dc346986eccefdc2dd33a9da36ead9";
  fs::create_directories(repo / ".no_exist" / "91cad51170dc346986eccefdc2dd33a9da36ead9");
  fs::path snap = repo / "snapshots" / "91cad51170dc346986eccefdc2dd33a9da36ead9";
  fs::create_directories(snap);
  fs::create_symlink(fs::path("../../blobs") / "3c2b", snap / "README.md");
  fs::create_symlink(fs::path("../../blobs") / blob, snap / "qwen2.5-1.5b-instruct-q4_k_m.gguf");
  EXPECT_EQ(localModelFile(qwen), snap / "qwen2.5-1.5b-instruct-q4_k_m.gguf");

  // llama.cpp: flat files named by repository and file, with their metadata beside them.
  fs::path flat = llama() / "Qwen_Qwen2.5-1.5B-Instruct-GGUF_qwen2.5-1.5b-instruct-q4_k_m.gguf";
  sparseFile(flat, 1'117'320'736);
  std::ofstream(fs::path(flat) += ".json") << R"({"etag":"6a1a","url":"x"})";
  std::ofstream(llama() / "manifest=Qwen_Qwen2.5-1.5B-Instruct-GGUF=latest.json") << "{}";
  sparseFile(llama() / "Qwen_Qwen2.5-1.5B-Instruct-GGUF_mmproj-q4_k_m.gguf", 200'000'000);
  sparseFile(llama() / "Qwen_Qwen2.5-1.5B-Instruct-GGUF_qwen2.5-1.5b-instruct-q8_0.gguf", 1'800'000'000);
  EXPECT_EQ(localModelFile(qwen), flat);  // the llama.cpp cache is searched first

  // A copy in the entry's own folder beats both.
  sparseFile(MODELS_DIR() / "qwen" / "qwen2.5-1.5b-instruct-q4_k_m.gguf", 1'117'320'736);
  EXPECT_EQ(localModelFile(qwen), MODELS_DIR() / "qwen" / "qwen2.5-1.5b-instruct-q4_k_m.gguf");
}

TEST_F(ModelFilesTest, AnEntryWithoutRepositoryMatchesNothing) {
  sparseFile(llama() / "_model-Q4_K_M.gguf", 200'000'000);
  ModelChoice none = entry("none", 0, false, 1, ":Q4_K_M:");
  none.repo = "";
  EXPECT_FALSE(llamaCacheFile(none));
  EXPECT_TRUE(none.sources().empty());
}

// A power loss or a hand-made copy can leave a short file under a final name: it is not the
// model, and it stays until a verified download replaces it.
TEST_F(ModelFilesTest, OwnFolderTakesOnlyAFileOfTheCatalogsSize) {
  ModelChoice big = entry("qwen", 0, false, 5'000'000, "owner/name:Q4_K_M");
  fs::path folder = MODELS_DIR() / "qwen";
  sparseFile(folder / "a.gguf", 4'999'999);
  sparseFile(folder / "c.gguf", 5'000'001);
  EXPECT_FALSE(localModelFile(big));
  sparseFile(llama() / "owner_name_model-Q4_K_M.gguf", 200'000'000);
  EXPECT_EQ(localModelFile(big), llama() / "owner_name_model-Q4_K_M.gguf");  // the caches' answer
  sparseFile(folder / "b.gguf", 5'000'000);
  EXPECT_EQ(localModelFile(big), folder / "b.gguf");
  EXPECT_TRUE(fs::exists(folder / "a.gguf"));
}

TEST_F(ModelFilesTest, InstallingReplacesTheOldFileAlsoWhereMovesCannotRefuseToReplace) {
  namespace files = platform::foundation::files;
  static int renameErrno = 0, linkErrno = 0;
  files::setMoveCallsForTesting({[](const char*, const char*) {
                                   errno = renameErrno;
                                   return -1;
                                 },
                                 [](const char*, const char*) {
                                   errno = linkErrno;
                                   return -1;
                                 }});
  struct Restore {
    ~Restore() { files::setMoveCallsForTesting({}); }
  } restore;
  for (auto [r, l] : {std::pair{EINVAL, EPERM}, std::pair{ENOTSUP, ENOTSUP}, std::pair{EINVAL, EINVAL}}) {
    renameErrno = r, linkErrno = l;
    fs::path folder = MODELS_DIR() / "qwen";
    fs::create_directories(folder);
    std::ofstream(folder / "m.gguf") << "short";
    std::ofstream(folder / "m.gguf.part") << "verified";
    platform::foundation::Error error;
    EXPECT_TRUE(installModelFile(folder / "m.gguf.part", folder / "m.gguf", &error)) << error.description;
    EXPECT_EQ(testing::readAll(folder / "m.gguf"), "verified");
    EXPECT_FALSE(fs::exists(folder / "m.gguf.part"));
  }
  // Without a partial file nothing is put in place, and the error says why.
  platform::foundation::Error error;
  EXPECT_FALSE(installModelFile(MODELS_DIR() / "qwen" / "none.part", MODELS_DIR() / "qwen" / "none", &error));
  EXPECT_EQ(error.code, platform::foundation::NSFileNoSuchFileError);
}

TEST_F(ModelFilesTest, DigestOfFiles) {
  fs::path file = home.path() / "f.bin";
  std::ofstream(file) << "abc";
  EXPECT_EQ(sha256Hex(file), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  std::ofstream(file, std::ios::trunc).close();
  EXPECT_EQ(sha256Hex(file), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_FALSE(sha256Hex(home.path() / "missing"));
}

TEST_F(ModelFilesTest, SourcesFollowTheHostSettings) {
  ModelChoice m = entry("qwen", 0, false, 1, "Qwen/Qwen3-4B-GGUF:Q4_K_M");
  m.revision = "bc64";
  m.file = "sub dir/Qwen3 4B#1.gguf";
  {
    EnvVar maker("TESSALY_MAKER_DOWNLOAD_HOST", nullptr);
    EnvVar hub("TESSALY_HUB_HOST", nullptr);
    auto sources = m.sources();
    ASSERT_EQ(sources.size(), 1u);  // the maker's host is not set: that source is left out
    EXPECT_EQ(sources[0].absoluteString(),
              "https://huggingface.co/Qwen/Qwen3-4B-GGUF/resolve/bc64/sub%20dir/Qwen3%204B%231.gguf");
  }
  {
    EnvVar maker("TESSALY_MAKER_DOWNLOAD_HOST", "https://models.example/");
    EnvVar hub("TESSALY_HUB_HOST", "http://127.0.0.1:9");
    auto sources = m.sources();
    ASSERT_EQ(sources.size(), 2u);
    EXPECT_EQ(sources[0].absoluteString(),
              "https://models.example/models/Qwen/Qwen3-4B-GGUF/bc64/sub%20dir/Qwen3%204B%231.gguf");
    EXPECT_EQ(sources[1].absoluteString(),
              "http://127.0.0.1:9/Qwen/Qwen3-4B-GGUF/resolve/bc64/sub%20dir/Qwen3%204B%231.gguf");
    EXPECT_EQ(sources[1].host(), "127.0.0.1");
  }
  {
    EnvVar maker("TESSALY_MAKER_DOWNLOAD_HOST", "https://bad host");
    EnvVar hub("TESSALY_HUB_HOST", nullptr);
    EXPECT_EQ(m.sources().size(), 1u);  // a text that is no URL is left out
  }
}

}  // namespace
}  // namespace tessaly
