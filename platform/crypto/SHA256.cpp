#include "platform/crypto/SHA256.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <system_error>
#include <thread>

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

namespace {

// Read buffers start on a page: the kernel's copy into a buffer that is not aligned to the
// cache lines (a plain allocation of this size starts 16 bytes into a page) costs about three
// times as much, which made the reads as slow as the hashing.
struct Buffer {
  explicit Buffer(std::size_t size)
      : size(size), data(static_cast<char*>(std::aligned_alloc(4096, roundUp(size)))) {
    if (!data) throw std::bad_alloc();
  }
  ~Buffer() { std::free(data); }
  Buffer(const Buffer&) = delete;
  Buffer& operator=(const Buffer&) = delete;
  static std::size_t roundUp(std::size_t n) { return (n + 4095) / 4096 * 4096; }
  std::size_t size;
  char* data;
  std::size_t filled = 0;
};

// Fills the whole buffer before it is hashed, so short reads don't shrink the hashed blocks.
// Returns 0, or the errno of a failed read; `filled` < size means the end of the file.
int fill(int fd, Buffer& buffer) {
  buffer.filled = 0;
  while (buffer.filled < buffer.size) {
    ssize_t n = ::read(fd, buffer.data + buffer.filled, buffer.size - buffer.filled);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errno;
    if (n == 0) break;
    buffer.filled += static_cast<std::size_t>(n);
  }
  return 0;
}

int hashInTurn(int fd, SHA256& hash, std::size_t chunkBytes) {
  Buffer buffer(chunkBytes);
  for (;;) {
    if (int err = fill(fd, buffer)) return err;
    hash.update(buffer.data, buffer.filled);
    if (buffer.filled < buffer.size) return 0;
  }
}

// A reader thread fills one buffer while this thread hashes the other, so the file takes the
// time of the hashing alone rather than that of reading plus hashing.
int hashOverlapped(int fd, SHA256& hash, std::size_t chunkBytes) {
  Buffer buffers[2] = {Buffer(chunkBytes), Buffer(chunkBytes)};
  std::mutex mutex;
  std::condition_variable changed;
  bool ready[2] = {false, false};  // filled by the reader, not yet hashed
  int errors[2] = {0, 0};          // of the read that filled each buffer
  bool stop = false;               // the hasher gives up: the reader ends too

  std::thread reader([&] {
    for (int i = 0;; i ^= 1) {
      {
        std::unique_lock lock(mutex);
        changed.wait(lock, [&] { return !ready[i] || stop; });
        if (stop) return;
      }
      int err = fill(fd, buffers[i]);
      bool last = err != 0 || buffers[i].filled < buffers[i].size;
      {
        std::lock_guard lock(mutex);
        errors[i] = err;
        ready[i] = true;
      }
      changed.notify_all();
      if (last) return;
    }
  });

  int result = 0;
  for (int i = 0;; i ^= 1) {
    int err;
    {
      std::unique_lock lock(mutex);
      changed.wait(lock, [&] { return ready[i]; });
      err = errors[i];
    }
    Buffer& buffer = buffers[i];
    if (err) {
      result = err;
      break;
    }
    hash.update(buffer.data, buffer.filled);
    bool last = buffer.filled < buffer.size;
    {
      std::lock_guard lock(mutex);
      ready[i] = false;
    }
    changed.notify_all();
    if (last) break;
  }
  {
    std::lock_guard lock(mutex);
    stop = true;
  }
  changed.notify_all();
  reader.join();
  return result;
}

}  // namespace

bool updateFromFile(SHA256& hash, const std::filesystem::path& path, std::size_t chunkBytes,
                    pf::Error* error) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (error) *error = pf::files::errorFromErrno(errno, false);
    return false;
  }
  ::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
  if (chunkBytes == 0) chunkBytes = kDefaultFileChunkBytes;
  int err = 0;
  struct stat info;
  // A file of one chunk or less gains nothing from a second thread.
  bool small = ::fstat(fd, &info) == 0 && S_ISREG(info.st_mode) &&
               static_cast<std::uint64_t>(info.st_size) <= chunkBytes;
  try {
    err = small ? hashInTurn(fd, hash, chunkBytes) : hashOverlapped(fd, hash, chunkBytes);
  } catch (const std::system_error&) {
    // No thread to be had (nothing was read yet): read and hash in turn.
    err = hashInTurn(fd, hash, chunkBytes);
  } catch (const std::bad_alloc&) {
    err = ENOMEM;
  }
  ::close(fd);
  if (err) {
    if (error) *error = pf::files::errorFromErrno(err, false);
    return false;
  }
  return true;
}

std::optional<SHA256Digest> digestOfFile(const std::filesystem::path& path, std::size_t chunkBytes,
                                         pf::Error* error) {
  SHA256 hash;
  if (!updateFromFile(hash, path, chunkBytes, error)) return std::nullopt;
  return hash.finalize();
}

}  // namespace platform::crypto
