// The demo's road as a test: the local model host lays out and serves stand-in files for the
// real catalog, and the application downloads, verifies and starts one of them.
#include "ServerFixture.h"
#include "core/ModelCatalog.h"

namespace tessaly::testing {
namespace {

class ModelHostTest : public ServerFixture {};

TEST_F(ModelHostTest, TheApplicationDownloadsFromTheLocalHostAndBecomesReady) {
  fs::path host = fs::path(TESSALY_BINARY_DIR) / "tools/model-host/tessaly-model-host";
  fs::path catalogIn = fs::path(TESSALY_TEST_BUNDLE) / "Contents/Resources/models.json";
  fs::path root = scratch.path() / "hub";
  fs::path catalogOut = scratch.path() / "models.json";
  auto prepared =
      pf::runCommand(host, {"--catalog", catalogIn.string(), "--root", root.string(), "--write-catalog",
                            catalogOut.string(), "--bytes", "200000", "--prepare-only"});
  ASSERT_TRUE(prepared);
  ASSERT_EQ(prepared->status, 0);
  auto decoded = decodeCatalog(readFile(catalogOut));
  ASSERT_TRUE(std::holds_alternative<std::vector<ModelChoice>>(decoded));
  useCatalog(std::get<std::vector<ModelChoice>>(decoded));
  EXPECT_EQ(BASE_MODEL().bytes, 200000);

  auto serving = keep(pf::Process::make());
  serving->executableURL = host;
  // The host takes a free port and says which: a port found free first could be taken by another
  // program before the host binds it.
  fs::path portFile = scratch.path() / "host-port";
  serving->arguments = {"--catalog",   catalogIn.string(), "--root",  root.string(), "--port", "0",
                        "--port-file", portFile.string(),  "--bytes", "200000",      "--rate", "0"};
  serving->standardError = pf::StandardIO::nullDevice();
  ASSERT_TRUE(serving->run());
  int hostPort = 0;
  for (int i = 0; i < 6000 && hostPort == 0 && serving->isRunning(); ++i) {
    hostPort = std::atoi(readFile(portFile).c_str());
    if (hostPort == 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_GT(hostPort, 0) << "the model host never listened";
  defaults().set("hubHost", "http://127.0.0.1:" + std::to_string(hostPort));
  defaults().set("model", "qwen");
  switches({"LLAMA_STANDIN_LOAD_SECONDS=0"});

  ASSERT_TRUE(listening(hostPort));

  app->startModel();
  ASSERT_TRUE(runUntil([&] { return app->modelState.kind == ModelState::Case::loading; }));
  ASSERT_TRUE(healthUntil(ModelState::Case::ready));
  EXPECT_NE(modelLog().find("[app] Downloaded " + BASE_MODEL().file), std::string::npos) << modelLog();
  EXPECT_TRUE(errorLines().empty() ||
              errorLines().front().find("app_download/download") != std::string::npos);
}

}  // namespace
}  // namespace tessaly::testing
