#pragma once
// A delegate with a bundle of its own whose llama-x64 folder holds the stand-in server, a port of
// its own, a catalog of two entries (a small one and a bigger one a step above it) on a 16 GB
// machine, the model log and the error lines, all on virtual time.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "AppDelegate.h"
#include "core/ErrorReports.h"
#include "core/ModelFiles.h"
#include "core/ModelTestSupport.h"
#include "core/UsageEvents.h"
#include "platform/appkit/Alert.h"
#include "platform/foundation/Bundle.h"
#include "platform/foundation/Clock.h"
#include "platform/foundation/Process.h"
#include "platform/foundation/UserDefaults.h"
#include "support/TempHome.h"

namespace tessaly::testing {

namespace fs = std::filesystem;
namespace pf = platform::foundation;

inline const fs::path& standinProgram() {
  static const fs::path path = fs::path(TESSALY_BINARY_DIR) / "tools/llama-server-standin/llama-server";
  return path;
}

// A port nobody listens on now, from the system.
inline int freePort() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  int port = 0;
  if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
      getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0)
    port = ntohs(address.sin_port);
  close(fd);
  return port;
}

// Whether something listens on the port, asked for up to ten seconds.
inline bool listening(int port) {
  for (int i = 0; i < 2000; ++i) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    bool ok = connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    close(fd);
    if (ok) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return false;
}

inline std::string readFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream out;
  out << in.rdbuf();
  return out.str();
}

// What /proc says of a running process: its arguments (NUL-separated), environment, folder.
inline std::vector<std::string> procList(pid_t pid, const char* what) {
  std::string data = readFile("/proc/" + std::to_string(pid) + "/" + what);
  std::vector<std::string> out;
  std::size_t start = 0;
  for (std::size_t i = 0; i < data.size(); ++i) {
    if (data[i] != '\0') continue;
    out.push_back(data.substr(start, i - start));
    start = i + 1;
  }
  return out;
}

// A small file that the stand-in takes for a model.
inline std::string modelBytes(const std::string& id, std::size_t size = 64 * 1024) {
  std::string bytes = "GGUF";
  while (bytes.size() < size) bytes += "model " + id + "\n";
  bytes.resize(size);
  return bytes;
}

class ServerFixture : public ::testing::Test {
 protected:
  TempHome home;
  pf::ScopedVirtualClock clock;
  TempDir scratch;
  fs::path bundle;
  fs::path serverFolder;
  int port = 0;
  std::unique_ptr<ScopedCatalog> catalog;
  std::shared_ptr<AppDelegate> app;

  void SetUp() override {
    resetErrorReports();
    useCatalog({entry("qwen", 0), entry("big", 1)});
    bundle = scratch.path() / "Tessaly.app";
    fs::path real = fs::path(TESSALY_TEST_BUNDLE) / "Contents";
    fs::create_directories(bundle / "Contents/Resources");
    fs::create_symlink(real / "Info.plist", bundle / "Contents/Info.plist");
    fs::create_symlink(real / "Resources/en.lproj", bundle / "Contents/Resources/en.lproj");
    serverFolder = bundle / "Contents/Resources/llama-x64";
    fs::create_directories(serverFolder);
    fs::create_symlink(standinProgram(), serverFolder / "llama-server");
    pf::Bundle::setMainBundlePath(bundle);

    port = freePort();
    defaults().set("modelServerPort", port);
    defaults().set("model", "qwen");
    platform::appkit::setAlertResponder(
        [](platform::appkit::Alert&) { return platform::appkit::NSAlertFirstButtonReturn; });
    platform::appkit::takeShownAlerts();
    app = makeApp();
    setErrorLogSink([this](const std::string& line) {
      std::lock_guard lock(linesMutex_);
      errorLines_.push_back(line);
    });
  }

  void TearDown() override {
    if (app) {
      app->stopping = true;
      app->stopServer();
    }
    for (auto& p : extra_)
      if (p->isRunning()) {
        p->sendSignal(SIGKILL);
        p->waitUntilExit();
      }
    clock->runPending();
    setErrorLogSink(nullptr);
    platform::appkit::setAlertResponder(nullptr);
    pf::Bundle::setMainBundlePath("");
  }

  pf::UserDefaults& defaults() { return pf::UserDefaults::standard(); }

  void useCatalog(std::vector<ModelChoice> models, std::uint64_t memory = 16ull << 30) {
    catalog.reset();
    catalog = std::make_unique<ScopedCatalog>(std::move(models), memory);
  }

  std::shared_ptr<AppDelegate> makeApp() {
    auto made = std::make_shared<AppDelegate>();
    made->logURL = home.state() / "Tessaly/Tessaly-model.log";
    fs::create_directories(made->logURL->parent_path());
    std::ofstream(*made->logURL).flush();
    return made;
  }

  // Switches of the stand-in in the bundle, one NAME=value per entry.
  void switches(const std::vector<std::string>& lines, const fs::path& folder = {}) {
    std::ofstream out((folder.empty() ? serverFolder : folder) / "standin.conf");
    for (const auto& line : lines) out << line << "\n";
  }

  // The entry's file where localModelFile finds it.
  fs::path placeModel(const std::string& id, const std::string& bytes = {}) {
    const ModelChoice* model = modelWithID(id);
    fs::path file = MODELS_DIR() / id / model->file;
    fs::create_directories(file.parent_path());
    std::string content = bytes.empty() ? modelBytes(id) : bytes;
    std::ofstream(file, std::ios::binary) << content;
    // The catalog names the file's size; a file of another size is no model.
    std::vector<ModelChoice> models = MODELS();
    for (auto& m : models)
      if (m.id == id) m.bytes = static_cast<std::int64_t>(content.size());
    setModelsForTesting(std::move(models));
    return file;
  }

  std::string modelLog() { return readFile(*app->logURL); }

  std::vector<std::string> errorLines() {
    std::lock_guard lock(linesMutex_);
    return errorLines_;
  }

  std::vector<pf::Object> events(const std::string& name) {
    std::vector<pf::Object> out;
    for (auto& e : takeAppEvents())
      if (e["event"] == pf::Value(name)) out.push_back(*e["props"].asObject());
    return out;
  }

  bool runUntil(const std::function<bool()>& done, double seconds = 20) {
    return clock->runUntil(done, seconds);
  }

  bool logHas(const std::string& text, double seconds = 20) {
    return runUntil([&] { return modelLog().find(text) != std::string::npos; }, seconds);
  }

  // Asks for health until the state is `kind` (each answer arrives through the main queue).
  bool healthUntil(ModelState::Case kind, int tries = 200) {
    for (int i = 0; i < tries; ++i) {
      app->checkHealth();
      if (runUntil([&] { return app->modelState.kind == kind; }, 0.1)) return true;
    }
    return false;
  }

  // A child of the test that nobody else knows of; ended at the end of the test.
  std::shared_ptr<pf::Process> keep(std::shared_ptr<pf::Process> process) {
    extra_.push_back(process);
    return process;
  }

 private:
  std::mutex linesMutex_;
  std::vector<std::string> errorLines_;
  std::vector<std::shared_ptr<pf::Process>> extra_;
};

}  // namespace tessaly::testing
