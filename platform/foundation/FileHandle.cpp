// File handles over POSIX descriptors, and the error values file operations give.
#include "platform/foundation/FileHandle.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <limits>
#include <utility>

namespace platform::foundation {

namespace {

// Returns false so that callers can fill in the error and leave in one statement. A null `error`
// means the caller does not want the details.
bool fail(Error* error, int errnum, bool writing) {
  if (error) *error = files::errorFromErrno(errnum, writing);
  return false;
}

// `make` wraps the descriptor in a lambda written inside a member function, so the constructor is
// called with the class's own access.
std::optional<FileHandle> openHandle(const std::filesystem::path& path, int flags, bool writing, Error* error,
                                     FileHandle (*make)(int)) {
  int fd;
  do {
    // Setting close-on-exec in the open itself leaves no gap in which another thread could start a
    // program that inherits the descriptor.
    fd = ::open(path.c_str(), flags | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    fail(error, errno, writing);
    return std::nullopt;
  }
  return make(fd);
}

std::string reason(int errnum) { return Error::posix(errnum).description; }

}  // namespace

namespace files {

// ENOENT is tested first, so a missing file gives the same error for reading and writing. ENOSPC
// gives code 640 when writing but 256 when reading. The POSIX error stays attached as the
// underlying one.
Error errorFromErrno(int errnum, bool writing) {
  auto posix = std::make_shared<Error>(Error::posix(errnum));
  if (errnum == ENOENT) {
    return Error::cocoa(NSFileNoSuchFileError, "The file doesn’t exist.", std::move(posix));
  }
  if (writing) {
    if (errnum == ENOSPC) {
      return Error::cocoa(NSFileWriteOutOfSpaceError,
                          "The file couldn’t be saved because there isn’t enough space.", std::move(posix));
    }
    return Error::cocoa(NSFileWriteUnknownError, "The file couldn’t be saved. " + reason(errnum) + ".",
                        std::move(posix));
  }
  return Error::cocoa(NSFileReadUnknownError, "The file couldn’t be opened. " + reason(errnum) + ".",
                      std::move(posix));
}

}  // namespace files

// Without `append`, writing starts at offset 0 over the existing content, which is not truncated;
// with it, the kernel moves to the end before each write.
std::optional<FileHandle> FileHandle::forWriting(const std::filesystem::path& path, bool append,
                                                 Error* error) {
  // No O_CREAT: like the framework, a missing file is an error, never silently recreated.
  return openHandle(path, O_WRONLY | (append ? O_APPEND : 0), true, error,
                    [](int fd) { return FileHandle(fd); });
}

std::optional<FileHandle> FileHandle::forReading(const std::filesystem::path& path, Error* error) {
  return openHandle(path, O_RDONLY, false, error, [](int fd) { return FileHandle(fd); });
}

std::optional<FileHandle> FileHandle::forUpdating(const std::filesystem::path& path, Error* error) {
  return openHandle(path, O_RDWR, true, error, [](int fd) { return FileHandle(fd); });
}

// -1 marks a handle that owns nothing, so the moved-from object closes nothing.
FileHandle::FileHandle(FileHandle&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

FileHandle& FileHandle::operator=(FileHandle&& other) noexcept {
  // Without this check a self-move would close the descriptor and lose it.
  if (this != &other) {
    closeCompat();
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

FileHandle::~FileHandle() { closeCompat(); }

// The new position, counted from the start, is also the file's length.
std::optional<std::uint64_t> FileHandle::seekToEnd(Error* error) {
  off_t end = ::lseek(fd_, 0, SEEK_END);
  if (end < 0) {
    fail(error, errno, false);
    return std::nullopt;
  }
  return static_cast<std::uint64_t>(end);
}

bool FileHandle::seek(std::uint64_t offset, Error* error) {
  // off_t is signed, so a larger offset would turn negative in the cast.
  if (offset > static_cast<std::uint64_t>(std::numeric_limits<off_t>::max()))
    return fail(error, EINVAL, false);
  if (::lseek(fd_, static_cast<off_t>(offset), SEEK_SET) < 0) return fail(error, errno, false);
  return true;
}

// After a failure, part of the data may already be in the file. If 4096 of 10000 bytes go in, the
// next call starts at the remaining 5904.
bool FileHandle::write(std::string_view data, Error* error) {
  // A signal or a nearly full disk can cut a write short; the rest goes in further calls.
  while (!data.empty()) {
    ssize_t written = ::write(fd_, data.data(), data.size());
    if (written < 0) {
      if (errno == EINTR) continue;
      return fail(error, errno, true);
    }
    // No progress on non-empty data would loop forever, so it is reported as an I/O error.
    if (written == 0) return fail(error, EIO, true);
    data.remove_prefix(static_cast<std::size_t>(written));
  }
  return true;
}

// Reads from the current position, not from the start; an error drops what was read so far.
std::optional<std::string> FileHandle::readToEnd(Error* error) {
  std::string result;
  char buffer[65536];
  for (;;) {
    ssize_t got = ::read(fd_, buffer, sizeof buffer);
    if (got < 0) {
      if (errno == EINTR) continue;
      fail(error, errno, false);
      return std::nullopt;
    }
    if (got == 0) return result;
    result.append(buffer, static_cast<std::size_t>(got));
  }
}

bool FileHandle::synchronize(Error* error) {
  // write() may leave data in the kernel's cache; fsync waits until it has been passed to the
  // device.
  if (::fsync(fd_) != 0) return fail(error, errno, true);
  return true;
}

// Starts write-back of the range and ignores the result, so it is a hint and no promise that the
// data is stored; synchronize() is the call that reports that.
void FileHandle::startWritingOut(std::uint64_t offset, std::uint64_t length) {
  ::sync_file_range(fd_, static_cast<off64_t>(offset), static_cast<off64_t>(length), SYNC_FILE_RANGE_WRITE);
}

// Gives no sign of failure, and does not move the file position.
void FileHandle::truncateCompat(std::uint64_t offset) {
  if (fd_ < 0 || offset > static_cast<std::uint64_t>(std::numeric_limits<off_t>::max())) return;
  while (::ftruncate(fd_, static_cast<off_t>(offset)) != 0 && errno == EINTR) {
  }
}

// The field becomes -1 as the descriptor is closed, so a second call, or the destructor after it,
// does nothing.
void FileHandle::closeCompat() {
  // close() is not retried on EINTR: on Linux the descriptor is gone either way.
  if (fd_ >= 0) ::close(std::exchange(fd_, -1));
}

}  // namespace platform::foundation
