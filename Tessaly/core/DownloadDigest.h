#pragma once
// The SHA-256 of a partial model file, kept up to date while the file is written, so the
// finished file is checked without being read again. The bytes already on disk when the
// transfer resumes are read once; every chunk after them is hashed as it is written. Hashing
// runs on a thread of its own, beside the write of the same chunk.
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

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

  // Hashes `data` (the bytes that follow everything hashed so far) while `write` runs on this
  // thread; returns once both are done, so `data` need live only for the call.
  void hashWhile(std::string_view data, const std::function<void()>& write);
  // The lower-case hexadecimal digest of the prefix and every chunk; absent when the prefix
  // could not be read whole.
  std::optional<std::string> finish();

 private:
  void hashPrefix(const std::filesystem::path& file, std::int64_t bytes);

  platform::crypto::SHA256 hash_;  // touched on the queue only
  bool unreadable_ = false;        // likewise
  std::atomic<bool> abandoned_{false};
  std::unique_ptr<platform::foundation::SerialQueue> queue_;
};

}  // namespace tessaly
