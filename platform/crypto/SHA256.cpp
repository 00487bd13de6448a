#include "platform/crypto/SHA256.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "platform/foundation/FileHandle.h"

namespace platform::crypto {
namespace pf = platform::foundation;

struct SHA256::Impl {
  EVP_MD_CTX* ctx = nullptr;
  Impl() : ctx(EVP_MD_CTX_new()) { EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr); }
  ~Impl() { EVP_MD_CTX_free(ctx); }
};

SHA256::SHA256() : impl_(std::make_unique<Impl>()) {}
SHA256::~SHA256() = default;
SHA256::SHA256(SHA256&& other) noexcept = default;
SHA256& SHA256::operator=(SHA256&& other) noexcept = default;

void SHA256::update(const void* data, std::size_t size) {
  if (size > 0) EVP_DigestUpdate(impl_->ctx, data, size);
}

SHA256Digest SHA256::finalize() {
  SHA256Digest digest{};
  unsigned int length = 0;
  EVP_DigestFinal_ex(impl_->ctx, digest.data(), &length);
  EVP_DigestInit_ex(impl_->ctx, EVP_sha256(), nullptr);
  return digest;
}

SHA256Digest SHA256::hash(std::string_view data) {
  SHA256 h;
  h.update(data);
  return h.finalize();
}

std::string hexString(const SHA256Digest& digest) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(digest.size() * 2);
  for (auto b : digest) {
    out += kHex[b >> 4];
    out += kHex[b & 15];
  }
  return out;
}

std::optional<SHA256Digest> digestOfFile(const std::filesystem::path& path, std::size_t chunkBytes,
                                         pf::Error* error) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (error) *error = pf::files::errorFromErrno(errno, false);
    return std::nullopt;
  }
  ::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
  std::vector<char> buffer(chunkBytes == 0 ? kDefaultFileChunkBytes : chunkBytes);
  SHA256 hash;
  for (;;) {
    // Fill the whole chunk before hashing it, so short reads don't shrink the hashed blocks.
    std::size_t filled = 0;
    while (filled < buffer.size()) {
      ssize_t n = ::read(fd, buffer.data() + filled, buffer.size() - filled);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        int err = errno;
        ::close(fd);
        if (error) *error = pf::files::errorFromErrno(err, false);
        return std::nullopt;
      }
      if (n == 0) break;
      filled += static_cast<std::size_t>(n);
    }
    if (filled == 0) break;
    hash.update(buffer.data(), filled);
    if (filled < buffer.size()) break;
  }
  ::close(fd);
  return hash.finalize();
}

}  // namespace platform::crypto
