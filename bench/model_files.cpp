// The model-file hot paths on a large file: the SHA-256 check and the download.
//
//   bench_model_files verify FILE              hashes FILE as the downloader's check does;
//                                              prints "seconds S digest D"
//   bench_model_files serve FILE               serves FILE over HTTP on a free 127.0.0.1 port
//                                              (ranges honoured, sendfile); prints "port N" and
//                                              serves until it is ended
//   bench_model_files fetch URL DEST           the download alone: the same URL session,
//                                              file writes and flush as the downloader,
//                                              without any check; prints "seconds S"
//   bench_model_files download URL DEST SHA    fetches URL into DEST with a ModelDownloader
//                                              on the real main loop; prints "transfer S total
//                                              S outcome O": the last byte on disk, and the
//                                              verified file in place
//
// bench/model-files.sh runs them beside openssl dgst and curl -o on the same file, in one run.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <limits>
#include <string>
#include <thread>

#include "core/ModelDownloader.h"
#include "core/ModelFiles.h"
#include "platform/foundation/FileHandle.h"
#include "platform/foundation/MainLoop.h"
#include "platform/foundation/SerialQueue.h"
#include "platform/net/URL.h"
#include "platform/net/URLSession.h"

namespace {

using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

double since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

int verify(const char* file) {
  auto start = Clock::now();
  auto digest = tessaly::sha256Hex(file);
  double seconds = since(start);
  if (!digest) {
    std::fprintf(stderr, "verify: can't read %s\n", file);
    return 1;
  }
  std::printf("seconds %.3f digest %s\n", seconds, digest->c_str());
  return 0;
}

bool sendAll(int fd, const std::string& text) {
  std::size_t done = 0;
  while (done < text.size()) {
    ssize_t n = ::send(fd, text.data() + done, text.size() - done, MSG_NOSIGNAL);
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

// One request per connection: GET with an optional "Range: bytes=N-".
void answer(int fd, const std::string& file, off_t size) {
  std::string head;
  char buffer[4096];
  while (head.find("\r\n\r\n") == std::string::npos && head.size() < 65536) {
    ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) {
      ::close(fd);
      return;
    }
    head.append(buffer, static_cast<std::size_t>(n));
  }
  off_t from = 0;
  for (const char* name : {"\r\nRange: bytes=", "\r\nrange: bytes="})
    if (auto at = head.find(name); at != std::string::npos)
      from = std::atoll(head.c_str() + at + std::strlen(name));
  std::string reply;
  if (from > 0 && from < size) {
    reply = "HTTP/1.1 206 Partial Content\r\nContent-Range: bytes " + std::to_string(from) + "-" +
            std::to_string(size - 1) + "/" + std::to_string(size) + "\r\n";
  } else {
    from = 0;
    reply = "HTTP/1.1 200 OK\r\n";
  }
  reply += "Content-Type: application/octet-stream\r\nContent-Length: " + std::to_string(size - from) +
           "\r\nConnection: close\r\n\r\n";
  int in = ::open(file.c_str(), O_RDONLY);
  if (in >= 0 && sendAll(fd, reply)) {
    off_t offset = from;
    while (offset < size)
      if (::sendfile(fd, in, &offset, static_cast<std::size_t>(size - offset)) <= 0) break;
  }
  if (in >= 0) ::close(in);
  ::shutdown(fd, SHUT_WR);
  ::close(fd);
}

int serve(const char* file) {
  struct stat st {};
  if (::stat(file, &st) != 0) {
    std::fprintf(stderr, "serve: can't read %s\n", file);
    return 1;
  }
  int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  if (listener < 0 || ::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(listener, 16) != 0 ||
      ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    std::perror("serve");
    return 1;
  }
  std::printf("port %d\n", ntohs(address.sin_port));
  std::fflush(stdout);
  std::string path = file;
  for (;;) {
    int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    std::thread(answer, fd, path, st.st_size).detach();
  }
}

// Writes what arrives, as the downloader does (written out to the disk as it comes, and flushed
// at the end, so that the file would survive a power loss), and nothing else.
class PlainWriter : public platform::net::URLSessionDataDelegate {
 public:
  explicit PlainWriter(fs::path file) : file_(std::move(file)) {}
  platform::net::ResponseDisposition didReceiveResponse(
      platform::net::URLSession&, platform::net::URLSessionTask&,
      const platform::net::HTTPURLResponse& response) override {
    if (response.statusCode != 200) return platform::net::ResponseDisposition::cancel;
    platform::foundation::files::createDirectory(file_.parent_path(), true);
    platform::foundation::files::writeAtomically(file_, "");
    handle_ = platform::foundation::FileHandle::forWriting(file_);
    return handle_ ? platform::net::ResponseDisposition::allow : platform::net::ResponseDisposition::cancel;
  }
  void didReceiveData(platform::net::URLSession&, platform::net::URLSessionTask& task,
                      std::string_view data) override {
    if (!handle_->write(data)) task.cancel();
    written_ += static_cast<std::int64_t>(data.size());
    if (written_ - writtenOut_ >= tessaly::kWriteOutBytes) {
      handle_->startWritingOut(static_cast<std::uint64_t>(writtenOut_),
                               static_cast<std::uint64_t>(written_ - writtenOut_));
      writtenOut_ = written_;
    }
  }
  void didComplete(platform::net::URLSession& session, platform::net::URLSessionTask&,
                   const std::optional<platform::foundation::Error>& error) override {
    bool flushed = handle_ && handle_->synchronize();
    if (handle_) handle_->closeCompat();
    session.finishTasksAndInvalidate();
    ok = !error && flushed;
    done = true;
  }
  std::atomic<bool> done{false};
  std::atomic<bool> ok{false};

 private:
  fs::path file_;
  std::optional<platform::foundation::FileHandle> handle_;
  std::int64_t written_ = 0, writtenOut_ = 0;
};

int fetch(const char* url, const char* destination) {
  auto writer = std::make_shared<PlainWriter>(destination);
  auto session =
      platform::net::URLSession::make(platform::net::URLSessionConfiguration::defaultConfiguration(), writer,
                                      std::make_shared<platform::foundation::SerialQueue>("fetch"));
  auto start = Clock::now();
  session->dataTask(platform::net::URLRequest(url, 60))->resume();
  while (!writer->done) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  double seconds = since(start);
  if (!writer->ok) {
    std::fprintf(stderr, "fetch: failed\n");
    return 1;
  }
  std::printf("seconds %.3f\n", seconds);
  return 0;
}

int download(const char* url, const char* destination, const char* sha) {
  auto remote = platform::net::URL::parse(url);
  if (!remote) {
    std::fprintf(stderr, "download: not a URL: %s\n", url);
    return 1;
  }
  fs::path dest = destination;
  fs::path partial = fs::path(dest) += ".part";
  // The served file is the model: no catalog size to bound it by here.
  auto downloader =
      tessaly::ModelDownloader::make(*remote, dest, sha, std::numeric_limits<std::int64_t>::max());
  std::optional<tessaly::ModelDownloadOutcome> outcome;
  std::int64_t total = 0;
  downloader->onProgress = [&](std::int64_t, std::int64_t t) { total = t; };
  downloader->onFinish = [&](const tessaly::ModelDownloadOutcome& o) { outcome = o; };
  auto start = Clock::now();
  std::optional<double> transfer;
  downloader->start();
  // The main loop wakes at least every few milliseconds here; the partial file's size tells
  // when the last byte is on disk, before the check and the move.
  platform::foundation::MainLoop::runUntil(
      [&] {
        if (!transfer && total > 0) {
          std::error_code ec;
          auto size = fs::file_size(partial, ec);
          if ((!ec && static_cast<std::int64_t>(size) >= total) || fs::exists(dest)) transfer = since(start);
        }
        return outcome.has_value();
      },
      3600);
  double seconds = since(start);
  if (!outcome) {
    std::fprintf(stderr, "download: no outcome\n");
    return 1;
  }
  const char* word =
      outcome->kind == tessaly::ModelDownloadOutcome::Case::done ? "done" : outcome->code.c_str();
  std::printf("transfer %.3f total %.3f outcome %s\n", transfer.value_or(seconds), seconds, word);
  if (outcome->kind != tessaly::ModelDownloadOutcome::Case::done)
    std::fprintf(stderr, "download: %s\n", outcome->message.c_str());
  return outcome->kind == tessaly::ModelDownloadOutcome::Case::done ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "verify" && argc == 3) return verify(argv[2]);
  if (mode == "serve" && argc == 3) return serve(argv[2]);
  if (mode == "fetch" && argc == 4) return fetch(argv[2], argv[3]);
  if (mode == "download" && argc == 5) return download(argv[2], argv[3], argv[4]);
  std::fprintf(
      stderr,
      "usage: bench_model_files verify FILE | serve FILE | fetch URL DEST | download URL DEST SHA256\n");
  return 2;
}
