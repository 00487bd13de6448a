#pragma once
// The SHA-256 of a partial model file, kept up to date while the file is written, so the
// finished file is checked without being read again. The bytes already on disk when the
// transfer resumes are read once; every chunk after them is hashed as it is written. Hashing
// runs on a thread of its own, a few megabytes behind the writes, so it overlaps the transfer
// without a hand-over for every small chunk.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/crypto/SHA256.h"

namespace platform::foundation {
class SerialQueue;
}

namespace tessaly {

class DownloadDigest {
 public:
  // Starts hashing the first `prefixBytes` of `file` at once.
  DownloadDigest(std::filesystem::path file, std::int64_t prefixBytes);
  ~DownloadDigest();  // an unfinished prefix read is abandoned
  DownloadDigest(const DownloadDigest&) = delete;
  DownloadDigest& operator=(const DownloadDigest&) = delete;

  // Takes the bytes that follow everything added so far (copied; one caller thread). Waits
  // only while the hashing is several batches behind.
  void add(std::string_view data);
  // The lower-case hexadecimal digest of the prefix and every chunk added; absent when the
  // prefix could not be read whole.
  std::optional<std::string> finish();

 private:
  void hashPrefix(const std::filesystem::path& file, std::int64_t bytes);
  void handOver();

  std::string batch_;  // filled by the caller

  std::mutex mutex_;
  std::condition_variable idle_;
  int inFlight_ = 0;                // batches handed over and not yet hashed
  std::vector<std::string> spare_;  // hashed batches, their memory kept for the next ones
  platform::crypto::SHA256 hash_;   // touched on the queue only
  bool unreadable_ = false;         // likewise
  std::atomic<bool> abandoned_{false};
  std::unique_ptr<platform::foundation::SerialQueue> queue_;
};

}  // namespace tessaly
