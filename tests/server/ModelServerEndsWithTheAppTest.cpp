// The built Tessaly and its llama-server: however the application ends, a SIGKILL included,
// the model server it started goes with it instead of holding the model and the port.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/ModelServer.h"
#include "fixtures/Helpers.h"
#include "platform/foundation/FileHandle.h"
#include "platform/foundation/Json.h"
#include "platform/foundation/Process.h"
#include "server/ServerFixture.h"

extern char** environ;

namespace tessaly::testing {
namespace {
using namespace std::chrono_literals;

// The parent's id and the state letter of a process, from /proc; absent once it has gone.
struct ProcState {
  pid_t parent = 0;
  char state = '?';
};
std::optional<ProcState> procState(pid_t pid) {
  auto stat = pf::files::read("/proc/" + std::to_string(pid) + "/stat");
  if (!stat) return std::nullopt;
  auto close = stat->rfind(')');
  if (close == std::string::npos || close + 4 >= stat->size()) return std::nullopt;
  ProcState out;
  out.state = (*stat)[close + 2];
  out.parent = static_cast<pid_t>(std::atol(stat->c_str() + close + 4));
  return out;
}

// Whether something accepts a connection on the port right now.
bool accepting(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  ::close(fd);
  return ok;
}

bool ended(pid_t pid) {
  auto state = procState(pid);
  return !state || state->state == 'Z' || state->state == 'X';
}

TEST(ModelServerWithTheApp, AKilledApplicationTakesItsModelServerWithIt) {
  TempHome home;
  const int statusPort = freePort(), modelPort = freePort();
  // The model is on disk and chosen, so the launch starts the bundled stand-in at once.
  const fs::path model = home.data() / "Tessaly/Models/qwen/qwen2.5-1.5b-instruct-q4_k_m.gguf";
  fs::create_directories(model.parent_path());
  std::ofstream(model) << "GGUF stand-in weights";
  // Of the catalog's size, as only the model itself is; sparse, so it takes no room.
  auto catalog = pf::parseJSON(
      pf::files::read(fs::path(TESSALY_TEST_BUNDLE) / "Contents/Resources/models.json").value_or(""));
  ASSERT_TRUE(catalog && catalog->find("models") && catalog->find("models")->asArray());
  std::optional<std::int64_t> bytes;
  for (const auto& entry : *catalog->find("models")->asArray())
    if (entry.string("id") == "qwen") bytes = entry.integer("bytes");
  ASSERT_TRUE(bytes);
  fs::resize_file(model, static_cast<std::uintmax_t>(*bytes));
  fs::create_directories(home.config() / "Tessaly");
  std::ofstream(home.config() / "Tessaly/preferences.json") << R"({"model": "qwen"})";

  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) {
    std::string entry = *e;
    if (entry.rfind("TESSALY_", 0) == 0 && entry.rfind("TESSALY_BUNDLE=", 0) != 0) continue;
    env.push_back(entry);
  }
  env.push_back("TESSALY_INSTANCE=server-ends" + std::to_string(getpid()));
  env.push_back("TESSALY_STATUS_SERVER_PORT=" + std::to_string(statusPort));
  env.push_back("TESSALY_MODEL_SERVER_PORT=" + std::to_string(modelPort));
  env.push_back("TESSALY_HUB_HOST=http://127.0.0.1:9");  // nothing may leave the machine
  HelperOptions options;
  options.environment = env;
  options.output = home.path() / "app.log";
  const fs::path exe = fs::path(TESSALY_TEST_BUNDLE) / "Contents/MacOS/Tessaly";
  pid_t app = startHelper({exe.string()}, options);
  ASSERT_GT(app, 0);
  struct Ender {
    pid_t& pid;
    ~Ender() {
      if (pid > 0) endHelper(pid, 0);
    }
  } endApp{app};

  // Its llama-server: the bundle's program on our port, a child of the application.
  const fs::path server = fs::path(TESSALY_TEST_BUNDLE) / "Contents/Resources/llama-x64/llama-server";
  pid_t standin = 0;
  ASSERT_TRUE(eventually([&] {
    for (pid_t pid : pf::processesRunning({server}, modelserver::portArguments(modelPort)))
      if (auto state = procState(pid); state && state->parent == app) standin = pid;
    return standin > 0;
  })) << "no llama-server was started\n"
      << pf::files::read(home.path() / "app.log").value_or("");
  ASSERT_TRUE(listening(modelPort));

  ASSERT_EQ(::kill(app, SIGKILL), 0);
  int status = 0;
  ASSERT_EQ(::waitpid(app, &status, 0), app);
  app = -1;
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);

  const bool gone = eventually([&] { return ended(standin); }, 20s);
  if (!gone) ::kill(standin, SIGKILL);  // ours, started by the application this test started
  EXPECT_TRUE(gone) << "llama-server outlived the application that started it";
  EXPECT_TRUE(eventually([&] { return !accepting(modelPort); }, 10s)) << "the model port is still taken";
}

}  // namespace
}  // namespace tessaly::testing
