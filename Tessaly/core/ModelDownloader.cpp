/*
 * Fetches one model into a ".part" file, continuing where an earlier run ended, and installs it at
 * its destination only when the SHA-256 matches. start sends the request, didReceiveResponse
 * decides whether the answer may be written, didReceiveData appends and hashes the bytes, and
 * didComplete settles the result. A callback that ends the transfer early sets outcome for
 * didComplete to read. received is both the count of bytes kept and the offset of the next write,
 * and it never exceeds bytes. Progress and the result reach their handlers through the main queue,
 * and are dropped once cancelled is set.
 */
#include "core/ModelDownloader.h"

#include <charconv>
#include <limits>
#include <system_error>
#include <vector>

#include "core/ErrorReports.h"
#include "core/ModelFiles.h"
#include "platform/foundation/Clock.h"
#include "platform/foundation/SerialQueue.h"
#include "platform/foundation/Text.h"

namespace tessaly {
namespace fs = std::filesystem;
namespace pf = platform::foundation;
namespace net = platform::net;

namespace {

constexpr double kTimeout = 60.0;
constexpr double kProgressInterval = 0.25;

// The whole text must be one number within 64 bits: "500" is read, while "", "*", " 500" and
// "500x" give nullopt.
std::optional<std::int64_t> parseInt64(const std::string& text) {
  std::int64_t v = 0;
  auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || p != text.data() + text.size()) return std::nullopt;
  return v;
}

std::vector<std::string> splitDroppingEmpty(const std::string& text, char separator) {
  std::vector<std::string> pieces;
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t end = text.find(separator, start);
    if (end == std::string::npos) end = text.size();
    if (end > start) pieces.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return pieces;
}

bool isSpace(char c) { return c == ' ' || c == '\t'; }

}  // namespace

std::optional<std::int64_t> contentRangeStart(std::string_view value) {
  std::size_t i = 0;
  while (i < value.size() && isSpace(value[i])) ++i;
  std::size_t unitStart = i;
  while (i < value.size() && !isSpace(value[i])) ++i;
  std::string unit(value.substr(unitStart, i - unitStart));
  for (char& c : unit)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  if (unit != "bytes" || i == value.size()) return std::nullopt;
  while (i < value.size() && isSpace(value[i])) ++i;
  auto dash = value.find('-', i);
  if (dash == std::string_view::npos || dash == i) return std::nullopt;
  return parseInt64(std::string(value.substr(i, dash - i)));
}

namespace {

std::string lower(std::string s) {
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

// A missing or unreadable file counts as 0 bytes, which makes the download start from the
// beginning.
std::int64_t fileSize(const fs::path& path) {
  auto size = pf::files::size(path);
  if (!size || *size > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return 0;
  return static_cast<std::int64_t>(*size);
}

}  // namespace

std::shared_ptr<ModelDownloader> ModelDownloader::make(net::URL remote, fs::path destination,
                                                       std::string sha256, std::int64_t bytes) {
  return std::make_shared<ModelDownloader>(std::move(remote), std::move(destination), std::move(sha256),
                                           bytes);
}

// resumedFrom is worked out from destination and bytes, so those members must be declared before
// it. sha256 is lower-cased because verify compares the digests as plain text.
ModelDownloader::ModelDownloader(net::URL r, fs::path d, std::string s, std::int64_t b)
    : remote(std::move(r)),
      destination(std::move(d)),
      sha256(lower(std::move(s))),
      bytes(std::max<std::int64_t>(b, 0)),
      lastReport(-std::numeric_limits<double>::infinity()),
      // Whatever lies beyond the model's size can never be part of it.
      resumedFrom(std::min(fileSize(fs::path(destination) += ".part"), bytes)) {
  received = resumedFrom;
}

ModelDownloader::~ModelDownloader() = default;

fs::path ModelDownloader::partialFile() const { return fs::path(destination) += ".part"; }

void ModelDownloader::start() {
  pf::files::createDirectory(destination.parent_path(), true);  // a failure shows as "can't write"
  if (!pf::files::exists(partialFile())) {
    pf::files::writeAtomically(partialFile(), "");
  } else if (fileSize(partialFile()) > received) {
    // Left longer than the model by an earlier run: cut back, so a complete file is checked
    // as the model's bytes alone.
    if (auto h = pf::FileHandle::forWriting(partialFile()))
      h->truncateCompat(static_cast<std::uint64_t>(received));
  }

  net::URLRequest request(remote.absoluteString(), kTimeout);
  // Asks for everything from the first absent byte: with 1500 bytes on disk the range is
  // "bytes=1500-". With none, the whole file is requested without a range.
  if (received > 0) request.setValue("bytes=" + pf::formatInt(received) + "-", "Range");

  net::URLSessionConfiguration configuration = net::URLSessionConfiguration::defaultConfiguration();
  configuration.timeoutIntervalForRequest = kTimeout;
  auto queue = std::make_shared<pf::SerialQueue>("ai.lumora.model-download");
  // shared_from_this needs an owning shared_ptr, so an object must come from make, not from the
  // stack. The serial queue keeps the callbacks from running at the same time, as they share
  // received, handle and digest_.
  session = net::URLSession::make(configuration, shared_from_this(), queue);
  session->dataTask(request)->resume();
}

void ModelDownloader::cancel() {
  // Set before the session is cancelled, so the completion this causes finds it and reports
  // nothing.
  cancelled = true;
  if (session) session->invalidateAndCancel();
}

net::ResponseDisposition ModelDownloader::didReceiveResponse(net::URLSession&, net::URLSessionTask&,
                                                             const net::HTTPURLResponse& response) {
  int status = response.statusCode;
  if (status == 0) {
    outcome = Outcome::retry("no HTTP answer", "unknown");
    return net::ResponseDisposition::cancel;
  }
  // 0 stands for a length the server did not announce, and the size checks then fall to
  // didReceiveData.
  std::int64_t announced = response.expectedContentLength > 0 ? response.expectedContentLength : 0;
  if (status == 200) {
    if (announced > bytes) return refuseAnnounced(announced);
    received = 0;  // the partial file is emptied when it is opened
    total = announced;
    return openForWriting();
  }
  if (status == 206) {
    auto contentRange = response.value("Content-Range");
    auto start = contentRange ? contentRangeStart(*contentRange) : std::nullopt;
    if (!start) {
      // Without a readable first byte there is no telling where these bytes belong.
      outcome = Outcome::failed("HTTP 206 from an unknown byte, not " + pf::formatInt(received) + ", for " +
                                    remote.absoluteString(),
                                "bad_range");
      return net::ResponseDisposition::cancel;
    }
    if (*start != received) {
      if (*start == 0) {
        // The whole file again, labelled as a range: start over, as for a 200.
        received = 0;
      } else {
        // Bytes from elsewhere in the file would corrupt it.
        outcome = Outcome::failed("HTTP 206 from byte " + pf::formatInt(*start) + ", not " +
                                      pf::formatInt(received) + ", for " + remote.absoluteString(),
                                  "bad_range");
        return net::ResponseDisposition::cancel;
      }
    }
    std::optional<std::int64_t> announcedTotal;
    if (contentRange) {
      // "bytes 100-199/500" splits into "bytes 100-199" and "500", so the total is 500. An unknown
      // total, written "*", does not parse, and the sum of received and announced is used.
      auto pieces = splitDroppingEmpty(*contentRange, '/');
      if (!pieces.empty()) announcedTotal = parseInt64(pieces.back());
    }
    total = announcedTotal ? *announcedTotal : received + announced;
    // The second test catches a body that is too long although the stated total fits. The
    // subtraction can't go negative, since received is at most bytes.
    if (total > bytes || announced > bytes - received) {
      return refuseAnnounced(total > bytes ? total : received + announced);
    }
    return openForWriting();
  }
  // The server has nothing from this offset on, so the partial file may already be complete. done
  // here only lets didComplete go on to verify, where the digest decides.
  if (status == 416 && received > 0) {
    outcome = Outcome::done();
    return net::ResponseDisposition::cancel;
  }
  std::string code = "http_" + pf::formatInt(status);
  // Too many requests and server errors may pass, so they are worth a retry; other statuses are
  // final for this address.
  if (status == 429 || (status >= 500 && status <= 599))
    outcome = Outcome::retry("HTTP " + pf::formatInt(status), code);
  else
    outcome = Outcome::failed("HTTP " + pf::formatInt(status) + " for " + remote.absoluteString(), code);
  return net::ResponseDisposition::cancel;
}

net::ResponseDisposition ModelDownloader::openForWriting() {
  pf::Error error;
  auto h = pf::FileHandle::forWriting(partialFile(), false, &error);
  // The bytes go where the request asked for them, whatever the file holds beyond that now
  // (another writer may have added to it since its size was read). Only a longer file is
  // truncated: on ext4 a truncated file is flushed on close, which would hold up the check
  // of a fresh download by the time it takes to write it all out.
  auto from = static_cast<std::uint64_t>(received);
  std::optional<std::uint64_t> end = h ? h->seekToEnd(&error) : std::nullopt;
  if (end && h->seek(from, &error)) {
    if (*end > from) h->truncateCompat(from);
    handle = std::move(h);
    // The digest is told how many bytes the file already holds, because verify compares its result
    // with the SHA-256 of the whole model.
    digest_ = std::make_unique<DownloadDigest>(partialFile(), received);
    writtenOutTo_ = received;
    // Remembered so that refuseSent can cut off exactly what this answer added.
    answerStart_ = received;
    report(true);
    return net::ResponseDisposition::allow;
  }
  outcome = Outcome::failed("can't write " + partialFile().string() + ": " + error.localizedDescription(),
                            fileErrorCode(error));
  return net::ResponseDisposition::cancel;
}

net::ResponseDisposition ModelDownloader::refuseAnnounced(std::int64_t announcedTotal) {
  outcome = Outcome::failed(remote.host() + " announced " + pf::formatInt(announcedTotal) +
                                " bytes, more than the model's " + pf::formatInt(bytes) + ", for " +
                                remote.absoluteString(),
                            "too_large");
  return net::ResponseDisposition::cancel;
}

void ModelDownloader::refuseSent(net::URLSessionTask& task) {
  outcome = Outcome::failed(remote.host() + " sent more than the model's " + pf::formatInt(bytes) +
                                " bytes, for " + remote.absoluteString(),
                            "too_large");
  // Nothing this answer brought is trusted: the file goes back to what it held before it.
  handle->truncateCompat(static_cast<std::uint64_t>(answerStart_));
  handle->closeCompat();
  // Without a handle, didReceiveData returns at once, so chunks still queued after this are
  // ignored.
  handle.reset();
  digest_.reset();
  received = answerStart_;
  task.cancel();
}

void ModelDownloader::didReceiveData(net::URLSession&, net::URLSessionTask& task, std::string_view data) {
  if (!handle) return;
  // Checked before writing, so the file never grows past the model's size. With 1000 bytes
  // expected and 900 received, a chunk of 150 is refused whole, not cut to 100.
  if (static_cast<std::uint64_t>(bytes - received) < data.size()) return refuseSent(task);
  pf::Error error;
  if (!handle->write(data, &error)) {
    // Set before the task is cancelled, so didComplete reports the write error and not the
    // cancellation.
    outcome = Outcome::failed("can't write " + partialFile().string() + ": " + error.localizedDescription(),
                              fileErrorCode(error));
    handle->closeCompat();
    handle.reset();
    task.cancel();
    return;
  }
  digest_->add(data);
  received += static_cast<std::int64_t>(data.size());
  // Each range starts where the one before ended, so no byte is handed over twice. The shorter
  // stretch at the end is left to the ordinary close.
  if (received - writtenOutTo_ >= kWriteOutBytes) {
    handle->startWritingOut(static_cast<std::uint64_t>(writtenOutTo_),
                            static_cast<std::uint64_t>(received - writtenOutTo_));
    writtenOutTo_ = received;
  }
  report(false);
}

// Lets through at most one update per kProgressInterval unless forced. lastReport starts at minus
// infinity, so the first call always passes.
void ModelDownloader::report(bool force) {
  double now = pf::clock().now();
  if (!force && now - lastReport < kProgressInterval) return;
  lastReport = now;
  // Copied here because received keeps changing on the download queue while the main queue waits
  // to run the block.
  std::int64_t r = received, t = total;
  std::weak_ptr<ModelDownloader> weak = weak_from_this();
  pf::mainAsync([weak, r, t] {
    auto self = weak.lock();
    if (!self || self->cancelled) return;
    if (self->onProgress) self->onProgress(r, t);
  });
}

void ModelDownloader::didComplete(net::URLSession& s, net::URLSessionTask&,
                                  const std::optional<pf::Error>& error) {
  // Closed before verify, which may read, install or remove the file.
  if (handle) {
    handle->closeCompat();
    handle.reset();
  }
  s.finishTasksAndInvalidate();
  if (cancelled) return;

  Outcome result;
  // An outcome set earlier comes before error, since cancelling a task can itself arrive as an
  // error. done is the exception: it still has to pass verify.
  if (outcome && outcome->kind != Outcome::Case::done) {
    result = *outcome;
  } else if (!outcome && error) {
    // urlError keeps a code only from the URL error domain; an error from another domain clears
    // it, so an older code can't be taken for this one.
    if (error->domain == pf::NSURLErrorDomain)
      urlError = error->code;
    else
      urlError.reset();
    result = Outcome::retry(error->localizedDescription(), urlErrorCode(*error));
  } else {
    result = verify();
  }

  std::weak_ptr<ModelDownloader> weak = weak_from_this();
  pf::mainAsync([weak, result] {
    auto self = weak.lock();
    if (!self || self->cancelled) return;
    if (self->onFinish) self->onFinish(result);
  });
}

ModelDownloader::Outcome ModelDownloader::verify() {
  // The length is tested before the digest because a mismatch deletes the file. A transfer that
  // ended at 300 of 500 bytes is kept this way, and a later attempt can ask for the rest. A total
  // of 0 means the length is unknown and skips the test.
  if (total > 0 && received < total)
    return Outcome::retry(
        "the connection ended at " + pf::formatInt(received) + " of " + pf::formatInt(total) + " bytes",
        "incomplete");
  // The digest was kept while the file was written; only a file that was complete before
  // anything arrived (a 416 answer) is read here.
  auto known = digest_ ? digest_->finish() : sha256Hex(partialFile());
  digest_.reset();
  // A digest that could not be made becomes a word that equals no hexadecimal text, so it takes
  // the mismatch path.
  std::string digest = known.value_or("unreadable");
  if (digest != sha256) {
    // Removed so that the next attempt starts from byte 0 and does not resume on top of wrong
    // bytes.
    pf::files::remove(partialFile());
    return Outcome::failed("the file's SHA-256 is " + digest + ", not " + sha256, "sha_mismatch");
  }
  pf::Error error;
  // Reached only with a matching digest, so a file that failed the check never gets the final
  // name.
  if (!installModelFile(partialFile(), destination, &error))
    return Outcome::failed("can't finish " + destination.string() + ": " + error.localizedDescription(),
                           fileErrorCode(error));
  return Outcome::done();
}

}  // namespace tessaly
