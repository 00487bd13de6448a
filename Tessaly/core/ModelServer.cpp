// Supervision of llama-server: the model state and its texts, starting the model (server or
// download), clearing stray servers on our port, the child process with its command line and
// log, its unexpected end, and stopping it. The health poll is in HealthCheck.cpp and the speed
// check in SpeedCheck.cpp: the model-choice tests stand in for exactly the operations here, and
// a program that links those two must not pull these in with them.
#include <signal.h>

#include "AppDelegate.h"
#include "core/DownloadProgressView.h"
#include "core/ErrorReports.h"
#include "core/Hardware.h"
#include "core/Localization.h"
#include "core/ModelChoice.h"
#include "core/ModelDownloader.h"
#include "core/ModelFiles.h"
#include "core/ModelServer.h"
#include "core/Settings.h"
#include "core/UsageEvents.h"
#include "platform/appkit/Alert.h"
#include "platform/appkit/Application.h"
#include "platform/appkit/AttributedString.h"
#include "platform/foundation/Clock.h"
#include "platform/foundation/FileHandle.h"
#include "platform/foundation/Process.h"
#include "platform/foundation/Text.h"
#include "platform/foundation/UserDefaults.h"

namespace tessaly {
namespace fs = std::filesystem;
namespace pf = platform::foundation;
namespace net = platform::net;
namespace appkit = platform::appkit;

namespace {

pf::UserDefaults& defaults() { return pf::UserDefaults::standard(); }

// Servers of ours on `port` left by an earlier run, or by one that crashed.
std::vector<pid_t> straysOn(int port) {
  return pf::processesRunning(modelserver::serverExecutables(), modelserver::portArguments(port));
}

int signalStrays(int port, int signal) {
  return pf::signalProcessesRunning(modelserver::serverExecutables(), modelserver::portArguments(port),
                                    signal);
}

}  // namespace

void AppDelegate::setState(const ModelState& state, const std::optional<std::string>& text) {
  const bool same = state == modelState;
  modelState = state;

  std::string own;
  switch (state.kind) {
    case ModelState::Case::downloading:
      own = L("safari_app_downloading", {currentModel().name});
      break;
    case ModelState::Case::starting:
      own = L("safari_app_starting");
      break;
    case ModelState::Case::loading:
      own = L("safari_app_loading_model", {currentModel().name});
      break;
    case ModelState::Case::ready:
      own = L("safari_app_ready", {currentModel().name});
      break;
    case ModelState::Case::failed:
      own = L("safari_app_failed");
      break;
  }
  stateText = text ? *text : own;

  if (state.kind == ModelState::Case::downloading) {
    if (stateLine) {
      stateLine->title = stateText;
      stateLine->attributedTitle = appkit::AttributedString(stateText, appkit::Font::menuFont(0));
    }
    if (progressItem) progressItem->hidden = false;
    ensureProgressView()->show(state.received, state.total, state.paused);
  } else {
    if (stateLine) {
      stateLine->attributedTitle.reset();
      stateLine->title = stateText;
    }
    if (!same && progressItem) progressItem->hidden = true;
  }
  refreshStatusButton();
}

void AppDelegate::startModel() {
  if (Hardware::unsupported()) {
    const std::string text = L("safari_app_unsupported_mac");
    setState(ModelState::failed(), text);
    if (!defaults().boolForKey("unsupportedShown")) {
      defaults().set("unsupportedShown", true);
      record("app_mac_unsupported", {{"ram_gb", Hardware::memoryGB()}});
      appkit::Application::shared().activate();
      appkit::Alert alert;
      alert.alertStyle = appkit::AlertStyle::warning;
      alert.messageText = text;
      alert.informativeText = L("safari_app_unsupported_mac_text");
      alert.runModal();
    }
    return;
  }

  if (downloader) {
    downloader->cancel();  // marks it cancelled, cancels its transfer and ends its session
    downloader.reset();
  }
  if (retryWork) {
    retryWork->cancel();
    retryWork.reset();
  }
  retryDelay = 5.0;
  sourceIndex = 0;
  failedSources.clear();

  ModelChoice model = currentModel();
  if (auto file = localModelFile(model)) {
    startServer(*file);
    return;
  }
  setState(ModelState::downloading(0, 0, false));
  downloadStarted.reset();
  download(model);
}

bool AppDelegate::serverStillRunning() { return !straysOn(settings::modelServerPort()).empty(); }

void AppDelegate::startServer(const fs::path& modelFile) {
  const int port = settings::modelServerPort();

  // A server left by an earlier run (or a crashed one) still holds our port. Only our own
  // server program on exactly this port is ended: the user's other processes, whatever their
  // command lines mention, are theirs.
  if (signalStrays(port, SIGTERM) > 0) {
    for (int pass = 0; pass < modelserver::kStrayPasses; ++pass)
      if (serverStillRunning()) pf::clock().sleep(modelserver::kStraySleep);
    if (serverStillRunning()) {
      signalStrays(port, SIGKILL);
      // SIGKILL is delivered at once but the end takes a moment; until then the port is taken
      // and the new server could not listen.
      for (int pass = 0; pass < modelserver::kStrayPasses && serverStillRunning(); ++pass)
        pf::clock().sleep(modelserver::kStraySleep);
    }
  }

  const fs::path folder = modelserver::serverFolder();
  const fs::path executable = modelserver::serverExecutable();
  if (!modelserver::isExecutableFile(executable)) {
    reportError("app_server", "start", "unavailable", {{"model", currentModel().alias}},
                "llama-server is missing from the app (llama-x64)");
    setState(ModelState::failed());
    return;
  }

  appLog("Starting llama-server with " + modelFile.string());

  auto process = pf::Process::make();
  process->executableURL = executable;
  process->currentDirectoryURL = folder;
  // However the application ends (a crash, a kill), the server goes with it rather than
  // holding the model in memory and the port until the next launch clears it as a stray.
  process->endsWithParent = true;
  pf::Process::Environment environment = pf::Process::currentEnvironment();
  environment["LD_LIBRARY_PATH"] = folder.string();
  process->environment = std::move(environment);
  if (logURL) {
    // O_APPEND, like appLog: the server's lines and ours land whole at the end of the one file.
    if (auto handle = pf::FileHandle::forWriting(*logURL, /*append=*/true)) {
      handle->seekToEnd();
      process->standardOutput = pf::StandardIO::fileHandle(*handle);
      process->standardError = pf::StandardIO::fileHandle(*handle);
    }
  }
  process->arguments = modelserver::serverArguments(modelFile, currentModel().alias, port);

  std::weak_ptr<AppDelegate> weak = weakSelf();
  process->terminationHandler = [weak](pf::Process& ended) {
    auto self = weak.lock();
    // Ends the application asked for, and ends of a server that was since replaced, are no news.
    if (!self || self->stopping || self->server.get() != &ended) return;
    self->appLog("llama-server stopped (exit " + pf::formatInt(ended.terminationStatus()) + ")");
    const char* stage = self->modelState.kind == ModelState::Case::ready ? "exit" : "load";
    reportError("app_server", stage, exitCode(ended),
                {{"model", self->currentModel().alias}, {"ram_gb", Hardware::memoryGB()}}, "");
    self->setState(ModelState::failed());
  };

  pf::Error error;
  if (!process->run(&error)) {
    reportError("app_server", "start", "exec_failed", {{"model", currentModel().alias}},
                "couldn't start llama-server: " + error.localizedDescription());
    setState(ModelState::failed());
    return;
  }
  server = process;
  setState(ModelState::loading());
}

void AppDelegate::stopServer() {
  if (!server || !server->isRunning()) return;
  server->terminate();
  // The grace is measured on the child itself: it ends in real time whatever clock runs the
  // application, and waiting on it returns the moment it has gone.
  if (!server->waitUntilExit(modelserver::kStopGrace)) server->sendSignal(SIGKILL);
  server->waitUntilExit();
}

}  // namespace tessaly
