// The downloader against a real HTTP server on 127.0.0.1.
#include "core/ModelDownloader.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "core/ModelTestSupport.h"
#include "fixtures/TestHttpServer.h"
#include "fixtures/TestTlsProxy.h"
#include "platform/crypto/SHA256.h"
#include "platform/foundation/Clock.h"
#include "platform/foundation/MainLoop.h"
#include "support/TempHome.h"

namespace tessaly {
namespace {
namespace fs = std::filesystem;
namespace pf = platform::foundation;
using Outcome = ModelDownloader::Outcome;
using testing::pattern;
using testing::readAll;
using testing::ScopedEnv;
using testing::TestHttpServer;
using testing::TestTlsProxy;

}  // namespace
// GoogleTest finds this printer by argument-dependent lookup, so it sits in the type's namespace,
// between two unnamed ones. The enum value indexes the names, which must therefore stay in the
// order retry, failed, done.
void PrintTo(const ModelDownloadOutcome& o, std::ostream* os) {
  static const char* kinds[] = {"retry", "failed", "done"};
  *os << kinds[static_cast<int>(o.kind)] << "(" << o.message << ", " << o.code << ")";
}
namespace {

// Replaces whatever the file held. The temporary stream closes at the end of the statement, so the
// bytes are written out before the caller goes on.
void writeFile(const fs::path& path, const std::string& content) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << content;
}

class ModelDownloaderTest : public ::testing::Test {
 protected:
  // Members are initialised in the order they are declared: the destination is built from this
  // home folder, the partial path from the destination, and the digest from the content.
  testing::TempHome home;
  TestHttpServer server;
  const std::string content = pattern(5'000'000);
  const std::string digest = platform::crypto::hexString(platform::crypto::SHA256::hash(content));
  const fs::path destination = home.data() / "Tessaly/Models/qwen/model.gguf";
  // The suffix is added to a copy of the whole path, giving model.gguf.part beside the
  // destination. Tests place and inspect the downloader's unfinished file under this name.
  const fs::path partial = fs::path(destination) += ".part";

  struct Run {
    std::shared_ptr<ModelDownloader> downloader;
    std::optional<Outcome> outcome;
    // Counts the calls, since a second one would merely overwrite the outcome and go unseen.
    int finishCalls = 0;
    // Pairs of bytes received and total bytes, in order of arrival; progressTimes holds the time
    // of the report at the same index.
    std::vector<std::pair<std::int64_t, std::int64_t>> progress;
    std::vector<double> progressTimes;
  };

  // The catalog's size of the model; the content's own unless a test says otherwise.
  std::optional<std::int64_t> catalogBytes;

  // Returns while the transfer is still running, for tests that act in the middle of it;
  // download() waits for the outcome.
  std::shared_ptr<Run> start(const std::string& path, std::optional<std::string> sha = std::nullopt) {
    return startAt(server.url(path), std::move(sha));
  }

  std::shared_ptr<Run> startAt(const std::string& url, std::optional<std::string> sha = std::nullopt) {
    auto run = std::make_shared<Run>();
    run->downloader =
        ModelDownloader::make(*platform::net::URL::parse(url), destination, sha.value_or(digest),
                              catalogBytes.value_or(static_cast<std::int64_t>(content.size())));
    // The run owns the downloader and the downloader owns these callbacks. A shared pointer
    // captured here would close a cycle and keep both alive; with a weak one, a callback that
    // comes after the run is gone does nothing.
    std::weak_ptr<Run> weak = run;
    run->downloader->onProgress = [weak](std::int64_t r, std::int64_t t) {
      if (auto run = weak.lock()) {
        run->progress.emplace_back(r, t);
        // Taken from the replaceable clock, so that under a virtual clock the spacing between
        // reports can be measured exactly.
        run->progressTimes.push_back(pf::clock().uptime());
      }
    };
    run->downloader->onFinish = [weak](const Outcome& o) {
      if (auto run = weak.lock()) {
        run->outcome = o;
        ++run->finishCalls;
      }
    };
    run->downloader->start();
    return run;
  }

  std::shared_ptr<Run> download(const std::string& path, std::optional<std::string> sha = std::nullopt) {
    return downloadFrom(server.url(path), std::move(sha));
  }

  std::shared_ptr<Run> downloadFrom(const std::string& url, std::optional<std::string> sha = std::nullopt) {
    auto run = startAt(url, sha);
    // A fatal assertion can't be used in a function that returns a value, so after 30 seconds
    // without an outcome the run is returned with it empty. Callers have to check the outcome
    // before they dereference it.
    EXPECT_TRUE(pf::MainLoop::runUntil([&] { return run->outcome.has_value(); }, 30));
    // Exactly once: nothing further arrives.
    pf::MainLoop::runUntil([] { return false; }, 0.05);
    EXPECT_EQ(run->finishCalls, 1);
    return run;
  }
};

TEST_F(ModelDownloaderTest, FreshDownloadIsVerifiedAndMovedIntoPlace) {
  server.serveBytes("/m.gguf", content);
  auto run = download("/m.gguf");
  ASSERT_EQ(run->outcome, Outcome::done());
  EXPECT_EQ(readAll(destination), content);
  EXPECT_FALSE(fs::exists(partial));
  EXPECT_EQ(run->downloader->resumedFrom, 0);
  EXPECT_FALSE(server.requests("/m.gguf").at(0).header("range"));
  ASSERT_FALSE(run->progress.empty());
  EXPECT_EQ(run->progress.front(), std::make_pair(std::int64_t{0}, std::int64_t{5'000'000}));  // forced
  EXPECT_EQ(run->downloader->received, 5'000'000);
  EXPECT_EQ(run->downloader->total, 5'000'000);
}

TEST_F(ModelDownloaderTest, ACutTransferResumesFetchingOnlyTheMissingBytes) {
  TestHttpServer::FileOptions cut;
  cut.cutAfter = 2'000'000;
  server.serveBytes("/m.gguf", content, cut);
  auto first = download("/m.gguf");
  ASSERT_TRUE(first->outcome);
  EXPECT_EQ(first->outcome->kind, Outcome::Case::retry);
  // The outcome carries a general code, while the exact network error stays readable in urlError.
  EXPECT_EQ(first->outcome->code, "offline");  // the connection was lost
  EXPECT_EQ(first->downloader->urlError, pf::NSURLErrorNetworkConnectionLost);
  EXPECT_EQ(fs::file_size(partial), 2'000'000u);

  // A new downloader finds 2,000,000 bytes on disk, asks from that offset and needs only the other
  // 3,000,000. Its first report starts at the resume point, so progress doesn't fall back to zero.
  auto second = download("/m.gguf");
  EXPECT_EQ(second->downloader->resumedFrom, 2'000'000);
  EXPECT_EQ(server.requests("/m.gguf").at(1).header("range").value_or(""), "bytes=2000000-");
  ASSERT_EQ(second->outcome, Outcome::done());
  EXPECT_EQ(second->progress.front(), std::make_pair(std::int64_t{2'000'000}, std::int64_t{5'000'000}));
  EXPECT_EQ(readAll(destination), content);
}

TEST_F(ModelDownloaderTest, AServerThatIgnoresTheRangeStartsTheFileOver) {
  writeFile(partial, content.substr(0, 1'000'000));
  TestHttpServer::FileOptions ignore;
  // The server sends the whole file although a range was asked for. Appending it to the 1,000,000
  // bytes already there would give 6,000,000, so the old bytes must be dropped and progress starts
  // again at 0.
  ignore.ignoreRange = true;
  server.serveBytes("/m.gguf", content, ignore);
  auto run = download("/m.gguf");
  EXPECT_EQ(server.requests("/m.gguf").at(0).header("range").value_or(""), "bytes=1000000-");
  ASSERT_EQ(run->outcome, Outcome::done());
  EXPECT_EQ(run->progress.front(), std::make_pair(std::int64_t{0}, std::int64_t{5'000'000}));
  EXPECT_EQ(readAll(destination), content);
}

TEST_F(ModelDownloaderTest, RangeNotSatisfiableOnAPartialFile) {
  server.serveBytes("/m.gguf", content);
  // Complete: verified and moved.
  writeFile(partial, content);
  // The range would begin at byte 5000000 of a 5,000,000-byte file, which no server can satisfy.
  // With a complete partial file that is no failure: the digest decides whether it is moved into
  // place.
  auto complete = download("/m.gguf");
  EXPECT_EQ(complete->outcome, Outcome::done());
  EXPECT_EQ(readAll(destination), content);
  // Wrong bytes of the full size: the digest fails and the partial file goes.
  fs::remove(destination);
  writeFile(partial, pattern(5'000'000, 7));
  auto wrong = download("/m.gguf");
  ASSERT_TRUE(wrong->outcome);
  EXPECT_EQ(wrong->outcome->kind, Outcome::Case::failed);
  EXPECT_EQ(wrong->outcome->code, "sha_mismatch");
  EXPECT_FALSE(fs::exists(partial));
  EXPECT_FALSE(fs::exists(destination));
}

TEST_F(ModelDownloaderTest, StatusAnswers) {
  // Server errors and 429 may pass, so they end as retry; 404 and 403 fail the source, and only
  // these failures name the URL. 416 fails here because the partial file is empty, unlike a 416 on
  // a complete one.
  const struct {
    int status;
    Outcome::Case kind;
    std::string message;
  } cases[] = {
      {503, Outcome::Case::retry, "HTTP 503"},
      {429, Outcome::Case::retry, "HTTP 429"},
      {500, Outcome::Case::retry, "HTTP 500"},
      {404, Outcome::Case::failed, "HTTP 404 for " + server.url("/m.gguf")},
      {403, Outcome::Case::failed, "HTTP 403 for " + server.url("/m.gguf")},
      {416, Outcome::Case::failed, "HTTP 416 for " + server.url("/m.gguf")},  // nothing to resume
  };
  for (const auto& c : cases) {
    TestHttpServer::FileOptions options;
    options.statuses = {c.status};
    server.serveBytes("/m.gguf", content, options);
    auto run = download("/m.gguf");
    ASSERT_TRUE(run->outcome);
    EXPECT_EQ(*run->outcome, (Outcome{c.kind, c.message, "http_" + std::to_string(c.status)}));
    // An HTTP status is an answer, not a network error, so no URL error is recorded.
    EXPECT_FALSE(run->downloader->urlError);
    EXPECT_TRUE(fs::exists(partial));  // made empty by start(), kept
    EXPECT_EQ(fs::file_size(partial), 0u);
  }
}

TEST_F(ModelDownloaderTest, ADigestMismatchRemovesThePartialFile) {
  server.serveBytes("/m.gguf", content);
  // The digest is passed in capitals and expected back in lower case: it is normalised before it
  // is compared and before it appears in the message.
  std::string expected(64, 'a');
  auto run = download("/m.gguf", std::string(64, 'A'));
  ASSERT_TRUE(run->outcome);
  EXPECT_EQ(*run->outcome,
            Outcome::failed("the file's SHA-256 is " + digest + ", not " + expected, "sha_mismatch"));
  EXPECT_FALSE(fs::exists(partial));
  EXPECT_FALSE(fs::exists(destination));
}

TEST_F(ModelDownloaderTest, RedirectsAreFollowedOnlyWhereTheyMayGo) {
  server.serveBytes("/real.gguf", content);
  // The first hop is a relative path and the second an absolute URL, so both forms are followed
  // within one download.
  server.redirect("/m.gguf", "/cdn", 302);
  server.redirect("/cdn", server.url("/real.gguf"), 307);
  EXPECT_EQ(download("/m.gguf")->outcome, Outcome::done());

  // This hop leads to another host over plain http. It is refused, which ends as retry with the
  // general code "unknown"; the actual reason is found in urlError.
  server.redirect("/away.gguf", "http://downloads.example.com/m.gguf");
  auto away = download("/away.gguf");
  ASSERT_TRUE(away->outcome);
  EXPECT_EQ(away->outcome->kind, Outcome::Case::retry);
  EXPECT_EQ(away->outcome->code, "unknown");
  EXPECT_EQ(away->downloader->urlError,
            platform::net::NSURLErrorAppTransportSecurityRequiresSecureConnection);
}

TEST_F(ModelDownloaderTest, CancelMidTransferSilencesEverythingAndKeepsThePartialFile) {
  TestHttpServer::FileOptions slow;
  // 5,000,000 bytes in chunks of 50,000 make 100 chunks, about 2 seconds at 0.02 seconds each.
  // That leaves time to cancel once more than 100,000 bytes are on disk and well before the end.
  slow.chunkBytes = 50'000;
  slow.delayPerChunk = 0.02;
  server.serveBytes("/m.gguf", content, slow);
  auto run = start("/m.gguf");
  ASSERT_TRUE(pf::MainLoop::runUntil([&] { return !run->progress.empty(); }, 10));
  ASSERT_TRUE(
      pf::MainLoop::runUntil([&] { return fs::exists(partial) && fs::file_size(partial) > 100'000; }, 10));
  run->downloader->cancel();
  // Counted right after the cancel; the loop then runs for a full second so that a report or
  // finish call still queued would be delivered and noticed.
  auto reports = run->progress.size();
  pf::MainLoop::runUntil([] { return false; }, 1.0);
  EXPECT_EQ(run->finishCalls, 0);
  EXPECT_EQ(run->progress.size(), reports);
  EXPECT_TRUE(fs::exists(partial));
  EXPECT_GT(fs::file_size(partial), 0u);
  EXPECT_LT(fs::file_size(partial), content.size());
  EXPECT_FALSE(fs::exists(destination));
}

TEST_F(ModelDownloaderTest, ContentRangeTotals) {
  writeFile(partial, content.substr(0, 1'048'576));
  {
    TestHttpServer::FileOptions unknown;
    // The header leaves the total open, yet the report must show 5,000,000: the resume point
    // 1,048,576 plus the 3,951,424 bytes still to come, which is also the catalog's size.
    unknown.contentRangeTotal = "*";
    server.serveBytes("/m.gguf", content, unknown);
    auto run = download("/m.gguf");
    EXPECT_EQ(run->progress.front(), std::make_pair(std::int64_t{1'048'576}, std::int64_t{5'000'000}));
    EXPECT_EQ(run->outcome, Outcome::done());
  }
  {
    // An announced size the transfer never reaches, without any error: incomplete.
    catalogBytes = 6'000'000;
    // The block above left a finished file and used up the partial one, so both are set up again.
    fs::remove(destination);
    writeFile(partial, content.substr(0, 1'048'576));
    TestHttpServer::FileOptions larger;
    // The catalog's size was raised to the same number because an announced total above it is
    // refused as too large, and the transfer would not reach the incomplete ending.
    larger.contentRangeTotal = "6000000";
    server.serveBytes("/m.gguf", content, larger);
    auto run = download("/m.gguf");
    EXPECT_EQ(run->outcome, Outcome::retry("the connection ended at 5000000 of 6000000 bytes", "incomplete"));
    // The received bytes are kept, so a later attempt can go on from 5,000,000.
    EXPECT_EQ(fs::file_size(partial), 5'000'000u);
    catalogBytes.reset();
  }
}

// While this object lives, no file of this process may grow beyond `bytes`: a write past it
// fails (EFBIG) instead of raising a signal.
class FileSizeLimit {
 public:
  // Acts on the whole process, including any server thread in it, so it should live no longer than
  // the transfer under test. The signal is ignored before the limit is lowered, because its
  // default action ends the process.
  explicit FileSizeLimit(rlim_t bytes) {
    ::getrlimit(RLIMIT_FSIZE, &saved_);
    previous_ = ::signal(SIGXFSZ, SIG_IGN);
    // Only the soft limit is lowered. Keeping the hard limit lets the destructor raise the soft
    // one again without special rights.
    rlimit limit{bytes, saved_.rlim_max};
    ::setrlimit(RLIMIT_FSIZE, &limit);
  }
  // Undone in reverse order: the old limit returns first, so the signal is still ignored for as
  // long as the low limit holds.
  ~FileSizeLimit() {
    ::setrlimit(RLIMIT_FSIZE, &saved_);
    ::signal(SIGXFSZ, previous_);
  }

 private:
  rlimit saved_{};
  sighandler_t previous_ = SIG_DFL;
};

TEST_F(ModelDownloaderTest, AHostSendingMoreThanTheModelFailsItsSourceAndLeavesNoneOfIt) {
  const std::string url = server.url("/m.gguf");
  const std::string head = content.substr(0, 1'000'000);
  // 8,000,000 bytes that begin with the model itself, so the excess shows by size and not by a
  // wrong start.
  const std::string more = content + pattern(3'000'000, 3);
  auto answer = [&](int status, std::string body, std::optional<std::string> contentRange, bool length) {
    // Captures by copy, since the server calls the handler after this function has returned.
    // Without a length header the client learns of the excess only as the bytes arrive.
    return [=](const TestHttpServer::Request&) {
      TestHttpServer::Response r;
      r.status = status;
      r.body = body;
      if (contentRange) r.headers.emplace_back("Content-Range", *contentRange);
      r.omitContentLength = !length;
      return r;
    };
  };
  const std::string sent = "127.0.0.1 sent more than the model's 5000000 bytes, for " + url;
  auto announced = [&](const std::string& n) {
    return "127.0.0.1 announced " + n + " bytes, more than the model's 5000000, for " + url;
  };
  // The excess is found in the headers where they reveal it: with an unknown total, the resume
  // point 1,000,000 plus a body of 7,000,000 still gives 8,000,000. Without a length it is found
  // during the transfer, and the message says "sent" instead of "announced".
  const struct {
    const char* name;
    std::string partialBefore;
    TestHttpServer::Handler handler;
    std::string message;
  } cases[] = {
      {"whole file, longer announced", "", answer(200, more, std::nullopt, true), announced("8000000")},
      {"whole file, no length", "", answer(200, more, std::nullopt, false), sent},
      {"resumed, larger total", head,
       answer(206, more.substr(1'000'000), "bytes 1000000-7999999/8000000", true), announced("8000000")},
      {"resumed, unknown total, longer body", head,
       answer(206, more.substr(1'000'000), "bytes 1000000-7999999/*", true), announced("8000000")},
      {"resumed, unknown total, no length", head,
       answer(206, more.substr(1'000'000), "bytes 1000000-7999999/*", false), sent},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(partial);
    if (!c.partialBefore.empty()) writeFile(partial, c.partialBefore);
    server.route("/m.gguf", c.handler);
    std::shared_ptr<Run> run;
    {
      // Equal to the model's size, so a write past byte 5,000,000 fails here even if the excess
      // were cut off again afterwards. The block lifts the limit before the checks.
      FileSizeLimit limit(content.size());
      run = download("/m.gguf");
    }
    ASSERT_TRUE(run->outcome);
    EXPECT_EQ(*run->outcome, Outcome::failed(c.message, "too_large"));
    // What the host sent is gone; what was there before it stays for the next source.
    EXPECT_TRUE(readAll(partial) == c.partialBefore) << fs::file_size(partial);
    EXPECT_FALSE(fs::exists(destination));
  }
}

TEST_F(ModelDownloaderTest, APartialFileLongerThanTheModelIsCutBackToIt) {
  // Left by a host that sent too much before its size was bounded: the model's bytes are
  // complete, the rest is not the model's.
  writeFile(partial, content + std::string(700'000, 'x'));
  server.serveBytes("/m.gguf", content);
  auto run = download("/m.gguf");
  // The file holds 5,700,000 bytes, but the resume point is capped at the catalog's 5,000,000 and
  // the range starts there. The digest then matches only if the extra 700,000 are gone.
  EXPECT_EQ(run->downloader->resumedFrom, 5'000'000);
  EXPECT_EQ(server.requests("/m.gguf").at(0).header("range").value_or(""), "bytes=5000000-");
  ASSERT_EQ(run->outcome, Outcome::done());
  EXPECT_TRUE(readAll(destination) == content);
}

TEST_F(ModelDownloaderTest, APartialAnswerFromTheWrongPlaceIsNeverAppended) {
  std::string head = content.substr(0, 1'000'000);
  writeFile(partial, head);
  TestHttpServer::FileOptions elsewhere;
  // The answer starts at 3,000,000 although 1,000,000 was asked for. Appending it would leave a
  // gap in the content, so the source fails and the old bytes stay for another one.
  elsewhere.rangeStartOverride = 3'000'000;
  server.serveBytes("/m.gguf", content, elsewhere);
  auto run = download("/m.gguf");
  ASSERT_TRUE(run->outcome);
  EXPECT_EQ(
      *run->outcome,
      Outcome::failed("HTTP 206 from byte 3000000, not 1000000, for " + server.url("/m.gguf"), "bad_range"));
  EXPECT_EQ(readAll(partial), head);

  // A range answer from byte 0 is the whole file: it starts over.
  TestHttpServer::FileOptions fromZero;
  fromZero.rangeStartOverride = 0;
  // The failed run left the first 1,000,000 bytes in place, so this request asks for a range again
  // and is answered from byte 0.
  server.serveBytes("/m.gguf", content, fromZero);
  EXPECT_EQ(download("/m.gguf")->outcome, Outcome::done());
  EXPECT_EQ(readAll(destination), content);
}

TEST_F(ModelDownloaderTest, AnAnswerWithoutSizeGoesStraightToVerification) {
  server.route("/m.gguf", [&](const TestHttpServer::Request&) {
    TestHttpServer::Response r;
    r.body = content;
    r.omitContentLength = true;
    return r;
  });
  auto run = download("/m.gguf");
  EXPECT_EQ(run->outcome, Outcome::done());
  // A total of 0 stands for an unannounced size, even though the catalog's size is known. The end
  // of the connection ends the file, and the digest decides.
  EXPECT_EQ(run->downloader->total, 0);
  EXPECT_EQ(readAll(destination), content);
}

TEST_F(ModelDownloaderTest, ProgressComesAtMostEveryQuarterSecond) {
  // Virtual time moves 10 ms per turn of the loop while the data arrives in real time, so the
  // spacing is exact: a report reaches the main thread at most one turn after it was taken.
  pf::ScopedVirtualClock clock;
  TestHttpServer::FileOptions slow;
  slow.chunkBytes = 100'000;
  slow.delayPerChunk = 0.02;  // 50 chunks over about a second
  server.serveBytes("/m.gguf", content, slow);
  double began = clock->uptime();
  auto run = start("/m.gguf");
  ASSERT_TRUE(clock->runUntil(
      [&] {
        if (run->outcome) return true;
        // The condition is evaluated again on each turn of the loop, which is what moves virtual
        // time forward.
        clock->advance(0.01);
        return false;
      },
      30));
  double elapsed = clock->uptime() - began;
  ASSERT_EQ(run->outcome, Outcome::done());
  // Too few reports would leave the spacing checks below with next to nothing to compare.
  ASSERT_GE(run->progress.size(), 3u);
  // One second of virtual time allows 1 / 0.25 = 4 reports plus 2, which leaves room for the
  // forced first one.
  EXPECT_LE(run->progress.size(), static_cast<std::size_t>(elapsed / 0.25) + 2);
  // One report may arrive a turn late and the next on time, which shortens the gap from 0.25 to
  // 0.24 seconds; the tiny remainder absorbs floating-point rounding.
  for (std::size_t i = 1; i < run->progressTimes.size(); ++i)
    EXPECT_GE(run->progressTimes[i] - run->progressTimes[i - 1], 0.24 - 1e-9) << i;
  for (std::size_t i = 1; i < run->progress.size(); ++i)
    EXPECT_GE(run->progress[i].first, run->progress[i - 1].first);
}

TEST_F(ModelDownloaderTest, AFullDiskFailsTheSourceAsDiskFull) {
  // Writes to /dev/full fail as on a full volume.
  fs::create_directories(destination.parent_path());
  // Opening the partial file follows the link, so the open succeeds and the failure comes with the
  // first bytes written.
  fs::create_symlink("/dev/full", partial);
  server.serveBytes("/m.gguf", content);
  auto run = download("/m.gguf");
  ASSERT_TRUE(run->outcome);
  EXPECT_EQ(run->outcome->kind, Outcome::Case::failed);
  EXPECT_EQ(run->outcome->code, "disk_full");
  // rfind limited to position 0 tests for a prefix. The text after it describes the system's error
  // and may differ between machines.
  EXPECT_EQ(run->outcome->message.rfind("can't write " + partial.string() + ": ", 0), 0u)
      << run->outcome->message;
  EXPECT_FALSE(fs::exists(destination));
}

TEST_F(ModelDownloaderTest, APartialFileThatCannotBeOpenedFailsTheSource) {
  // A folder where the partial file should be: no one can open it for writing, root included.
  fs::create_directories(partial);
  server.serveBytes("/m.gguf", content);
  auto blocked = download("/m.gguf");
  ASSERT_TRUE(blocked->outcome);
  EXPECT_EQ(blocked->outcome->kind, Outcome::Case::failed);
  // The same message form as for a full disk, but another code: only running out of space is
  // reported as disk_full.
  EXPECT_EQ(blocked->outcome->code, "disk_write");
  EXPECT_EQ(blocked->outcome->message.rfind("can't write " + partial.string() + ": ", 0), 0u)
      << blocked->outcome->message;
  fs::remove(partial);
}

TEST_F(ModelDownloaderTest, AFolderThatCannotBeWrittenFailsTheSource) {
  // Root may create files in a folder without write permission, so the download would succeed and
  // the test prove nothing.
  if (::geteuid() == 0) GTEST_SKIP() << "permissions do not bind root";
  fs::create_directories(destination.parent_path());
  ::chmod(destination.parent_path().c_str(), 0555);
  server.serveBytes("/m.gguf", content);
  auto run = download("/m.gguf");
  ::chmod(destination.parent_path().c_str(), 0755);
  // The permission is restored before this assertion, which can leave the test early; a folder
  // without write permission would hinder the removal of the temporary home.
  ASSERT_TRUE(run->outcome);
  EXPECT_EQ(run->outcome->kind, Outcome::Case::failed);
  EXPECT_EQ(run->outcome->code, "disk_write");
  EXPECT_EQ(run->outcome->message.rfind("can't write " + partial.string() + ": ", 0), 0u)
      << run->outcome->message;
}

// A 206 answer with `contentRange` and the rest of the file from `from`.
TestHttpServer::Handler partialAnswer(const std::string& content, std::optional<std::string> contentRange,
                                      std::size_t from) {
  // Copies the content and header into the handler, which outlives this call. The header isn't
  // compared with the offset, so a test can make the two disagree.
  return [=](const TestHttpServer::Request&) {
    TestHttpServer::Response r;
    r.status = 206;
    if (contentRange) r.headers.emplace_back("Content-Range", *contentRange);
    r.body = content.substr(from);
    return r;
  };
}

TEST_F(ModelDownloaderTest, RangeAnswersAreAppendedOnlyWhereTheyStart) {
  const std::string url = server.url("/m.gguf");
  // The unit's name counts in any case and extra spaces are accepted. A start that can't be read,
  // another unit or a missing header gives "an unknown byte" and must not be taken for the offset
  // asked for.
  const struct {
    std::optional<std::string> contentRange;
    std::size_t sentFrom;
    std::optional<Outcome> outcome;  // absent: done with the whole file in place
  } cases[] = {
      {"bytes 1000000-4999999/5000000", 1'000'000, std::nullopt},
      {"Bytes 1000000-4999999/5000000", 1'000'000, std::nullopt},
      {"BYTES  1000000-4999999/5000000", 1'000'000, std::nullopt},
      {"bytes 1000000-4999999/*", 1'000'000, std::nullopt},
      {"Bytes 0-4999999/5000000", 0, std::nullopt},  // the whole file: it starts over
      {"Bytes 3000000-4999999/5000000", 3'000'000,
       Outcome::failed("HTTP 206 from byte 3000000, not 1000000, for " + url, "bad_range")},
      {"bytes */5000000", 1'000'000,
       Outcome::failed("HTTP 206 from an unknown byte, not 1000000, for " + url, "bad_range")},
      {"items 1000000-4999999/5000000", 1'000'000,
       Outcome::failed("HTTP 206 from an unknown byte, not 1000000, for " + url, "bad_range")},
      {"bytes x-4999999/5000000", 1'000'000,
       Outcome::failed("HTTP 206 from an unknown byte, not 1000000, for " + url, "bad_range")},
      {"bytes", 1'000'000,
       Outcome::failed("HTTP 206 from an unknown byte, not 1000000, for " + url, "bad_range")},
      {std::nullopt, 1'000'000,
       Outcome::failed("HTTP 206 from an unknown byte, not 1000000, for " + url, "bad_range")},
  };
  const std::string head = content.substr(0, 1'000'000);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.contentRange.value_or("(none)"));
    // An earlier case may have finished, so the old result is removed and the partial file
    // rewritten; each case then resumes from byte 1,000,000.
    fs::remove(destination);
    writeFile(partial, head);
    server.route("/m.gguf", partialAnswer(content, c.contentRange, c.sentFrom));
    auto run = download("/m.gguf");
    ASSERT_TRUE(run->outcome);
    if (!c.outcome) {
      EXPECT_EQ(run->outcome, Outcome::done());
      EXPECT_TRUE(readAll(destination) == content);
    } else {
      EXPECT_EQ(run->outcome, c.outcome);
      EXPECT_TRUE(readAll(partial) == head);  // nothing was appended
    }
  }
}

TEST_F(ModelDownloaderTest, BytesGoAtTheResumePointAskedFor) {
  // Another writer adds to the partial file between the downloader reading its size and the
  // answer: the rest still lands right after the bytes the range asked from.
  writeFile(partial, content.substr(0, 1'000'000));
  server.route("/m.gguf", [&](const TestHttpServer::Request&) {
    // Runs after the range was asked for, so the file has grown to 1,300,000 bytes when the answer
    // comes. Writing at the end of the file would keep the 300,000 foreign bytes and spoil the
    // digest; writing at 1,000,000 covers them.
    std::ofstream(partial, std::ios::binary | std::ios::app) << std::string(300'000, 'x');
    return partialAnswer(content, "bytes 1000000-4999999/5000000", 1'000'000)({});
  });
  auto run = download("/m.gguf");
  ASSERT_EQ(run->outcome, Outcome::done());
  EXPECT_TRUE(readAll(destination) == content);
}

// Bytes this process has read through read(2) and its kin, files and pipes alike.
std::optional<std::uint64_t> bytesReadByThisProcess() {
  // The file lists pairs of a name with its colon and a number. Where it can't be opened or lacks
  // the entry, the result is empty and the caller skips.
  std::ifstream io("/proc/self/io");
  std::string key;
  std::uint64_t value = 0;
  while (io >> key >> value)
    if (key == "rchar:") return value;
  return std::nullopt;
}

TEST_F(ModelDownloaderTest, TheFinishedFileIsCheckedWithoutReadingItAgain) {
  if (!bytesReadByThisProcess()) GTEST_SKIP() << "no I/O accounting in /proc";
  // Fresh: nothing of the file is read back.
  server.serveBytes("/m.gguf", content);
  auto before = *bytesReadByThisProcess();
  ASSERT_EQ(download("/m.gguf")->outcome, Outcome::done());
  // Reading the file back for its digest would add 5,000,000; the allowance covers small unrelated
  // reads.
  EXPECT_LT(*bytesReadByThisProcess() - before, 1'000'000u);

  // Resumed: only the bytes already there are read, once.
  fs::remove(destination);
  writeFile(partial, content.substr(0, 3'000'000));
  before = *bytesReadByThisProcess();
  ASSERT_EQ(download("/m.gguf")->outcome, Outcome::done());
  auto read = *bytesReadByThisProcess() - before;
  // The 3,000,000 bytes on disk have to be read once for the digest. Reading them twice would give
  // 6,000,000, and reading the finished file 5,000,000, both above the upper bound. The count is
  // taken before readAll, which reads the file itself.
  EXPECT_GE(read, 3'000'000u);
  EXPECT_LT(read, 4'000'000u);
  EXPECT_TRUE(readAll(destination) == content);
}

TEST_F(ModelDownloaderTest, ACorruptedPartialFileIsAMismatchOnceResumed) {
  std::string head = content.substr(0, 2'000'000);
  // Flips a single bit in the part already on disk, so the size and the downloaded rest are both
  // right.
  head[123'456] ^= 0x40;
  writeFile(partial, head);
  server.serveBytes("/m.gguf", content);
  auto run = download("/m.gguf");
  EXPECT_EQ(server.requests("/m.gguf").at(0).header("range").value_or(""), "bytes=2000000-");
  // The reported digest must be that of the old bytes and the new ones together, which shows the
  // resumed part is checked too. The partial file is removed, or the next attempt would resume
  // from the same damage.
  std::string onDisk = head + content.substr(2'000'000);
  std::string actual = platform::crypto::hexString(platform::crypto::SHA256::hash(onDisk));
  EXPECT_EQ(run->outcome,
            Outcome::failed("the file's SHA-256 is " + actual + ", not " + digest, "sha_mismatch"));
  EXPECT_FALSE(fs::exists(partial));
  EXPECT_FALSE(fs::exists(destination));
}

// An https host reached only through a proxy on 127.0.0.1 named by the environment, the way
// corporate networks are set up.
class ProxiedDownloadTest : public ModelDownloaderTest {
 protected:
  const std::string host = "models.tessaly.test";
  // Needs the server's port and the home folder, which the base class has built by now. It must
  // stay above the variable that takes its URL.
  TestTlsProxy proxy{host, server.port(), home.path() / "proxy.pem"};
  ScopedEnv httpsProxy{"https_proxy", proxy.proxyURL().c_str()};
  // The other spellings and the exemption lists are given null, so that settings of the machine
  // running the tests can't compete with the proxy or bypass it.
  ScopedEnv upperHttpsProxy{"HTTPS_PROXY", nullptr};
  ScopedEnv allProxy{"all_proxy", nullptr};
  ScopedEnv upperAllProxy{"ALL_PROXY", nullptr};
  ScopedEnv noProxy{"no_proxy", nullptr};
  ScopedEnv upperNoProxy{"NO_PROXY", nullptr};

  // Members are built before this body runs, so the proxy already exists when the certificate path
  // it was given is named as the authority.
  ProxiedDownloadTest() {
    platform::net::setCertificateAuthoritiesForTesting((home.path() / "proxy.pem").string());
  }
  ~ProxiedDownloadTest() override { platform::net::setCertificateAuthoritiesForTesting(""); }

  std::string remote(const std::string& path) const { return "https://" + host + path; }
};

TEST_F(ProxiedDownloadTest, AResumedDownloadThroughTheProxyEndsVerified) {
  writeFile(partial, content.substr(0, 1'000'000));
  server.serveBytes("/m.gguf", content);
  auto run = downloadFrom(remote("/m.gguf"));
  ASSERT_EQ(run->outcome, Outcome::done()) << run->outcome->message;
  EXPECT_TRUE(readAll(destination) == content);
  // One tunnel to port 443 of the host shows that the download went through the proxy and did not
  // try the host twice.
  EXPECT_EQ(proxy.connects(), std::vector<std::string>{host + ":443"});
  ASSERT_EQ(server.requests("/m.gguf").size(), 1u);
  EXPECT_EQ(server.requests("/m.gguf")[0].header("range").value_or(""), "bytes=1000000-");
  EXPECT_EQ(run->progress.front(), std::make_pair(std::int64_t{1'000'000}, std::int64_t{5'000'000}));
}

TEST_F(ProxiedDownloadTest, AnHttpsSourceCannotSendTheDownloadToThisMachine) {
  server.serveBytes("/m.gguf", content);
  // Other tests download from this same server over plain http, so it is the step down from https
  // that is refused here, not the address.
  server.redirect("/away.gguf", server.url("/m.gguf"));
  auto run = downloadFrom(remote("/away.gguf"));
  ASSERT_TRUE(run->outcome);
  EXPECT_EQ(run->outcome->kind, Outcome::Case::retry);
  EXPECT_EQ(run->downloader->urlError, platform::net::NSURLErrorAppTransportSecurityRequiresSecureConnection);
  // The redirect's target saw no request: the refusal comes before anything is sent there.
  EXPECT_EQ(server.requestCount("/m.gguf"), 0u);
  EXPECT_FALSE(fs::exists(destination));
}

TEST(ModelDownloader, ConstructionReadsTheResumePointAndTouchesNothing) {
  testing::TempHome home;
  fs::path destination = home.path() / "m/model.gguf";
  // Without start() nothing is fetched, so the address needs no server behind it. The mixed-case
  // digest shows that it is lowered already on construction.
  auto none = ModelDownloader::make(*platform::net::URL::parse("http://127.0.0.1:9/x"), destination, "AbC",
                                    2'000'000);
  EXPECT_EQ(none->resumedFrom, 0);
  EXPECT_EQ(none->received, 0);
  EXPECT_EQ(none->sha256, "abc");
  EXPECT_FALSE(fs::exists(destination.parent_path()));
  writeFile(fs::path(destination) += ".part", std::string(1'048'576, 'x'));
  // The catalog's 2,000,000 bytes exceed the 1,048,576 on disk, so the whole partial file counts
  // as the resume point and received starts from it.
  auto some = ModelDownloader::make(*platform::net::URL::parse("http://127.0.0.1:9/x"), destination, "abc",
                                    2'000'000);
  EXPECT_EQ(some->resumedFrom, 1'048'576);
  EXPECT_EQ(some->received, 1'048'576);
}

}  // namespace
}  // namespace tessaly
