// Driving a model download: sources in turn, growing retry delays, giving up, and what the
// user sees (state, alert), logs, reports and events of each outcome.
#include <algorithm>
#include <cmath>
#include <limits>

#include "AppDelegate.h"
#include "core/ErrorReports.h"
#include "core/Localization.h"
#include "core/ModelChoice.h"
#include "core/ModelDownloader.h"
#include "core/ModelFiles.h"
#include "core/UsageEvents.h"
#include "platform/appkit/Alert.h"
#include "platform/foundation/ByteCountFormatter.h"
#include "platform/foundation/Clock.h"
#include "platform/foundation/Text.h"

namespace tessaly {
namespace fs = std::filesystem;
namespace pf = platform::foundation;
namespace appkit = platform::appkit;

namespace {

// Caps the doubling: after a wait of 40 seconds the next is 60, not 80.
constexpr double kMaxRetryDelay = 60.0;
constexpr double kOtherSourceDelay = 1.0;
constexpr std::int64_t kSpareBytes = 2'000'000'000;

}  // namespace

std::string downloadSourceLabel(const platform::net::URL& source) {
  // Matches anywhere in the host, so subdomains count too. Every other host gets the second label.
  return source.host().find("huggingface") != std::string::npos ? "hf" : "r2";
}

void AppDelegate::download(const ModelChoice& model) {
  auto sources = model.sources();
  if (sources.empty()) {
    // Nothing could ever arrive; staying in "downloading 0 of 0" would look like a stalled
    // download for ever.
    appLog("No download source for " + model.id);
    setState(ModelState::failed());
    return;
  }
  // The index outlives a single call, so it is checked against this model's list. The negative
  // test must precede the cast, which would turn -1 into a huge index.
  if (sourceIndex < 0 || sourceIndex >= static_cast<std::int64_t>(sources.size())) return;
  const platform::net::URL source = sources[static_cast<std::size_t>(sourceIndex)];
  // Only the last component of the model's file path is used, so the file lies directly in the
  // model's folder.
  fs::path destination = MODELS_DIR() / model.id / fs::path(model.file).filename();

  auto d = ModelDownloader::make(source, destination, model.sha256, model.bytes);
  // Set by the first attempt only. Later attempts keep it, so the measured time includes waits and
  // changes of source, and `resumed` describes the first attempt.
  if (!downloadStarted) downloadStarted = DownloadStart{pf::clock().now(), d->resumedFrom > 0};
  std::string label = downloadSourceLabel(source);
  appLog("Downloading " + source.absoluteString() + " to " + destination.string() + " (have " +
         pf::formatInt(d->received) + " bytes)");

  std::weak_ptr<AppDelegate> weak = weakSelf();
  d->onProgress = [weak](std::int64_t received, std::int64_t total) {
    if (auto self = weak.lock()) self->setState(ModelState::downloading(received, total, false));
  };
  // The downloader holds this callback, so a strong pointer to it in here would be a cycle that
  // keeps it alive.
  std::weak_ptr<ModelDownloader> weakDownloader = d;
  d->onFinish = [weak, weakDownloader, destination, model, label](const ModelDownloadOutcome& outcome) {
    auto self = weak.lock();
    auto from = weakDownloader.lock();
    if (!self || !from) return;
    self->downloadFinished(from, model, destination, label, outcome);
  };
  // Stored before the start, because downloadFinished drops an outcome whose downloader isn't the
  // current one.
  downloader = d;
  d->start();
}

void AppDelegate::downloadFinished(const std::shared_ptr<ModelDownloader>& from, const ModelChoice& model,
                                   const fs::path& destination, const std::string& label,
                                   const ModelDownloadOutcome& outcome) {
  if (downloader != from) return;  // an attempt that was replaced
  // From here only the caller's pointer keeps the downloader alive; its counts and error are still
  // read below.
  downloader.reset();

  // Looks the host up at each call, so after switchSource it names the new source.
  auto hostAtSourceIndex = [&]() -> std::string {
    auto sources = model.sources();
    if (sourceIndex < 0 || sourceIndex >= static_cast<std::int64_t>(sources.size())) return {};
    return sources[static_cast<std::size_t>(sourceIndex)].host();
  };

  switch (outcome.kind) {
    case ModelDownloadOutcome::Case::retry: {
      // Being offline is logged and retried but not reported as an error.
      if (outcome.code != "offline") {
        pf::Object context{{"model", model.alias}, {"source", label}, {"recovered", true}};
        if (from->urlError) context["url_error"] = *from->urlError;
        reportError("app_download", "download", outcome.code, context, outcome.message, nullptr);
      }
      // A retry doesn't mark the source as failed, so it stays a candidate for later. With a
      // single source this picks the same one again.
      switchSource(model);
      appLog("Download paused (" + outcome.message + "), trying again in " +
             pf::formatInt(static_cast<std::int64_t>(retryDelay)) + " s from " + hostAtSourceIndex());
      setState(ModelState::downloading(from->received, from->total, true));
      retryDownload(model, retryDelay);
      // Doubled only after the current value was logged and scheduled. Starting from 5, the waits
      // would be 5, 10, 20, 40, 60 and then 60 each time.
      retryDelay = std::min(retryDelay * 2, kMaxRetryDelay);
      return;
    }
    case ModelDownloadOutcome::Case::failed: {
      // Must come before switchSource, whose last candidate is the current source and would
      // otherwise be chosen again.
      failedSources.insert(sourceIndex);
      appLog("Download failed from " + from->remote.host() + ": " + outcome.message);
      bool switched = switchSource(model);
      std::string stage = outcome.code == "sha_mismatch" ? "verify" : "download";
      reportError("app_download", stage, outcome.code,
                  {{"model", model.alias}, {"source", label}, {"recovered", switched}}, outcome.message,
                  nullptr);
      if (switched) {
        appLog("Trying " + hostAtSourceIndex() + " instead");
        // Another source is tried after a short fixed wait, and the growing retry delay stays as
        // it is.
        retryDownload(model, kOtherSourceDelay);
      } else {
        setState(ModelState::failed());
      }
      return;
    }
    case ModelDownloadOutcome::Case::done: {
      appLog("Downloaded " + destination.filename().string());
      // switched_source is true only if a source failed for good; moving on after a retry doesn't
      // count.
      pf::Object props{
          {"model", model.alias}, {"source", label}, {"switched_source", !failedSources.empty()}};
      if (downloadStarted) {
        double seconds = pf::clock().now() - downloadStarted->at;
        // Rounds to tenths of a second: 12.34 s becomes 123 tenths and is sent as 12300 ms.
        props["download_ms"] = static_cast<std::int64_t>(std::llround(seconds * 10)) * 100;
        props["resumed"] = downloadStarted->resumed;
      }
      // Cleared so that the next download measures from its own start.
      downloadStarted.reset();
      record("app_model_downloaded", props);
      startServer(destination);
      return;
    }
  }
}

bool AppDelegate::switchSource(const ModelChoice& model) {
  auto n = static_cast<std::int64_t>(model.sources().size());
  if (n == 0) return false;
  // Goes round the list from the next source and ends at the current one. With three sources,
  // index 1 and source 2 failed, it tries 2, then takes 0.
  for (std::int64_t i = 1; i <= n; ++i) {
    std::int64_t candidate = (sourceIndex + i) % n;
    if (!failedSources.count(candidate)) {
      sourceIndex = candidate;
      return true;
    }
  }
  return false;
}

void AppDelegate::retryDownload(const ModelChoice& model, double after) {
  std::weak_ptr<AppDelegate> weak = weakSelf();
  // Replaces an earlier item without cancelling it: by now that one has run.
  retryWork = pf::mainAsyncAfter(after, [weak, model] {
    auto self = weak.lock();
    if (!self || self->currentModel().id != model.id) return;  // the user moved on
    self->download(model);
  });
}

void AppDelegate::showDiskFull(const ModelChoice& model) {
  record("app_model_disk_full", {{"model", model.alias}});
  appkit::Application::shared().activate();
  appkit::Alert alert;
  alert.alertStyle = appkit::AlertStyle::warning;
  alert.messageText = L("safari_app_disk_full_title");
  // Compares by subtracting, since adding first could overflow. 5,000,000,000 bytes ask for
  // 7,000,000,000; a size too near the limit asks for the largest integer.
  std::int64_t needed = model.bytes > std::numeric_limits<std::int64_t>::max() - kSpareBytes
                            ? std::numeric_limits<std::int64_t>::max()
                            : model.bytes + kSpareBytes;
  alert.informativeText = L("safari_app_disk_full_text", {model.name, pf::formatByteCountFileStyle(needed)});
  alert.runModal();
}

}  // namespace tessaly
