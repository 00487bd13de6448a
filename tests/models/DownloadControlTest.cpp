// Driving a model download from the delegate: two real HTTP servers on 127.0.0.1 stand for the
// maker's download host and the hub, and the virtual clock runs the retry delays.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "AppDelegate.h"
#include "core/ErrorReports.h"
#include "core/ModelDownloader.h"
#include "core/ModelTestSupport.h"
#include "core/UsageEvents.h"
#include "fixtures/ClosedPort.h"
#include "fixtures/TestHttpServer.h"
#include "models/ServerStandIns.h"
#include "platform/appkit/Alert.h"
#include "platform/crypto/SHA256.h"
#include "platform/foundation/Clock.h"
#include "platform/foundation/UserDefaults.h"
#include "support/TempHome.h"

namespace tessaly {
namespace {
namespace fs = std::filesystem;
namespace pf = platform::foundation;
namespace appkit = platform::appkit;
using testing::ClosedPort;
using testing::pattern;
using testing::readAll;
using testing::serverCalls;
using testing::TestHttpServer;
using Outcome = ModelDownloader::Outcome;

// Takes the whole queue, so events with other names are lost as well. Ask once per step, and for
// the name that matters there.
std::vector<pf::Object> eventsNamed(const std::string& name) {
  std::vector<pf::Object> out;
  for (auto& e : takeAppEvents())
    if (e["event"] == pf::Value(name)) out.push_back(*e["props"].asObject());
  return out;
}

class DownloadControlTest : public ::testing::Test {
 protected:
  testing::TempHome home;
  pf::ScopedVirtualClock clock;
  TestHttpServer maker;
  TestHttpServer hub;
  // Optional so that pointAt and single tests can end one setting and begin another in mid-test.
  std::optional<testing::ScopedEnv> makerHost, hubHost;
  std::optional<testing::ScopedCatalog> catalog;
  const std::string content = pattern(3'000'000);
  ModelChoice model = testing::entry("qwen", 0);
  std::shared_ptr<AppDelegate> app = std::make_shared<AppDelegate>();
  fs::path destination;
  std::size_t logRead = 0;  // lines of the model log already looked at

  // The two hosts lay out the same file differently, so a request sent to the wrong host does not
  // match the path counted there.
  const std::string makerPath = "/models/owner/name/rev1/qwen-Q4_K_M.gguf";
  const std::string hubPath = "/owner/name/resolve/rev1/qwen-Q4_K_M.gguf";

  void SetUp() override {
    ASSERT_TRUE(testing::serverStandInsInUse())
        << "the real model-server operations are linked into this program; give these tests their seams";
    pointAt(maker.baseURL(), hub.baseURL());
    // The digest has to be set before the catalog is filled, because the catalog gets a copy of
    // the entry.
    model.sha256 = platform::crypto::hexString(platform::crypto::SHA256::hash(content));
    catalog.emplace(std::vector<ModelChoice>{model, testing::entry("other", 0)});
    destination = MODELS_DIR() / "qwen" / "qwen-Q4_K_M.gguf";
    resetErrorReports();
    serverCalls().clear();
    takeAppEvents();
    // As at launch: error lines go to the model log.
    app->logURL = home.state() / "Tessaly-model.log";
    // Leaves an empty log in place, so it can be read before the first line is written.
    std::ofstream(*app->logURL).close();
    // A weak reference, so the sink does not keep the delegate alive after its test.
    std::weak_ptr<AppDelegate> weak = app;
    setErrorLogSink([weak](const std::string& line) {
      if (auto self = weak.lock()) self->appLog(line);
    });
  }
  // A test may end with a transfer running or a retry waiting. Both are cancelled, after the sink
  // is gone, so neither carries on into the next test.
  void TearDown() override {
    setErrorLogSink(nullptr);
    if (app->downloader) app->downloader->cancel();
    if (app->retryWork) app->retryWork->cancel();
    appkit::setAlertResponder(nullptr);
  }

  void pointAt(const std::string& makerURL, const std::string& hubURL) {
    // Both old settings end before the new ones begin, so whatever ending them does to the
    // environment cannot undo the new values.
    makerHost.reset();
    hubHost.reset();
    makerHost.emplace("TESSALY_MAKER_DOWNLOAD_HOST", makerURL.c_str());
    hubHost.emplace("TESSALY_HUB_HOST", hubURL.c_str());
  }

  // What starting a model does before the first attempt.
  void startDownload() {
    app->retryDelay = 5.0;
    // Index 0 is the maker's host and 1 the hub. Together with the 5 s delay and the empty set of
    // failed sources this makes every start alike.
    app->sourceIndex = 0;
    app->failedSources.clear();
    app->downloadStarted.reset();
    app->download(model);
  }
  // Waits (in real time; the virtual clock stands still) until the running attempt's outcome
  // has been handled. A refused connection can be handled already, while the clock advanced.
  void finishAttempt() {
    // The delegate lets go of its downloader when it handles an outcome, so an empty pointer marks
    // the end of the attempt. The wait is limited to 30 s.
    ASSERT_TRUE(clock->runUntil([&] { return !app->downloader; }, 30)) << "the attempt did not end";
  }
  // The next attempt starts exactly `delay` seconds later, not earlier. Attempts are counted by
  // their first log line, since a quick one may have ended by the time the clock stops.
  void nextAttemptAfter(double delay) {
    // For a delay of 5 the clock first moves 4.999 s, where the count must be unchanged, then the
    // last 0.001 s, where it must be exactly one higher.
    const std::size_t before = attemptsMade();
    clock->advance(delay - 0.001);
    ASSERT_EQ(attemptsMade(), before) << "an attempt started before " << delay << " s";
    clock->advance(0.001);
    ASSERT_EQ(attemptsMade(), before + 1) << "no attempt after " << delay << " s";
  }
  // Reads the whole log each time and leaves logRead alone, so counting does not disturb
  // newLogLines. "Downloaded" and "Download paused" lines do not match.
  std::size_t attemptsMade() {
    std::istringstream in(readAll(*app->logURL));
    std::size_t n = 0;
    for (std::string line; std::getline(in, line);)
      if (line.find("Downloading http") != std::string::npos) ++n;
    return n;
  }
  // The model log's lines since the last call, without the "[app] " tag.
  std::vector<std::string> newLogLines() {
    std::vector<std::string> lines;
    std::istringstream in(readAll(*app->logURL));
    std::string line;
    // Counts every line of the file, while only those from logRead on are returned. With 3 lines
    // already seen and 5 in the file, the last two come back and logRead becomes 5.
    std::size_t n = 0;
    while (std::getline(in, line))
      if (n++ >= logRead) lines.push_back(line.rfind("[app] ", 0) == 0 ? line.substr(6) : line);
    logRead = n;
    return lines;
  }
  std::string downloadingLine(const std::string& url, std::int64_t have) {
    return "Downloading " + url + " to " + destination.string() + " (have " + std::to_string(have) +
           " bytes)";
  }
  // Gives starting() when no state was reported at all, so a test that must prove silence checks
  // the list itself for being empty.
  ModelState lastState() {
    return serverCalls().states.empty() ? ModelState::starting() : serverCalls().states.back().first;
  }
};

// Rate limits and server errors count as passing: the source is not given up, the attempts take
// turns between the hosts, and each wait is twice the one before.
TEST_F(DownloadControlTest, PassingFailuresAlternateSourcesWithGrowingDelays) {
  TestHttpServer::FileOptions makerAnswers, hubAnswers;
  // Statuses are used up one per request and the file is served after them. The maker's host
  // answers 429, then 503, and delivers on its third request, which is the fifth attempt overall.
  makerAnswers.statuses = {429, 503};
  hubAnswers.statuses = {503, 503};
  maker.serveBytes(makerPath, content, makerAnswers);
  hub.serveBytes(hubPath, content, hubAnswers);

  // Attempts alternate maker, hub, maker, hub; each passing failure is reported once.
  const struct {
    TestHttpServer* from;
    int status;
    double delayAfter;
  } attempts[] = {{&maker, 429, 5}, {&hub, 503, 10}, {&maker, 503, 20}, {&hub, 503, 40}};
  startDownload();
  std::size_t makerCount = 0, hubCount = 0;
  for (std::size_t i = 0; i < std::size(attempts); ++i) {
    const auto& a = attempts[i];
    SCOPED_TRACE("attempt " + std::to_string(i + 1));
    finishAttempt();
    (a.from == &maker ? makerCount : hubCount) += 1;
    // Both counters are compared after each attempt, so a request to the wrong host is noticed as
    // well as a missing one.
    EXPECT_EQ(maker.requestCount(makerPath), makerCount);
    EXPECT_EQ(hub.requestCount(hubPath), hubCount);
    std::string url = a.from == &maker ? maker.url(makerPath) : hub.url(hubPath);
    std::string code = "http_" + std::to_string(a.status);
    auto lines = newLogLines();
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0], downloadingLine(url, 0));
    EXPECT_EQ(lines[1], "[error] app_download/download " + code +
                            " model=qwen-alias recovered=true source=r2 | HTTP " + std::to_string(a.status));
    EXPECT_EQ(lines[2], "Download paused (HTTP " + std::to_string(a.status) + "), trying again in " +
                            std::to_string(static_cast<int>(a.delayAfter)) + " s from 127.0.0.1");
    EXPECT_EQ(lastState(), ModelState::downloading(0, 0, true));
    // Already points to the source of the next attempt. The log cannot show this, because both
    // servers have the same host name.
    EXPECT_EQ(app->sourceIndex, a.from == &maker ? 1 : 0);
    // Doubled as soon as the wait is set: after the 5 s wait it holds 10, and after the 40 s one
    // 60 instead of 80, as 60 s is the limit.
    EXPECT_EQ(app->retryDelay, std::min(a.delayAfter * 2, 60.0));
    auto reported = eventsNamed("error_occurred");
    ASSERT_EQ(reported.size(), 1u);
    EXPECT_EQ(reported[0], (pf::Object{{"area", "app_download"},
                                       {"stage", "download"},
                                       {"code", code},
                                       {"model", "qwen-alias"},
                                       {"source", "r2"},
                                       {"recovered", true}}));
    resetErrorReports();  // so the next report of the same key is written, not held back
    nextAttemptAfter(a.delayAfter);
  }

  // The fifth attempt, 5 + 10 + 20 + 40 s after the first, brings the file.
  finishAttempt();
  EXPECT_EQ(maker.requestCount(makerPath), 3u);
  EXPECT_EQ(readAll(destination), content);
  auto lines = newLogLines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], downloadingLine(maker.url(makerPath), 0));
  EXPECT_EQ(lines[1], "Downloaded qwen-Q4_K_M.gguf");
  auto downloaded = eventsNamed("app_model_downloaded");
  ASSERT_EQ(downloaded.size(), 1u);
  // 75,000 ms is the sum of the four waits, since the virtual clock stands still during the
  // transfers. Taking turns after passing failures does not count as switching the source.
  EXPECT_EQ(downloaded[0], (pf::Object{{"model", "qwen-alias"},
                                       {"source", "r2"},
                                       {"switched_source", false},
                                       {"download_ms", 75'000},
                                       {"resumed", false}}));
  EXPECT_EQ(serverCalls().startServer, std::vector<fs::path>{destination});
  EXPECT_FALSE(app->downloadStarted);
  EXPECT_EQ(app->retryDelay, 60.0);  // left as it was for the next start of a model
}

TEST_F(DownloadControlTest, AnOutageKeepsTheRhythmWithoutReports) {
  // Nothing listens on these ports, so connections are refused at once and no HTTP status ever
  // arrives.
  ClosedPort makerGone, hubGone;
  pointAt("http://127.0.0.1:" + std::to_string(makerGone.port()),
          "http://127.0.0.1:" + std::to_string(hubGone.port()));
  startDownload();
  // Doubling stops at 60 s and the retries go on at that pace. Unlike an HTTP error, a refused
  // connection is logged but never sent as an error event.
  for (double delay : {5.0, 10.0, 20.0, 40.0, 60.0, 60.0, 60.0}) {
    SCOPED_TRACE(delay);
    finishAttempt();
    auto lines = newLogLines();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0].rfind("Downloading http://127.0.0.1:", 0), 0u) << lines[0];
    EXPECT_EQ(lines[1].rfind("Download paused (", 0), 0u) << lines[1];
    std::string tail = "), trying again in " + std::to_string(static_cast<int>(delay)) + " s from 127.0.0.1";
    // The min keeps the start position from wrapping below zero when a line is shorter than the
    // expected ending.
    EXPECT_EQ(lines[1].substr(lines[1].size() - std::min(lines[1].size(), tail.size())), tail);
    EXPECT_EQ(lastState(), ModelState::downloading(0, 0, true));
    nextAttemptAfter(delay);
  }
  EXPECT_TRUE(eventsNamed("error_occurred").empty());
  EXPECT_EQ(app->retryDelay, 60.0);
}

// A 404 is final for its source: the index goes into failedSources and the other source is tried
// after a fixed 1 s. When both have failed, the model's state becomes failed.
TEST_F(DownloadControlTest, NotFoundMovesToTheOtherSourceThenGivesUp) {
  TestHttpServer::FileOptions missing;
  // Only the first request gets the 404. A mistaken second try would receive the file and show up
  // in the counts and in startServer.
  missing.statuses = {404};
  maker.serveBytes(makerPath, content, missing);
  hub.serveBytes(hubPath, content, missing);

  startDownload();
  finishAttempt();
  EXPECT_EQ(app->failedSources, (std::set<std::int64_t>{0}));
  auto lines = newLogLines();
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[1], "Download failed from 127.0.0.1: HTTP 404 for " + maker.url(makerPath));
  EXPECT_EQ(lines[2],
            "[error] app_download/download http_404 model=qwen-alias recovered=true source=r2 | "
            "HTTP 404 for " +
                maker.url(makerPath));
  EXPECT_EQ(lines[3], "Trying 127.0.0.1 instead");
  EXPECT_TRUE(serverCalls().states.empty()) << "the state keeps the last progress";
  // Moving to the other source does not use up a step of the growing delay.
  EXPECT_EQ(app->retryDelay, 5.0);

  resetErrorReports();  // the same key within a minute would only be counted
  nextAttemptAfter(1.0);
  EXPECT_EQ(app->sourceIndex, 1);
  finishAttempt();
  EXPECT_EQ(hub.requestCount(hubPath), 1u);
  EXPECT_EQ(app->failedSources, (std::set<std::int64_t>{0, 1}));
  lines = newLogLines();
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0], downloadingLine(hub.url(hubPath), 0));
  EXPECT_EQ(lines[1], "Download failed from 127.0.0.1: HTTP 404 for " + hub.url(hubPath));
  // recovered is false this time because no source is left to try.
  EXPECT_EQ(lines[2],
            "[error] app_download/download http_404 model=qwen-alias recovered=false source=r2 | "
            "HTTP 404 for " +
                hub.url(hubPath));
  EXPECT_EQ(lastState(), ModelState::failed());

  // Given up: nothing more is tried.
  clock->advance(600);
  EXPECT_FALSE(app->downloader);
  EXPECT_EQ(maker.requestCount(makerPath), 1u);
  EXPECT_EQ(hub.requestCount(hubPath), 1u);
  EXPECT_TRUE(serverCalls().startServer.empty());
}

TEST_F(DownloadControlTest, AfterTheMakersHostFailedTheHubIsRetried) {
  TestHttpServer::FileOptions missing, busy;
  missing.statuses = {404};
  busy.statuses = {503};
  maker.serveBytes(makerPath, content, missing);
  hub.serveBytes(hubPath, content, busy);
  startDownload();
  finishAttempt();  // maker: 404
  nextAttemptAfter(1.0);
  finishAttempt();  // hub: 503, and the hub again since the maker's host has failed
  // After a passing failure the index would normally go back to the maker's host. It stays at 1
  // because source 0 is among the failed ones.
  EXPECT_EQ(app->sourceIndex, 1);
  EXPECT_EQ(newLogLines().back(), "Download paused (HTTP 503), trying again in 5 s from 127.0.0.1");
  nextAttemptAfter(5.0);
  finishAttempt();
  EXPECT_EQ(maker.requestCount(makerPath), 1u);
  EXPECT_EQ(hub.requestCount(hubPath), 2u);
  auto downloaded = eventsNamed("app_model_downloaded");
  ASSERT_EQ(downloaded.size(), 1u);
  // 6,000 ms is the 1 s change of source plus the 5 s retry. The switch counts here because the
  // maker's host was given up for good.
  EXPECT_EQ(downloaded[0], (pf::Object{{"model", "qwen-alias"},
                                       {"source", "r2"},
                                       {"switched_source", true},
                                       {"download_ms", 6'000},
                                       {"resumed", false}}));
  EXPECT_EQ(serverCalls().startServer, std::vector<fs::path>{destination});
}

TEST_F(DownloadControlTest, ADigestMismatchStartsTheOtherSourceFromZero) {
  // A partial file from an earlier run, resumed from the maker's host, which sends wrong bytes.
  fs::create_directories(destination.parent_path());
  // The path is extended on a temporary copy, so destination keeps its name. The partial file
  // holds the first 1,000,000 correct bytes.
  std::ofstream(fs::path(destination) += ".part", std::ios::binary) << content.substr(0, 1'000'000);
  // Bytes of another pattern complete the file to the right length, so only the digest can tell
  // that it is wrong.
  maker.serveBytes(makerPath, pattern(3'000'000, 9));
  hub.serveBytes(hubPath, content);
  startDownload();
  finishAttempt();
  EXPECT_EQ(maker.requests(makerPath).at(0).header("range").value_or(""), "bytes=1000000-");
  // The partial file must go after a mismatch: otherwise the hub would be asked to continue bytes
  // that are already bad.
  EXPECT_FALSE(fs::exists(fs::path(destination) += ".part"));
  auto lines = newLogLines();
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[0], downloadingLine(maker.url(makerPath), 1'000'000));
  EXPECT_EQ(lines[2].rfind("[error] app_download/verify sha_mismatch model=qwen-alias recovered=true "
                           "source=r2 | the file's SHA-256 is ",
                           0),
            0u)
      << lines[2];
  // The last 70 characters are ", not " with 6 and the expected SHA-256 in hex with 64.
  EXPECT_EQ(lines[2].substr(lines[2].size() - 70), ", not " + model.sha256);

  nextAttemptAfter(1.0);
  finishAttempt();
  EXPECT_FALSE(hub.requests(hubPath).at(0).header("range")) << "the other source starts from zero";
  EXPECT_EQ(readAll(destination), content);
  auto downloaded = eventsNamed("app_model_downloaded");
  ASSERT_EQ(downloaded.size(), 1u);
  EXPECT_EQ(downloaded[0]["resumed"], pf::Value(true));  // as it was at the first attempt
  EXPECT_EQ(downloaded[0]["switched_source"], pf::Value(true));
  EXPECT_EQ(downloaded[0]["download_ms"], pf::Value(1'000));
}

TEST_F(DownloadControlTest, AHostSendingMoreThanTheCatalogsSizeFailsOnlyItsOwnSource) {
  // The catalog's size bounds the download: a host that sends more is failed by name, and what
  // it sent is not kept to spoil the other source's resume.
  model.bytes = static_cast<std::int64_t>(content.size());
  // The catalog holds a copy made in SetUp, so it is built again to carry the new size.
  catalog.reset();
  catalog.emplace(std::vector<ModelChoice>{model, testing::entry("other", 0)});
  maker.route(makerPath, [&](const TestHttpServer::Request&) {
    TestHttpServer::Response r;
    // 5,000,000 bytes against a catalog size of 3,000,000. The first part is correct, so the
    // excess alone has to fail the source.
    r.body = content + pattern(2'000'000, 5);
    r.omitContentLength = true;  // nothing announced: only the bytes themselves tell
    return r;
  });
  hub.serveBytes(hubPath, content);
  startDownload();
  finishAttempt();
  EXPECT_EQ(app->failedSources, (std::set<std::int64_t>{0}));
  // The partial file is emptied but still there. A size of zero means the next request carries no
  // range.
  EXPECT_EQ(fs::file_size(fs::path(destination) += ".part"), 0u);
  auto lines = newLogLines();
  ASSERT_EQ(lines.size(), 4u);
  const std::string message =
      "127.0.0.1 sent more than the model's 3000000 bytes, for " + maker.url(makerPath);
  EXPECT_EQ(lines[1], "Download failed from 127.0.0.1: " + message);
  EXPECT_EQ(lines[2],
            "[error] app_download/download too_large model=qwen-alias recovered=true source=r2 | " + message);

  nextAttemptAfter(1.0);
  finishAttempt();
  EXPECT_FALSE(hub.requests(hubPath).at(0).header("range")) << "nothing of the maker's bytes was kept";
  EXPECT_EQ(readAll(destination), content);
  EXPECT_EQ(serverCalls().startServer, std::vector<fs::path>{destination});
}

TEST_F(DownloadControlTest, ACutTransferResumesAndTheTimeCountsEveryAttempt) {
  TestHttpServer::FileOptions cut, slow;
  // The connection ends after 1,000,000 bytes, which stay in the partial file for the next
  // attempt, even though that one goes to the other host.
  cut.cutAfter = 1'000'000;
  // The remaining 2,000,000 bytes make 20 chunks of 0.05 s each, which leaves time to move the
  // clock while the transfer is still running.
  slow.chunkBytes = 100'000;
  slow.delayPerChunk = 0.05;  // the remaining 2 MB take about a second
  maker.serveBytes(makerPath, content, cut);
  hub.serveBytes(hubPath, content, slow);
  startDownload();
  finishAttempt();  // cut: a passing failure of the network, never reported
  EXPECT_EQ(fs::file_size(fs::path(destination) += ".part"), 1'000'000u);
  EXPECT_TRUE(eventsNamed("error_occurred").empty());
  EXPECT_EQ(lastState().paused, true);

  nextAttemptAfter(5.0);
  EXPECT_EQ(newLogLines().back(), downloadingLine(hub.url(hubPath), 1'000'000));
  // Once the hub's answer is in, 7.34 s more pass before the transfer ends: 12.34 s in all.
  ASSERT_TRUE(
      clock->runUntil([&] { return lastState() == ModelState::downloading(1'000'000, 3'000'000, false); }));
  clock->advance(7.34);
  finishAttempt();
  EXPECT_EQ(hub.requests(hubPath).at(0).header("range").value_or(""), "bytes=1000000-");
  EXPECT_EQ(readAll(destination), content);
  auto downloaded = eventsNamed("app_model_downloaded");
  ASSERT_EQ(downloaded.size(), 1u);
  // 5 s of waiting and 7.34 s of transfer make 12.34 s, reported as 12,300 ms in whole tenths of a
  // second. resumed stays false although the second attempt continued a partial file: it tells
  // whether one was there at the first attempt.
  EXPECT_EQ(downloaded[0], (pf::Object{{"model", "qwen-alias"},
                                       {"source", "r2"},
                                       {"switched_source", false},
                                       {"download_ms", 12'300},
                                       {"resumed", false}}));
}

TEST_F(DownloadControlTest, TerminationSilencesTheTransferAndKeepsThePartialFile) {
  TestHttpServer::FileOptions slow;
  // 60 chunks of 0.02 s take about 1.2 s, so the quit below comes in mid-transfer, once more than
  // 200,000 bytes are on disk.
  slow.chunkBytes = 50'000;
  slow.delayPerChunk = 0.02;
  maker.serveBytes(makerPath, content, slow);
  startDownload();
  fs::path partial = fs::path(destination) += ".part";
  ASSERT_TRUE(clock->runUntil([&] { return fs::exists(partial) && fs::file_size(partial) > 200'000; }));
  app->applicationWillTerminate();
  auto states = serverCalls().states.size();
  // The condition is never true, so this uses up its full second and gives late progress or a late
  // outcome the chance to show itself.
  clock->runUntil([] { return false; }, 1.0);  // the rest of the transfer would take about a second
  clock->advance(600);
  EXPECT_EQ(serverCalls().states.size(), states) << "no progress after termination";
  // Handling an outcome would have cleared the pointer. It is still set and marked cancelled, so
  // the end of the transfer never reached the delegate.
  EXPECT_TRUE(app->downloader && app->downloader->cancelled);  // no outcome was handled
  EXPECT_TRUE(serverCalls().startServer.empty());
  EXPECT_TRUE(eventsNamed("app_model_downloaded").empty());
  EXPECT_GT(fs::file_size(partial), 0u);
  EXPECT_LT(fs::file_size(partial), content.size());
  EXPECT_FALSE(fs::exists(destination));
  // One request to both hosts together: quitting does not set off a retry either.
  EXPECT_EQ(maker.requestCount(makerPath) + hub.requestCount(hubPath), 1u);
}

TEST_F(DownloadControlTest, StrayOutcomesAndRetriesForAnotherModelChangeNothing) {
  hub.serveBytes(hubPath, content);
  // A retry for a model that is no longer current is dropped.
  pf::UserDefaults::standard().set("model", "other");
  app->retryDownload(model, 5);
  clock->advance(5);
  EXPECT_FALSE(app->downloader);
  EXPECT_EQ(maker.requestCount(makerPath) + hub.requestCount(hubPath), 0u);

  // An outcome from a downloader that is no longer the delegate's.
  auto stale = ModelDownloader::make(*platform::net::URL::parse(hub.url(hubPath)), destination, model.sha256,
                                     model.bytes);
  auto current = ModelDownloader::make(*platform::net::URL::parse(hub.url(hubPath)), destination,
                                       model.sha256, model.bytes);
  app->downloader = current;
  // All three kinds are sent, since each would leave its own trace if accepted: a failed source, a
  // longer delay or a started server.
  for (const auto& outcome :
       {Outcome::failed("HTTP 404", "http_404"), Outcome::retry("HTTP 503", "http_503"), Outcome::done()}) {
    app->downloadFinished(stale, model, destination, "r2", outcome);
    EXPECT_EQ(app->downloader, current);
  }
  EXPECT_TRUE(app->failedSources.empty());
  EXPECT_EQ(app->retryDelay, 5.0);
  EXPECT_TRUE(serverCalls().states.empty());
  EXPECT_TRUE(serverCalls().startServer.empty());
  EXPECT_TRUE(newLogLines().empty());
  // This downloader was never started, so it is let go here and TearDown has nothing to cancel.
  app->downloader.reset();
}

TEST_F(DownloadControlTest, AnEntryWithoutSourcesFailsInsteadOfWaitingForever) {
  // Without a repository neither host has an address for the file. The failure is set within the
  // call to download, before the clock moves at all.
  model.repo = "";
  startDownload();
  EXPECT_FALSE(app->downloader);
  EXPECT_EQ(lastState(), ModelState::failed());
  EXPECT_EQ(newLogLines(), std::vector<std::string>{"No download source for qwen"});
  clock->advance(600);
  EXPECT_FALSE(app->downloader);
}

TEST_F(DownloadControlTest, TheDiskFullAlertNamesTheRoomNeeded) {
  std::vector<std::string> answeredFor;
  // Answers the alert at once, so the test does not wait for a click, and notes which alert was
  // asked.
  appkit::setAlertResponder([&](appkit::Alert& alert) {
    answeredFor.push_back(alert.messageText);
    return appkit::NSAlertFirstButtonReturn;
  });
  // Drops alerts recorded earlier, so the count below belongs to this call alone.
  appkit::takeShownAlerts();
  ModelChoice big = model;
  big.name = "Qwen 2.5 7B";
  // For a file of 4.5 GB the text asks for 6.5 GB, 2 GB more than the download itself.
  big.bytes = 4'500'000'000;
  app->showDiskFull(big);
  EXPECT_EQ(answeredFor, std::vector<std::string>{"Not enough disk space"});
  auto alerts = appkit::takeShownAlerts();
  ASSERT_EQ(alerts.size(), 1u);
  EXPECT_EQ(alerts[0].alertStyle, appkit::AlertStyle::warning);
  EXPECT_EQ(alerts[0].buttons.size(), 1u);  // the default button only
  EXPECT_EQ(alerts[0].informativeText,
            "Qwen 2.5 7B needs about 6.5 GB of free space. Free some space, then choose the model again.");
  auto diskFull = eventsNamed("app_model_disk_full");
  ASSERT_EQ(diskFull.size(), 1u);
  EXPECT_EQ(diskFull[0], (pf::Object{{"model", "qwen-alias"}}));
  // No choice may remain stored, since the text tells the user to choose the model again.
  EXPECT_EQ(pf::UserDefaults::standard().object("model"), std::nullopt);
}

// The host alone decides: the hub's domain and its subdomains give "hf", everything else "r2". The
// last case has a path in the hub's layout and is still "r2", as in the download tests above.
TEST(DownloadSourceLabel, HubOrMaker) {
  const std::pair<const char*, const char*> cases[] = {
      {"https://huggingface.co/o/n/resolve/r/f.gguf", "hf"},
      {"https://cdn-lfs.huggingface.co/x", "hf"},
      {"https://models.example.com/models/o/n/r/f.gguf", "r2"},
      {"http://127.0.0.1:8080/o/n/resolve/r/f.gguf", "r2"},
  };
  for (const auto& [url, label] : cases)
    EXPECT_EQ(downloadSourceLabel(*platform::net::URL::parse(url)), label) << url;
}

}  // namespace
}  // namespace tessaly
