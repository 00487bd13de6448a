#pragma once
// SHA-256 over OpenSSL: an incremental hash, one-shot hashing of bytes, and the digest of a
// whole file read in large chunks.
#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/foundation/Error.h"

namespace platform::crypto {

using SHA256Digest = std::array<std::uint8_t, 32>;

class SHA256 {
 public:
  SHA256();
  ~SHA256();
  SHA256(SHA256&& other) noexcept;
  SHA256& operator=(SHA256&& other) noexcept;
  SHA256(const SHA256&) = delete;
  SHA256& operator=(const SHA256&) = delete;

  void update(const void* data, std::size_t size);
  void update(std::string_view data) { update(data.data(), data.size()); }
  // The digest of everything fed so far; the hash starts over afterwards.
  SHA256Digest finalize();

  static SHA256Digest hash(std::string_view data);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Lower-case hexadecimal, two digits per byte.
std::string hexString(const SHA256Digest& digest);

// Chunk size of file digests: large reads keep the system-call cost far below the hashing cost.
inline constexpr std::size_t kDefaultFileChunkBytes = 4u << 20;

// Feeds a file's bytes into `hash`, read sequentially `chunkBytes` at a time; the next chunk is
// read while one is hashed, so two chunks are in memory. False when the file cannot be opened
// or a read fails (`error` says why); `hash` then holds part of the file.
bool updateFromFile(SHA256& hash, const std::filesystem::path& path,
                    std::size_t chunkBytes = kDefaultFileChunkBytes, foundation::Error* error = nullptr);

// The digest of a file's bytes, as updateFromFile reads them. Absent when the file cannot be
// opened or a read fails (`error` says why).
std::optional<SHA256Digest> digestOfFile(const std::filesystem::path& path,
                                         std::size_t chunkBytes = kDefaultFileChunkBytes,
                                         foundation::Error* error = nullptr);

}  // namespace platform::crypto
