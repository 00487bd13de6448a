#include "desktop/DisplayApplications.h"

#include <curl/curl.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <optional>

#include "fixtures/ClosedPort.h"

namespace tessaly::desktop {
namespace fs = std::filesystem;

namespace {

size_t collect(char* data, size_t size, size_t count, void* into) {
  static_cast<std::string*>(into)->append(data, size * count);
  return size * count;
}

// The body of a GET on 127.0.0.1, absent when nobody answers.
std::optional<std::string> get(int port, const std::string& path) {
  CURL* curl = curl_easy_init();
  if (!curl) return std::nullopt;
  std::string url = "http://127.0.0.1:" + std::to_string(port) + path, body;
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_TIMEOUT, 5L);
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, collect);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &body);
  bool ok = curl_easy_perform(curl) == CURLE_OK;
  curl_easy_cleanup(curl);
  if (!ok) return std::nullopt;
  return body;
}

std::string tail(const std::string& text, std::size_t bytes = 4000) {
  return text.size() <= bytes ? text : "..." + text.substr(text.size() - bytes);
}

int serial() {
  static std::atomic<int> next{0};
  return ++next;
}

// The built bundle with the catalog of the local model host's stand-in files, and the stand-in
// server whatever the build put into the bundle (as the demo does it).
fs::path testBundle(const fs::path& catalog) {
  fs::path built = TESSALY_TEST_BUNDLE;
  fs::path bundle = runFolder() / "Tessaly.app";
  std::error_code ec;
  fs::create_directories(bundle / "Contents/Resources/llama-x64", ec);
  for (const auto& entry : fs::directory_iterator(built / "Contents", ec))
    if (entry.path().filename() != "Resources")
      fs::create_symlink(entry.path(), bundle / "Contents" / entry.path().filename(), ec);
  for (const auto& entry : fs::directory_iterator(built / "Contents/Resources", ec)) {
    auto name = entry.path().filename();
    if (name != "models.json" && name != "llama-x64")
      fs::create_symlink(entry.path(), bundle / "Contents/Resources" / name, ec);
  }
  fs::create_symlink(fs::path(TESSALY_BINARY_DIR) / "tools/llama-server-standin/llama-server",
                     bundle / "Contents/Resources/llama-x64/llama-server", ec);
  fs::copy_file(catalog, bundle / "Contents/Resources/models.json", fs::copy_options::overwrite_existing, ec);
  return bundle;
}

}  // namespace

fs::path makeHome(const std::string& name) {
  fs::path home = runFolder() / (name + "-" + std::to_string(serial()));
  std::error_code ec;
  for (auto sub : {".config", ".local/share", ".local/state", ".cache"})
    fs::create_directories(home / sub, ec);
  return home;
}

Environment homeEnvironment(const fs::path& home) {
  return {{"HOME", home.string()},
          {"XDG_CONFIG_HOME", (home / ".config").string()},
          {"XDG_DATA_HOME", (home / ".local/share").string()},
          {"XDG_STATE_HOME", (home / ".local/state").string()},
          {"XDG_CACHE_HOME", (home / ".cache").string()},
          {"XDG_RUNTIME_DIR", std::nullopt},
          {"HF_HOME", std::nullopt}};
}

// ---- Tessaly ------------------------------------------------------------------------------------

std::string TessalyRun::start() {
  home_ = makeHome("tessaly");
  fs::path host = fs::path(TESSALY_BINARY_DIR) / "tools/model-host/tessaly-model-host";
  fs::path hub = runFolder() / "hub";
  fs::path catalog = runFolder() / "models.json";
  // The three ports are held together while they are chosen, so no two are the same: a port let
  // go at once can be handed out again before the program it went to (slow to start under a
  // sanitizer) has bound it. Each is let go just before its program starts.
  std::optional<testing::ClosedPort> hostHeld(std::in_place), statusHeld(std::in_place),
      modelHeld(std::in_place);
  const int hostPort = hostHeld->port();
  statusPort_ = statusHeld->port();
  const int modelPort = modelHeld->port();
  Child prepare;
  prepare.start(
      {host.string(), "--catalog", std::string(TESSALY_TEST_BUNDLE) + "/Contents/Resources/models.json",
       "--root", hub.string(), "--write-catalog", catalog.string(), "--bytes", "1048576", "--prepare-only"},
      {}, runFolder() / "model-host-prepare.txt");
  if (!waitUntil([&] { return !prepare.running(); }, 120) || !fs::exists(catalog))
    return "the model host could not lay out its files: " + prepare.outputText();
  fs::path bundle = testBundle(catalog);
  hostHeld.reset();
  host_.start(
      {host.string(), "--catalog", std::string(TESSALY_TEST_BUNDLE) + "/Contents/Resources/models.json",
       "--root", hub.string(), "--port", std::to_string(hostPort), "--bytes", "1048576", "--rate", "0"},
      {}, runFolder() / "model-host.txt");

  // A user who has seen the welcome once and has every-app mode on.
  fs::create_directories(home_ / ".config/Tessaly");
  std::ofstream(home_ / ".config/Tessaly/preferences.json")
      << R"({"everyApp": true, "everyAppWelcomeShown": true, "usageStatsNoticeShown": true})";

  Environment env = homeEnvironment(home_);
  env["TESSALY_BUNDLE"] = bundle.string();
  env["TESSALY_INSTANCE"] = "desktop" + std::to_string(getpid()) + "-" + std::to_string(serial());
  env["TESSALY_HUB_HOST"] = "http://127.0.0.1:" + std::to_string(hostPort);
  env["TESSALY_MAKER_DOWNLOAD_HOST"] = "";
  env["TESSALY_TELEMETRY_ENDPOINT"] = std::nullopt;
  env["TESSALY_STATUS_SERVER_PORT"] = std::to_string(statusPort_);
  env["TESSALY_MODEL_SERVER_PORT"] = std::to_string(modelPort);
  env["LLAMA_STANDIN_LOAD_SECONDS"] = "0.2";
  requests_ = runFolder() / ("model-requests-" + home_.filename().string() + ".txt");
  env["LLAMA_STANDIN_REQUEST_LOG"] = requests_.string();
  statusHeld.reset();
  modelHeld.reset();
  if (!app_.start({(bundle / "Contents/MacOS/Tessaly").string()}, env,
                  runFolder() / ("tessaly-" + home_.filename().string() + ".txt")))
    return "Tessaly could not be started";
  // Downloading, verifying and starting the model takes a while on a busy machine.
  if (!waitUntil([&] { return modelState() == std::optional<std::string>("ready") || !app_.running(); }, 180))
    return "the model never became ready (state " + modelState().value_or("none") + ")\n" + diagnostics();
  if (!app_.running()) return "Tessaly ended\n" + diagnostics();
  return {};
}

void TessalyRun::stop() {
  app_.stop();
  host_.stop();
}

std::optional<std::string> TessalyRun::modelState() const {
  auto answer = get(statusPort_, "/status");
  if (!answer) return std::nullopt;
  auto key = answer->find("\"state\"");
  if (key == std::string::npos) return std::nullopt;
  auto open = answer->find('"', answer->find(':', key) + 1);
  auto close = open == std::string::npos ? open : answer->find('"', open + 1);
  if (close == std::string::npos) return std::nullopt;
  return answer->substr(open + 1, close - open - 1);
}

std::string TessalyRun::diagnostics() const {
  return "--- every-app log\n" + tail(everyAppLog()) + "\n--- model log\n" + tail(modelLog(), 1500) +
         "\n--- output\n" + tail(output());
}

// ---- editors ------------------------------------------------------------------------------------

Element EditorRun::view() {
  if (view_) return view_;
  Element app = applicationOf(editor_.pid());
  if (!app) return {};
  view_ = findElement(app, [](const Element& e) { return e.roleName() == "text" && e.editable(); });
  return view_;
}

void EditorRun::stop() {
  view_ = Element();
  editor_.stop();
}

// ---- mousepad -----------------------------------------------------------------------------------

std::string MousepadRun::start(const std::string& text) {
  home_ = makeHome("mousepad");
  file_ = home_ / "notes.txt";
  std::ofstream(file_, std::ios::binary) << text;
  Environment env = homeEnvironment(home_);
  if (!editor_.start({"mousepad", "--disable-server", file_.string()}, env,
                     runFolder() / ("mousepad-" + home_.filename().string() + ".txt")))
    return "mousepad could not be started";
  if (!waitUntil([&] { return static_cast<bool>(view()) || !editor_.running(); }, 90))
    return "mousepad's text view never came onto the accessibility bus: " + editor_.outputText();
  return {};
}

// ---- gedit --------------------------------------------------------------------------------------

std::string GeditRun::start(const std::string& text) {
  home_ = makeHome("gedit");
  file_ = home_ / "letter.txt";
  std::ofstream(file_, std::ios::binary) << text;
  Environment env = homeEnvironment(home_);
  // Its defaults, whatever a desktop of this machine set, and nothing written to a settings store.
  env["GSETTINGS_BACKEND"] = "memory";
  if (!editor_.start({"gedit", "--standalone", file_.string()}, env,
                     runFolder() / ("gedit-" + home_.filename().string() + ".txt")))
    return "gedit could not be started";
  return {};
}

// ---- Chromium -----------------------------------------------------------------------------------

std::string ChromiumRun::start(const std::string& html, const std::string& waitFor) {
  home_ = makeHome("chromium");
  fs::path page = home_ / "page.html";
  std::ofstream(page, std::ios::binary) << html;
  Environment env = homeEnvironment(home_);
  std::vector<std::string> argv{"chromium",
                                "--force-renderer-accessibility",
                                "--user-data-dir=" + (home_ / "profile").string(),
                                "--no-first-run",
                                "--no-default-browser-check",
                                "--disable-background-networking",
                                "--disable-component-update",
                                "--disable-sync",
                                "--disable-gpu",
                                "--password-store=basic",
                                "--window-position=0,0",
                                "--window-size=1200,850"};
  // Its sandbox needs user namespaces, which a root session doesn't give it.
  if (geteuid() == 0) argv.push_back("--no-sandbox");
  argv.push_back("file://" + page.string());
  if (!browser_.start(argv, env, runFolder() / ("chromium-" + home_.filename().string() + ".txt")))
    return "chromium could not be started";
  if (!waitUntil([&] { return static_cast<bool>(named(waitFor)) || !browser_.running(); }, 120))
    return "the page never came onto the accessibility bus: " + browser_.outputText();
  if (!browser_.running()) return "chromium ended: " + browser_.outputText();
  return {};
}

Element ChromiumRun::named(const std::string& name) {
  Element app = applicationOf(browser_.pid());
  if (!app) return {};
  // Only the page is searched by name: asking the browser's own frame, whose tabs and windows
  // are renamed as the page loads, makes the accessibility library of this test program lose a
  // copy of an old name now and then (a leak of that library, which scripts/sanitize reports).
  Element page = findByRole(app, "document web");
  if (!page) return {};
  // Not the page itself, which is named by its title: a field labelled like the page would be
  // clicked in the page's middle instead, beside the field.
  return findElement(page,
                     [&](const Element& e) { return e.name() == name && e.roleName() != "document web"; });
}

void ChromiumRun::stop() { browser_.stop(); }

// ---- the entry window ----------------------------------------------------------------------------

std::string EntryWindowRun::start() {
  home_ = makeHome("entries");
  fs::path program = fs::path(TESSALY_BINARY_DIR) / "tools/entry-window/tessaly-entry-window";
  if (!window_.start({program.string(), "--title", "Entries"}, homeEnvironment(home_),
                     runFolder() / ("entries-" + home_.filename().string() + ".txt")))
    return "the entry window could not be started";
  if (!waitUntil([&] { return (entry() && password()) || !window_.running(); }, 90))
    return "the entries never came onto the accessibility bus: " + window_.outputText();
  return {};
}

Element EntryWindowRun::entry() { return findByRole(applicationOf(window_.pid()), "text"); }
Element EntryWindowRun::password() { return findByRole(applicationOf(window_.pid()), "password text"); }

void EntryWindowRun::stop() { window_.stop(); }

}  // namespace tessaly::desktop
