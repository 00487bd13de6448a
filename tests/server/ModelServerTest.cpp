// Supervision of llama-server with real child processes: the stand-in from the build tree in a
// bundle of the test's own, on a port of the test's own.
#include <signal.h>

#include "ServerFixture.h"
#include "core/Localization.h"
#include "core/ModelServer.h"
#include "fixtures/TestHttpServer.h"
#include "platform/appkit/Menu.h"
#include "platform/foundation/FileHandle.h"
#include "platform/net/URLSession.h"

namespace tessaly::testing {
namespace {
namespace net = platform::net;
namespace appkit = platform::appkit;
using Case = ModelState::Case;

class ModelServerTest : public ServerFixture {};

// Sends one chat completion to the server and forgets it.
void postCompletion(int port) {
  // The completion handler is empty because the crash scenario kills the server on this very
  // request, so no useful reply may come. The test watches the process end instead.
  net::URLRequest request(modelserver::serverURL(port, "/v1/chat/completions"), 10);
  request.httpMethod = "POST";
  request.setValue("application/json", "Content-Type");
  request.httpBody = R"({"messages":[{"role":"user","content":"she dont"}]})";
  net::URLSession::shared()->dataTask(request, [](auto, auto, auto) {})->resume();
}

TEST_F(ModelServerTest, DownloadThenStartThenLoadThenReady) {
  TestHttpServer hub;
  std::string bytes = modelBytes("qwen", 300 * 1024);
  fs::path original = scratch.path() / "original.gguf";
  std::ofstream(original, std::ios::binary) << bytes;
  ModelChoice small = entry("qwen", 0);
  // The hash and size are taken from the same bytes the hub serves, so the catalog entry matches
  // the download. A mismatch here would test a refused file instead of a start.
  small.sha256 = *sha256Hex(original);
  small.bytes = static_cast<std::int64_t>(bytes.size());
  useCatalog({small, entry("big", 1)});
  hub.serveBytes("/owner/name/resolve/rev1/qwen-Q4_K_M.gguf", bytes);
  defaults().set("hubHost", hub.baseURL());
  fs::path loaded = scratch.path() / "loaded";
  switches({"LLAMA_STANDIN_LOAD_SECONDS=0", "LLAMA_STANDIN_LOAD_UNTIL=" + loaded.string()});

  // The list starts with the state before the launch, and the helper below appends only when the
  // state differs from the last one noted. Repeated polls in the same state therefore add nothing.
  std::vector<Case> seen{app->modelState.kind};
  auto note = [&] {
    if (seen.back() != app->modelState.kind) seen.push_back(app->modelState.kind);
  };
  app->startModel();
  // The state has to be set before startModel returns: the clock has not been run yet, and no byte
  // count or total is known.
  EXPECT_EQ(app->modelState, ModelState::downloading(0, 0, false));
  note();
  ASSERT_TRUE(runUntil([&] {
    // Noting inside the condition catches the states passed on the way, not just the one that ends
    // the wait.
    note();
    return app->modelState.kind == Case::loading;
  }));
  ASSERT_TRUE(app->server && app->server->isRunning());

  // Exactly the command line, folder and library path of the design (once the program runs:
  // the exec may still be setting up its arguments when the launch returns).
  ASSERT_TRUE(logHas("standin: loading model"));
  pid_t pid = app->server->processIdentifier();
  fs::path file = MODELS_DIR() / "qwen" / "qwen-Q4_K_M.gguf";
  // The comparison is by element and in order, so an added, dropped or moved option fails the
  // test. Index 0 is the program's path as it was launched.
  std::vector<std::string> expected = {(serverFolder / "llama-server").string(),
                                       "-m",
                                       file.string(),
                                       "--alias",
                                       "qwen-alias",
                                       "--host",
                                       "127.0.0.1",
                                       "--port",
                                       std::to_string(port),
                                       "-c",
                                       "16384",
                                       "--parallel",
                                       "2",
                                       "--jinja",
                                       "--reasoning-budget",
                                       "0",
                                       "-ngl",
                                       "0"};
  EXPECT_EQ(procList(pid, "cmdline"), expected);
  // The links and lists under /proc show what the child really got, not what the application meant
  // to give it.
  EXPECT_EQ(fs::read_symlink("/proc/" + std::to_string(pid) + "/cwd"), serverFolder);
  auto environment = procList(pid, "environ");
  // Just this one entry is looked for, since the rest of the environment depends on the machine
  // running the test.
  EXPECT_NE(std::find(environment.begin(), environment.end(), "LD_LIBRARY_PATH=" + serverFolder.string()),
            environment.end());

  // Still loading: the server answers 503 and the state stays.
  app->checkHealth();
  ASSERT_TRUE(logHas("request: GET /health 503"));
  clock->runPending();
  EXPECT_EQ(app->modelState.kind, Case::loading);

  std::ofstream(loaded).flush();
  ASSERT_TRUE(healthUntil(Case::ready));
  note();
  // The first entry is the state before startModel. Loading stands once although several polls met
  // it, because equal neighbours are not noted twice.
  EXPECT_EQ(seen, (std::vector<Case>{Case::starting, Case::downloading, Case::loading, Case::ready}));
  EXPECT_EQ(app->stateText, L("safari_app_ready", {"Model qwen"}));

  // The server's own lines and ours share the model log.
  std::string log = modelLog();
  EXPECT_NE(log.find("[app] Starting llama-server with " + file.string() + "\n"), std::string::npos) << log;
  EXPECT_NE(log.find("standin: model loaded"), std::string::npos) << log;

  // A stop the application asks for is no failure.
  auto process = app->server;
  // The flag has to be up before the stop, since it marks the coming end as wanted. With it set,
  // the state stays ready and no error line is written even after the queued work has run.
  app->stopping = true;
  app->stopServer();
  EXPECT_FALSE(process->isRunning());
  EXPECT_EQ(process->terminationReason(), pf::Process::TerminationReason::exit);
  EXPECT_EQ(process->terminationStatus(), 0);
  clock->runPending();
  EXPECT_EQ(app->modelState.kind, Case::ready);
  EXPECT_TRUE(errorLines().empty());
}

TEST_F(ModelServerTest, UnexpectedEndsAreReportedAndFail) {
  // Whether the server had become ready decides the reported kind: an end before that is
  // app_server/load, one after it app_server/exit. An exit with code 3 gives exit_3 in the error
  // line and "exit 3" in the log. A crash by signal 11 gives signal_11 in the error line, while
  // the log line still reads "exit 11".
  struct Scenario {
    const char* name;
    std::vector<std::string> switches;
    std::string modelBytes;  // empty: a good model file
    bool becomeReady;
    std::string line;
    std::string stopped;
  } scenarios[] = {
      {"exit while loading",
       {"LLAMA_STANDIN_LOAD_SECONDS=0", "LLAMA_STANDIN_EXIT_WHILE_LOADING=3"},
       "",
       false,
       "[error] app_server/load exit_3 model=qwen-alias ram_gb=16",
       "[app] llama-server stopped (exit 3)\n"},
      {"a file that is no model",
       {"LLAMA_STANDIN_LOAD_SECONDS=0"},
       "not a model",
       false,
       "[error] app_server/load exit_1 model=qwen-alias ram_gb=16",
       "[app] llama-server stopped (exit 1)\n"},
      {"crash while ready",
       {"LLAMA_STANDIN_LOAD_SECONDS=0", "LLAMA_STANDIN_CRASH_ON_REQUEST=1"},
       "",
       true,
       "[error] app_server/exit signal_11 model=qwen-alias ram_gb=16",
       "[app] llama-server stopped (exit 11)\n"},
  };
  for (const auto& s : scenarios) {
    SCOPED_TRACE(s.name);
    resetErrorReports();
    app = makeApp();
    placeModel("qwen", s.modelBytes);
    switches(s.switches);
    // Lines from earlier scenarios may still be there, so the count is taken now and the check
    // below asks for exactly one more.
    std::size_t before = errorLines().size();

    app->startModel();
    // With the model file already on disk there is no download, and the state is loading as soon
    // as startModel returns.
    ASSERT_EQ(app->modelState.kind, Case::loading);
    if (s.becomeReady) {
      ASSERT_TRUE(healthUntil(Case::ready));
      // The crash is set off by a request, and it is sent only after ready so that the end counts
      // as one of a running server.
      postCompletion(port);
    }
    ASSERT_TRUE(runUntil([&] { return app->modelState.kind == Case::failed; }));
    auto lines = errorLines();
    ASSERT_EQ(lines.size(), before + 1);
    EXPECT_EQ(lines.back(), s.line);
    EXPECT_NE(modelLog().find(s.stopped), std::string::npos) << modelLog();
    EXPECT_EQ(app->stateText, L("safari_app_failed"));

    // Nothing restarts it, and the health poll leaves an ended server alone.
    app->checkHealth();
    // The handle of the ended process is still held at this point. A poll that ignored its end
    // could change the state, and a restart would show as a running process below.
    clock->runPending();
    EXPECT_EQ(app->modelState.kind, Case::failed);
    EXPECT_FALSE(app->server->isRunning());
  }
}

TEST_F(ModelServerTest, AServerThatCannotStartIsReportedOnce) {
  placeModel("qwen");
  // The first two cases share one report: a file without execute permission counts as missing. The
  // third passes that check but holds neither a program nor a script header, so the exec itself
  // fails with ENOEXEC and the system's text for it ends the line. The permissions of the first
  // case go unused, as no file is written.
  struct Scenario {
    const char* name;
    std::optional<std::string> content;  // absent: no file at all
    fs::perms permissions;
    std::string line;
  } scenarios[] = {
      {"missing", std::nullopt, fs::perms::none,
       "[error] app_server/start unavailable model=qwen-alias | llama-server is missing from the app "
       "(llama-x64)"},
      {"not executable", "#!/bin/sh\n", fs::perms::owner_read | fs::perms::owner_write,
       "[error] app_server/start unavailable model=qwen-alias | llama-server is missing from the app "
       "(llama-x64)"},
      {"no program", "not a program", fs::perms::owner_all,
       "[error] app_server/start exec_failed model=qwen-alias | couldn't start llama-server: " +
           pf::Error::posix(ENOEXEC).localizedDescription()},
  };
  for (const auto& s : scenarios) {
    SCOPED_TRACE(s.name);
    resetErrorReports();
    app = makeApp();
    std::size_t before = errorLines().size();
    fs::remove(serverFolder / "llama-server");
    if (s.content) {
      std::ofstream(serverFolder / "llama-server") << *s.content;
      fs::permissions(serverFolder / "llama-server", s.permissions);
    }
    app->startModel();
    // The clock is not run before these checks: a failed start must be known when startModel
    // returns, and it must leave no process handle behind.
    EXPECT_EQ(app->modelState.kind, Case::failed);
    EXPECT_FALSE(app->server);
    auto lines = errorLines();
    ASSERT_EQ(lines.size(), before + 1);
    EXPECT_EQ(lines.back(), s.line);
  }
}

TEST_F(ModelServerTest, TheLlamaServerPathSettingRunsThatServerInItsFolder) {
  placeModel("qwen");
  fs::path elsewhere = scratch.path() / "real";
  fs::create_directories(elsewhere);
  // The setting names a link whose target lies in another folder. The checks below expect the
  // working folder and library path to be the link's folder, so resolving the link before the
  // launch would break them.
  fs::create_symlink(standinProgram(), elsewhere / "llama-server");
  switches({"LLAMA_STANDIN_LOAD_SECONDS=0"}, elsewhere);
  fs::remove(serverFolder / "llama-server");  // the bundle's is not needed
  defaults().set("llamaServerPath", (elsewhere / "llama-server").string());
  app->startModel();
  ASSERT_TRUE(app->server);
  ASSERT_TRUE(healthUntil(Case::ready));
  pid_t pid = app->server->processIdentifier();
  EXPECT_EQ(procList(pid, "cmdline").at(0), (elsewhere / "llama-server").string());
  EXPECT_EQ(fs::read_symlink("/proc/" + std::to_string(pid) + "/cwd"), elsewhere);
  auto environment = procList(pid, "environ");
  EXPECT_NE(std::find(environment.begin(), environment.end(), "LD_LIBRARY_PATH=" + elsewhere.string()),
            environment.end());
}

TEST_F(ModelServerTest, StopGivesGraceThenKills) {
  placeModel("qwen");
  // A server that heeds SIGTERM ends by itself with status 0. One that ignores it must be killed,
  // which shows as an uncaught signal with the signal's number, SIGKILL, as the status.
  struct Scenario {
    bool ignoresTerm;
    pf::Process::TerminationReason reason;
    int status;
  } scenarios[] = {{false, pf::Process::TerminationReason::exit, 0},
                   {true, pf::Process::TerminationReason::uncaughtSignal, SIGKILL}};
  for (const auto& s : scenarios) {
    SCOPED_TRACE(s.ignoresTerm ? "ignores SIGTERM" : "ends on SIGTERM");
    app = makeApp();
    switches({"LLAMA_STANDIN_LOAD_SECONDS=0", s.ignoresTerm ? "LLAMA_STANDIN_IGNORE_SIGTERM=1" : ""});
    app->startModel();
    ASSERT_TRUE(app->server);
    // The signal must find the stand-in's own disposition in place, not the default one.
    ASSERT_TRUE(logHas("HTTP server listening"));
    auto process = app->server;
    app->stopping = true;
    app->stopServer();
    // Nothing is waited for between the stop and this check, so stopServer must not return before
    // the process has ended, even when it takes the kill.
    EXPECT_FALSE(process->isRunning());
    EXPECT_EQ(process->terminationReason(), s.reason);
    EXPECT_EQ(process->terminationStatus(), s.status);
    EXPECT_EQ(app->server, process) << "the handle stays until a restart clears it";
    clock->runPending();
    // An end by SIGKILL is no error either when the application asked for the stop.
    EXPECT_TRUE(errorLines().empty());
  }
}

TEST_F(ModelServerTest, AStrayServerOnThePortIsClearedFirst) {
  placeModel("qwen");
  fs::path strayModel = placeModel("big");
  switches({"LLAMA_STANDIN_LOAD_SECONDS=0"});
  struct Scenario {
    bool ignoresTerm;
    pf::Process::TerminationReason reason;
    int status;
  } scenarios[] = {{false, pf::Process::TerminationReason::exit, 0},
                   {true, pf::Process::TerminationReason::uncaughtSignal, SIGKILL}};
  int n = 0;
  for (const auto& s : scenarios) {
    SCOPED_TRACE(s.ignoresTerm ? "stray ignores SIGTERM" : "stray ends on SIGTERM");
    app = makeApp();
    // A server of an earlier run: started elsewhere, still holding our port.
    fs::path strayFolder = scratch.path() / ("stray" + std::to_string(n++));
    fs::create_directories(strayFolder);
    fs::create_symlink(standinProgram(), strayFolder / "llama-server");
    // Switches are set per folder, so the stray can ignore SIGTERM while the application's own
    // server, run from the bundle, does not.
    switches({"LLAMA_STANDIN_LOAD_SECONDS=0", s.ignoresTerm ? "LLAMA_STANDIN_IGNORE_SIGTERM=1" : ""},
             strayFolder);
    fs::path strayLog = strayFolder / "log";
    auto stray = keep(pf::Process::make());
    stray->executableURL = strayFolder / "llama-server";
    stray->arguments = modelserver::serverArguments(strayModel, "stray", port);
    std::ofstream(strayLog).flush();
    auto out = pf::FileHandle::forWriting(strayLog, true);
    ASSERT_TRUE(out);
    stray->standardOutput = pf::StandardIO::fileHandle(*out);
    ASSERT_TRUE(stray->run());
    // The stray must be fully up before the application starts. Otherwise the signal could reach
    // it before it ignores SIGTERM, and the second round would see the wrong kind of end.
    ASSERT_TRUE(runUntil([&] { return readFile(strayLog).find("model loaded") != std::string::npos; }));

    app->startModel();
    EXPECT_TRUE(stray->waitUntilExit(5));
    // The way the stray ended tells which step of the clearing did it: exit 0 for the polite
    // signal, SIGKILL for the one that ignored it.
    EXPECT_EQ(stray->terminationReason(), s.reason);
    EXPECT_EQ(stray->terminationStatus(), s.status);
    ASSERT_TRUE(app->server && app->server->isRunning());
    EXPECT_NE(app->server->processIdentifier(), stray->processIdentifier());
    // The port is ours: the new server answers as itself.
    ASSERT_TRUE(healthUntil(Case::ready));
    EXPECT_TRUE(errorLines().empty());
    // Each round ends its own server, because the next round's stray has to bind the same port.
    app->stopping = true;
    app->stopServer();
  }
}

TEST_F(ModelServerTest, OnlyOurServerOnOurPortIsEndedByTheClearing) {
  placeModel("qwen");
  fs::path bigModel = placeModel("big");
  switches({"LLAMA_STANDIN_LOAD_SECONDS=0"});
  const std::string ourPort = std::to_string(port);
  // A loop keeps the shell itself running with its full command line, where a single command might
  // be run in its place. The words that follow it after -c become the shell's positional
  // parameters: they show in the process list but are never executed.
  const std::string loop = "while :; do sleep 0.2; done";
  // Programs of the user that name llama-server and our port, none of them our server.
  fs::path lookalikeFolder = scratch.path() / "lookalike";
  fs::create_directories(lookalikeFolder);
  // A copy, because a link would leave /bin/sh as the program file of the process. This way the
  // file is truly called llama-server and differs from ours by its folder.
  fs::copy_file("/bin/sh", lookalikeFolder / "llama-server");
  fs::permissions(lookalikeFolder / "llama-server", fs::perms::owner_all);
  // Each decoy misses one part of the match. The first three carry our port among their arguments
  // but run another program, and the last runs our program with another port.
  struct Decoy {
    const char* name;
    fs::path program;
    std::vector<std::string> arguments;
  } decoys[] = {
      {"a remote shell starting a server elsewhere",
       "/bin/sh",
       {"-c", loop, "ssh", "gpu-box", "llama-server", "-m", "m.gguf", "--port", ourPort}},
      {"an editor on notes about the server",
       "/bin/sh",
       {"-c", loop, "vim", "notes-about-llama-server", "--port", ourPort}},
      {"another program called llama-server",
       lookalikeFolder / "llama-server",
       {"-c", loop, "-m", "m.gguf", "--port", ourPort}},
      {"our server on another port", serverFolder / "llama-server",
       modelserver::serverArguments(bigModel, "other", freePort())},
  };
  std::vector<std::shared_ptr<pf::Process>> running;
  for (const auto& d : decoys) {
    auto p = keep(pf::Process::make());
    p->executableURL = d.program;
    p->arguments = d.arguments;
    p->standardOutput = pf::StandardIO::nullDevice();
    p->standardError = pf::StandardIO::nullDevice();
    ASSERT_TRUE(p->run()) << d.name;
    running.push_back(p);
  }
  // A real stray: the stand-in holding our port.
  fs::path strayLog = scratch.path() / "stray.log";
  std::ofstream(strayLog).flush();
  auto stray = keep(pf::Process::make());
  stray->executableURL = serverFolder / "llama-server";
  stray->arguments = modelserver::serverArguments(bigModel, "stray", port);
  auto out = pf::FileHandle::forWriting(strayLog, true);
  ASSERT_TRUE(out);
  stray->standardOutput = pf::StandardIO::fileHandle(*out);
  ASSERT_TRUE(stray->run());
  ASSERT_TRUE(
      runUntil([&] { return readFile(strayLog).find("HTTP server listening") != std::string::npos; }));
  // Every decoy runs its own program by now, its command line in place.
  for (std::size_t i = 0; i < running.size(); ++i)
    ASSERT_TRUE(runUntil([&] { return procList(running[i]->processIdentifier(), "cmdline").size() > 2; }))
        << decoys[i].name;

  app->startModel();
  // The stray has both the program and the port, so it must go while the decoys stay.
  EXPECT_TRUE(stray->waitUntilExit(10));
  ASSERT_TRUE(app->server && app->server->isRunning());
  ASSERT_TRUE(healthUntil(Case::ready));
  // A switch of model clears the port again, with the same care.
  app->switchModel(*modelWithID("big"));
  // Here the server to be replaced is the application's own, started a moment ago, and the new one
  // has to get the same port.
  ASSERT_TRUE(app->server && app->server->isRunning());
  ASSERT_TRUE(healthUntil(Case::ready));
  // Checked after both clearings, so a decoy ended by either of them is noticed.
  for (std::size_t i = 0; i < running.size(); ++i) EXPECT_TRUE(running[i]->isRunning()) << decoys[i].name;
  EXPECT_TRUE(errorLines().empty());
}

TEST(ModelServerPort, TheServerIsFoundByTheArgumentsItIsGiven) {
  auto arguments = modelserver::serverArguments("/m.gguf", "a", 4731);
  // The port has to match as a whole argument beside its option. Against 4731, the shorter 473
  // would pass a prefix test, and 47311 would pass one the other way round, so both must be
  // refused.
  EXPECT_TRUE(pf::holdsAdjacent(arguments, modelserver::portArguments(4731)));
  EXPECT_FALSE(pf::holdsAdjacent(arguments, modelserver::portArguments(473)));
  EXPECT_FALSE(pf::holdsAdjacent(arguments, modelserver::portArguments(47311)));
  EXPECT_EQ(modelserver::serverExecutables().size(), 1u);
  EXPECT_EQ(modelserver::serverExecutables().front().filename(), "llama-server");
  EXPECT_EQ(modelserver::serverExecutables().front().parent_path().filename(), "llama-x64");
}

TEST_F(ModelServerTest, UnsupportedMachineFailsWithOneAlert) {
  // 4ull << 30 is 4 GiB of memory, which the event below reports as ram_gb 4. The model is on
  // disk, so a missing file cannot be the cause of the failure.
  useCatalog({entry("qwen", 0), entry("big", 1)}, 4ull << 30);
  placeModel("qwen");
  // The second start fails in the same way but must add neither an alert nor an event. The stored
  // unsupportedShown flag is what remembers that the user was told.
  for (int launch = 0; launch < 2; ++launch) {
    app->startModel();
    EXPECT_EQ(app->modelState.kind, Case::failed);
    EXPECT_EQ(app->stateText, L("safari_app_unsupported_mac"));
    EXPECT_FALSE(app->server);
    EXPECT_FALSE(app->downloader);
  }
  auto alerts = appkit::takeShownAlerts();
  ASSERT_EQ(alerts.size(), 1u);
  EXPECT_EQ(alerts[0].messageText, L("safari_app_unsupported_mac"));
  EXPECT_EQ(alerts[0].informativeText, L("safari_app_unsupported_mac_text"));
  EXPECT_EQ(alerts[0].alertStyle, appkit::AlertStyle::warning);
  auto unsupported = events("app_mac_unsupported");
  ASSERT_EQ(unsupported.size(), 1u);
  EXPECT_EQ(unsupported[0]["ram_gb"], pf::Value(4));
  EXPECT_TRUE(defaults().boolForKey("unsupportedShown"));
}

TEST_F(ModelServerTest, StateTextsAndTheProgressItem) {
  app->stateLine = appkit::MenuItem::make();
  app->progressItem = appkit::MenuItem::make();
  // Hidden at first, so the first downloading step has to show it.
  app->progressItem->hidden = true;
  // Without a text the state's own wording is used. The last two steps hold the same failed state
  // and differ in the text alone, so a given text must be shown even when the state does not
  // change.
  struct Step {
    ModelState state;
    std::optional<std::string> text;
    std::string shown;
    bool progressHidden;
  } steps[] = {
      {ModelState::downloading(0, 0, false), std::nullopt, L("safari_app_downloading", {"Model qwen"}),
       false},
      {ModelState::downloading(10, 100, true), std::nullopt, L("safari_app_downloading", {"Model qwen"}),
       false},
      {ModelState::starting(), std::nullopt, L("safari_app_starting"), true},
      {ModelState::loading(), std::nullopt, L("safari_app_loading_model", {"Model qwen"}), true},
      {ModelState::ready(), std::nullopt, L("safari_app_ready", {"Model qwen"}), true},
      {ModelState::failed(), std::nullopt, L("safari_app_failed"), true},
      {ModelState::failed(), "given", "given", true},
  };
  for (const auto& step : steps) {
    app->setState(step.state, step.text);
    EXPECT_EQ(app->modelState, step.state);
    EXPECT_EQ(app->stateText, step.shown);
    EXPECT_EQ(app->stateLine->title, step.shown);
    EXPECT_EQ(app->progressItem->hidden, step.progressHidden) << step.shown;
  }
  // Setting the same state again (the health poll's "ready" every 2 s) leaves the item alone.
  app->setState(ModelState::ready());
  // Shown by hand while the state is ready. If the repeated ready were treated as a change, it
  // would hide the item again and the check would fail.
  app->progressItem->hidden = false;
  app->setState(ModelState::ready());
  EXPECT_FALSE(app->progressItem->hidden);
  // If L merely gave back the key, the comparisons above would match key against key and prove
  // nothing.
  EXPECT_NE(L("safari_app_ready", {"x"}), "safari_app_ready") << "the strings are in the bundle";
}

// ---- The health poll, against a server whose answers the test chooses ----------------------------

class HealthTest : public ServerFixture {
 protected:
  TestHttpServer model;
  // The route handlers run outside the test's thread, so the values they share with the test are
  // atomic.
  std::atomic<int> healthStatus{503};
  std::atomic<int> completionStatus{200};
  std::atomic<bool> holdHealth{false};
  std::atomic<bool> holdCompletion{false};

  void SetUp() override {
    ServerFixture::SetUp();
    defaults().set("modelServerPort", model.port());
    model.route("/health", [this](const TestHttpServer::Request&) {
      while (holdHealth) std::this_thread::sleep_for(std::chrono::milliseconds(5));
      // The status is read after the hold has ended, so a value set while the request waits is the
      // one sent.
      TestHttpServer::Response r;
      r.status = healthStatus;
      r.body = "{}";
      return r;
    });
    model.route("/v1/chat/completions", [this](const TestHttpServer::Request&) {
      while (holdCompletion) std::this_thread::sleep_for(std::chrono::milliseconds(5));
      TestHttpServer::Response r;
      r.status = completionStatus;
      r.body = "{}";
      return r;
    });
    // The poll needs a running process as well as an answering port. The two are separate here, so
    // the process can be replaced while the same HTTP server goes on answering.
    app->server = sleeper();
    app->setState(ModelState::loading());
  }

  void TearDown() override {
    // The holds are released before the base class cleans up. A test that failed early may have
    // left one on, and its handler would go on looping.
    holdHealth = false;
    holdCompletion = false;
    ServerFixture::TearDown();
  }

  // A running child that stands for the server process.
  std::shared_ptr<pf::Process> sleeper() {
    auto p = keep(pf::Process::make());
    p->executableURL = "/bin/sleep";
    p->arguments = {"600"};
    // A function that returns a value cannot use ASSERT_TRUE, which returns without one.
    EXPECT_TRUE(p->run());
    return p;
  }

  // One health request, its answer applied (or not) on the main queue.
  void answerOnce() {
    // The count is taken before asking, so an earlier request cannot pass for this one.
    std::size_t asked = model.requestCount("/health");
    app->checkHealth();
    waitForBlock([&] { return model.requestCount("/health") > asked; });
  }

  // Waits in real time until the answer's block is on the virtual main queue, then runs it.
  void waitForBlock(const std::function<bool()>& requested) {
    // Older blocks are run first, so that a pending block afterwards can be taken for the awaited
    // answer. The wait is at most 2000 rounds of 5 ms, about 10 s, and then ends without a failure
    // of its own. The caller's checks decide.
    clock->runPending();
    for (int i = 0; i < 2000 && !(requested() && clock->pendingCount() > 0); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    clock->runPending();
  }
};

TEST_F(HealthTest, AnswersMoveTheState) {
  // A 200 makes either state ready, and a 503 takes even a ready server back to loading. A 500
  // says nothing about loading, so it leaves both states as they were.
  struct Step {
    int status;
    Case from;
    Case to;
  } steps[] = {
      {503, Case::loading, Case::loading}, {500, Case::loading, Case::loading},
      {200, Case::loading, Case::ready},   {200, Case::ready, Case::ready},
      {500, Case::ready, Case::ready},     {503, Case::ready, Case::loading},
  };
  for (const auto& step : steps) {
    app->setState(step.from == Case::ready ? ModelState::ready() : ModelState::loading());
    healthStatus = step.status;
    answerOnce();
    EXPECT_EQ(app->modelState.kind, step.to) << step.status;
  }
  // No answer at all (nothing listens): nothing changes.
  defaults().set("modelServerPort", freePort());
  app->checkHealth();
  // No request can be counted on a port where nobody listens, so just the block with the failed
  // answer is awaited. The state is still loading from the last step, 503 while ready.
  waitForBlock([] { return true; });
  EXPECT_EQ(app->modelState.kind, Case::loading);
}

TEST_F(HealthTest, TheFirstReadyRunsTheOwedSpeedCheckOnce) {
  defaults().set("speedCheckPending", true);
  defaults().set("model", "big");
  healthStatus = 200;
  answerOnce();
  ASSERT_EQ(app->modelState.kind, Case::ready);
  ASSERT_TRUE(runUntil([&] { return !app->speedCheckRunning; }));
  answerOnce();
  answerOnce();
  // Three ready answers have come by now, but the check was owed once, so one completion request
  // is all the server may have seen.
  EXPECT_EQ(model.requestCount("/v1/chat/completions"), 1u);
  auto checked = events("app_model_speed_checked");
  ASSERT_EQ(checked.size(), 1u);
  // The event carries the model's alias, while the setting above holds its id.
  EXPECT_EQ(checked[0]["model"], pf::Value("big-alias"));
  EXPECT_FALSE(defaults().boolForKey("speedCheckPending"));

  // The request as the design has it.
  auto request = model.requests("/v1/chat/completions").at(0);
  EXPECT_EQ(request.method, "POST");
  EXPECT_EQ(request.header("content-type"), "application/json");
  auto body = pf::parseJSON(request.body);
  ASSERT_TRUE(body);
  pf::Value expected = pf::Object{
      {"model", "big-alias"},
      {"temperature", 0},
      {"max_tokens", 400},
      {"messages",
       pf::Array{
           pf::Object{
               {"role", "system"},
               {"content",
                "Correct the grammar and spelling of each numbered sentence. Answer with the corrected "
                "sentences only, numbered the same way."}},
           pf::Object{
               {"role", "user"},
               {"content",
                "1. She dont like coffee in the morning.\n2. We was late for the meeting yesterday.\n3. "
                "The report have three main sections.\n4. He go to the gym every days.\n5. Their going "
                "to send the files tomorrow.\n6. I has finished the presentation already.\n7. The "
                "children plays in the garden after school.\n8. Can you borrow me your charger?\n9. "
                "She is more taller than her brother.\n10. Ich habe gestern nach Berlin gefahren."}}}},
  };
  // Both sides are compared as parsed values, so spacing in the body does not matter. The raw text
  // is printed if they differ.
  EXPECT_EQ(*body, expected) << request.body;
}

TEST_F(HealthTest, AnAnswerForAReplacedServerIsNotApplied) {
  // The first round is the control: with the same process the held 200 must make the state ready.
  // This shows that the second round stays at loading because of the replacement and not because
  // the answer got lost.
  for (bool replaced : {false, true}) {
    SCOPED_TRACE(replaced ? "replaced meanwhile" : "same server");
    app->server = sleeper();
    app->setState(ModelState::loading());
    healthStatus = 200;
    // The order matters: hold, ask, replace, release. Were the answer let go before the
    // replacement, it could be applied rightly and the case would not be tested.
    holdHealth = true;
    std::size_t asked = model.requestCount("/health");
    app->checkHealth();
    // The request is in the server's hands; now a switch of model starts another process.
    for (int i = 0; i < 2000 && model.requestCount("/health") == asked; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    if (replaced) app->server = sleeper();
    holdHealth = false;
    waitForBlock([] { return true; });
    EXPECT_EQ(app->modelState.kind, replaced ? Case::loading : Case::ready);
  }
}

TEST_F(HealthTest, SpeedChecksThatCountForNothing) {
  // A server error leaves the check owed for a later try. In the other two the flag is cleared
  // while the request is under way, so a good answer must change nothing, neither the flag nor the
  // chosen model.
  struct Scenario {
    const char* name;
    int status;
    std::function<void()> meanwhile;
    bool pendingAfter;
    std::string modelAfter;
  } scenarios[] = {
      {"server error", 500, nullptr, true, "big"},
      {"another model chosen meanwhile", 200,
       [] {
         pf::UserDefaults::standard().set("model", "qwen");
         pf::UserDefaults::standard().set("speedCheckPending", false);
       },
       false, "qwen"},
      {"check no longer owed", 200, [] { pf::UserDefaults::standard().set("speedCheckPending", false); },
       false, "big"},
  };
  for (const auto& s : scenarios) {
    SCOPED_TRACE(s.name);
    defaults().set("model", "big");
    defaults().set("speedCheckPending", true);
    completionStatus = s.status;
    holdCompletion = true;
    // The server's count runs on through the scenarios, so each one measures from its own start.
    std::size_t asked = model.requestCount("/v1/chat/completions");
    app->runSpeedCheckIfPending();
    ASSERT_TRUE(app->speedCheckRunning);
    app->runSpeedCheckIfPending();  // one at a time
    for (int i = 0; i < 2000 && model.requestCount("/v1/chat/completions") == asked; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    if (s.meanwhile) s.meanwhile();
    // The minute passes on the virtual clock while the reply is still held, so the application
    // measures it as part of the request. Advancing after the release could miss it.
    clock->advance(60);  // slow enough to step down, had it counted
    holdCompletion = false;
    ASSERT_TRUE(runUntil([&] { return !app->speedCheckRunning; }));
    // One more request than before, although the check was called twice: the second call found one
    // running and sent nothing.
    EXPECT_EQ(model.requestCount("/v1/chat/completions"), asked + 1);
    EXPECT_TRUE(events("app_model_speed_checked").empty());
    EXPECT_EQ(defaults().boolForKey("speedCheckPending"), s.pendingAfter);
    EXPECT_EQ(defaults().stringForKey("model"), s.modelAfter);
  }
}

}  // namespace
}  // namespace tessaly::testing
