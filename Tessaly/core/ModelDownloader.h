#pragma once
// Fetches one model file from one source into its partial file (name.gguf.part), resuming with
// a byte range, checks the finished file against the catalog's SHA-256 and moves it into place.
// One downloader serves one transfer and reports exactly one Outcome, unless it is cancelled.
// The catalog's size of the file bounds everything: no more than that is ever written, so a
// host that sends more than the model cannot fill the disk.
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/DownloadDigest.h"
#include "platform/foundation/FileHandle.h"
#include "platform/net/URL.h"
#include "platform/net/URLSession.h"

namespace tessaly {

// Bytes written before they are handed to the disk: the flush before the final move then
// waits for little more than the last of them.
inline constexpr std::int64_t kWriteOutBytes = 32 << 20;

// The result of one transfer.
struct ModelDownloadOutcome {
  enum class Case { retry, failed, done };
  Case kind = Case::done;
  std::string message;
  std::string code;

  static ModelDownloadOutcome retry(std::string message, std::string code) {
    return {Case::retry, std::move(message), std::move(code)};
  }
  static ModelDownloadOutcome failed(std::string message, std::string code) {
    return {Case::failed, std::move(message), std::move(code)};
  }
  static ModelDownloadOutcome done() { return {Case::done, {}, {}}; }
  friend bool operator==(const ModelDownloadOutcome&, const ModelDownloadOutcome&) = default;
};

// The short name of a download source in error reports and usage events: "hf" for the hub
// (a host containing "huggingface"), "r2" for the maker's download host.
std::string downloadSourceLabel(const platform::net::URL& source);

// The first byte named by a Content-Range value such as "bytes 1048576-4999999/5000000", the
// unit in any case; absent when it cannot be read.
std::optional<std::int64_t> contentRangeStart(std::string_view value);

class ModelDownloader : public platform::net::URLSessionDataDelegate,
                        public std::enable_shared_from_this<ModelDownloader> {
 public:
  using Outcome = ModelDownloadOutcome;

  // Reads the resume point (the partial file's size, at most `bytes`); creates nothing, touches
  // no network. `bytes` is the catalog's size of the file.
  static std::shared_ptr<ModelDownloader> make(platform::net::URL remote, std::filesystem::path destination,
                                               std::string sha256, std::int64_t bytes);
  ModelDownloader() = delete;
  ModelDownloader(platform::net::URL remote, std::filesystem::path destination, std::string sha256,
                  std::int64_t bytes);
  ~ModelDownloader() override;

  // Prepares the folder and the partial file and starts the transfer; returns at once.
  void start();
  // The owner's cancel: silences both callbacks for good and ends the transfer. The partial
  // file stays for a later resume.
  void cancel();

  std::filesystem::path partialFile() const;

  const platform::net::URL remote;
  const std::filesystem::path destination;
  const std::string sha256;  // lower case
  const std::int64_t bytes;  // the catalog's size: the partial file never grows beyond it
  // Main thread, set before start().
  std::function<void(std::int64_t received, std::int64_t total)> onProgress;
  std::function<void(const Outcome&)> onFinish;
  // Written on the delegate queue while the transfer runs; read by the owner right after
  // construction and in onFinish.
  std::int64_t received = 0;
  std::int64_t total = 0;
  std::optional<platform::foundation::FileHandle> handle;
  std::shared_ptr<platform::net::URLSession> session;
  double lastReport;  // seconds since 1970; the distant past at first
  std::optional<Outcome> outcome;
  std::atomic<bool> cancelled{false};
  std::optional<std::int64_t> urlError;
  const std::int64_t resumedFrom;

  // The session's data delegate (on the downloader's own serial queue).
  platform::net::ResponseDisposition didReceiveResponse(
      platform::net::URLSession& session, platform::net::URLSessionTask& task,
      const platform::net::HTTPURLResponse& response) override;
  void didReceiveData(platform::net::URLSession& session, platform::net::URLSessionTask& task,
                      std::string_view data) override;
  void didComplete(platform::net::URLSession& session, platform::net::URLSessionTask& task,
                   const std::optional<platform::foundation::Error>& error) override;

 private:
  platform::net::ResponseDisposition openForWriting();
  // Fails the source for a host that announces or sends more than the model holds.
  platform::net::ResponseDisposition refuseAnnounced(std::int64_t announcedTotal);
  void refuseSent(platform::net::URLSessionTask& task);
  void report(bool force);
  Outcome verify();

  // The digest of the partial file as written; made with the handle (delegate queue only).
  std::unique_ptr<DownloadDigest> digest_;
  // Where the bytes not yet handed to the disk begin: the file is written out as it arrives,
  // so flushing it before the final move doesn't hold up a finished download.
  std::int64_t writtenOutTo_ = 0;
  // Where this answer's bytes begin in the file. A host that turns out to send more than the
  // model is not trusted with what it sent before either: the file goes back to this size.
  std::int64_t answerStart_ = 0;
};

}  // namespace tessaly
