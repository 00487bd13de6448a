// The file-manager operations: reading, atomic writing, folders, moves that never replace.
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <random>
#include <system_error>

#include "platform/foundation/FileHandle.h"

namespace platform::foundation::files {

namespace {

bool fail(Error* error, int errnum, bool writing) {
  if (error) *error = errorFromErrno(errnum, writing);
  return false;
}

// A name no other writer in this or another process picks: process id, a counter and a random
// part, tried with O_EXCL anyway.
std::string temporaryName(const std::filesystem::path& target) {
  static std::atomic<unsigned> counter{0};
  thread_local std::mt19937_64 random{std::random_device{}()};
  return "." + target.filename().string() + ".tmp-" + std::to_string(::getpid()) + "-" +
         std::to_string(counter.fetch_add(1)) + "-" + std::to_string(random() & 0xffffffu);
}

bool writeAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t written = ::write(fd, data.data(), data.size());
    if (written < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (written == 0) {
      errno = EIO;
      return false;
    }
    data.remove_prefix(static_cast<std::size_t>(written));
  }
  return true;
}

// fsync, with EINVAL (a file system or special file that has nothing to flush) counted as done.
bool flushDescriptor(int fd) {
  while (::fsync(fd) != 0) {
    if (errno == EINTR) continue;
    return errno == EINVAL;
  }
  return true;
}

int systemRenameNoReplace(const char* from, const char* to) {
  return ::renameat2(AT_FDCWD, from, AT_FDCWD, to, RENAME_NOREPLACE);
}
int systemLink(const char* from, const char* to) { return ::link(from, to); }

std::atomic<int (*)(const char*, const char*)> gRenameNoReplace{systemRenameNoReplace};
std::atomic<int (*)(const char*, const char*)> gLink{systemLink};

// The file system refuses the no-replace flag itself, not this rename.
bool refusesNoReplace(int errnum) { return errnum == EINVAL || errnum == ENOSYS || errnum == ENOTSUP; }
// The file system has no hard links (vfat and exFAT say EPERM, FUSE file systems any of these).
bool refusesLinks(int errnum) {
  return errnum == EPERM || errnum == ENOTSUP || errnum == ENOSYS || errnum == EINVAL || errnum == EMLINK;
}

}  // namespace

std::optional<std::string> read(const std::filesystem::path& path, Error* error) {
  auto handle = FileHandle::forReading(path, error);
  if (!handle) return std::nullopt;
  return handle->readToEnd(error);
}

std::optional<std::string> readRegularFile(const std::filesystem::path& path, Error* error,
                                           std::uint64_t maxBytes, bool followLinks) {
  auto refuse = [&](int errnum) -> std::optional<std::string> {
    if (error && errnum == EINVAL)
      *error =
          Error::cocoa(NSFileReadUnknownError, "The file couldn’t be opened because it isn’t a regular file.",
                       std::make_shared<Error>(Error::posix(EINVAL)));
    else
      fail(error, errnum, false);
    return std::nullopt;
  };
  struct stat info {};
  if ((followLinks ? ::stat(path.c_str(), &info) : ::lstat(path.c_str(), &info)) != 0) return refuse(errno);
  if (!S_ISREG(info.st_mode)) return refuse(EINVAL);
  if (static_cast<std::uint64_t>(info.st_size) > maxBytes) return refuse(EFBIG);
  int fd;
  do {
    fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC | (followLinks ? 0 : O_NOFOLLOW));
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return refuse(errno == ELOOP ? EINVAL : errno);
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  if (::fstat(fd, &info) != 0) return refuse(errno);
  if (!S_ISREG(info.st_mode)) return refuse(EINVAL);
  std::string out;
  out.reserve(
      static_cast<std::size_t>(std::min<std::uint64_t>(static_cast<std::uint64_t>(info.st_size), maxBytes)));
  char buffer[64 * 1024];
  for (;;) {
    ssize_t got = ::read(fd, buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return refuse(errno);
    if (got == 0) return out;
    if (static_cast<std::uint64_t>(got) > maxBytes - out.size()) return refuse(EFBIG);
    out.append(buffer, static_cast<std::size_t>(got));
  }
}

bool isMissingFile(const Error& error) {
  return error.domain == NSCocoaErrorDomain && error.code == NSFileNoSuchFileError;
}

namespace {

// Both writes share this: a temporary file beside the target, renamed over it. A durable write
// flushes the data before the rename (else a power loss can leave the new name on an empty or
// short file) and the folder after it (else the rename itself can be lost).
bool replaceFile(const std::filesystem::path& path, std::string_view data, bool durable, unsigned permissions,
                 Error* error) {
  std::filesystem::path folder = path.parent_path();
  if (folder.empty()) folder = ".";
  std::filesystem::path temporary;
  int fd = -1;
  for (int attempt = 0; attempt < 100 && fd < 0; ++attempt) {
    temporary = folder / temporaryName(path);
    fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, static_cast<mode_t>(permissions));
    if (fd < 0 && errno != EEXIST && errno != EINTR) return fail(error, errno, true);
  }
  if (fd < 0) return fail(error, EEXIST, true);
  bool written = writeAll(fd, data);
  if (written && durable) written = flushDescriptor(fd);
  if (!written) {
    int errnum = errno;
    ::close(fd);
    ::unlink(temporary.c_str());
    return fail(error, errnum, true);
  }
  // A failing close can be the first report of a full disk on some file systems.
  if (::close(fd) != 0 && errno != EINTR) {
    int errnum = errno;
    ::unlink(temporary.c_str());
    return fail(error, errnum, true);
  }
  if (::rename(temporary.c_str(), path.c_str()) != 0) {
    int errnum = errno;
    ::unlink(temporary.c_str());
    return fail(error, errnum, true);
  }
  // The new file is in place whatever happens here; a folder that cannot be flushed is no
  // reason to report the write as failed.
  if (durable) synchronize(folder);
  return true;
}

}  // namespace

bool writeAtomically(const std::filesystem::path& path, std::string_view data, Error* error) {
  // 0666 before the umask, the mode any newly created file gets.
  return replaceFile(path, data, false, 0666, error);
}

bool writeDurably(const std::filesystem::path& path, std::string_view data, Error* error,
                  unsigned permissions) {
  return replaceFile(path, data, true, permissions, error);
}

bool synchronize(const std::filesystem::path& path, Error* error) {
  int fd;
  do {
    fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return fail(error, errno, true);
  bool flushed = flushDescriptor(fd);
  int errnum = errno;
  ::close(fd);
  if (!flushed) return fail(error, errnum, true);
  return true;
}

bool createDirectory(const std::filesystem::path& path, bool intermediates, Error* error) {
  if (!intermediates) {
    if (::mkdir(path.c_str(), 0777) != 0) return fail(error, errno, true);
    return true;
  }
  std::error_code ec;
  std::filesystem::create_directories(path, ec);
  if (ec) return fail(error, ec.value(), true);
  // create_directories is content when the path exists, whatever it is; a file is no folder.
  if (!std::filesystem::is_directory(path, ec)) return fail(error, ENOTDIR, true);
  return true;
}

std::optional<std::vector<std::filesystem::path>> contents(const std::filesystem::path& folder,
                                                           Error* error) {
  std::error_code ec;
  std::vector<std::filesystem::path> entries;
  std::filesystem::directory_iterator it(folder, ec), end;
  for (; !ec && it != end; it.increment(ec)) entries.push_back(it->path());
  if (ec) {
    fail(error, ec.value(), false);
    return std::nullopt;
  }
  std::sort(entries.begin(), entries.end());
  return entries;
}

void setMoveCallsForTesting(MoveCalls calls) {
  gRenameNoReplace = calls.renameNoReplace ? calls.renameNoReplace : systemRenameNoReplace;
  gLink = calls.link ? calls.link : systemLink;
}

namespace {

// The second half of a move by linking: the old name goes once the new one stands.
bool unlinkSource(const std::filesystem::path& from, const std::filesystem::path& to, Error* error) {
  if (::unlink(from.c_str()) != 0) {
    int errnum = errno;
    // Another mover took `from` under another name between our link and unlink; its move
    // stands, ours is undone, so the file is never claimed twice.
    if (errnum == ENOENT) ::unlink(to.c_str());
    return fail(error, errnum, true);
  }
  return true;
}

}  // namespace

bool moveNoReplaceByLinking(const std::filesystem::path& from, const std::filesystem::path& to,
                            Error* error) {
  // link() never replaces: it fails with EEXIST when `to` exists, so of two racers one wins.
  if (gLink.load()(from.c_str(), to.c_str()) != 0) return fail(error, errno, true);
  return unlinkSource(from, to, error);
}

bool moveNoReplace(const std::filesystem::path& from, const std::filesystem::path& to, Error* error) {
  if (gRenameNoReplace.load()(from.c_str(), to.c_str()) == 0) return true;
  int errnum = errno;
  // Some file systems (and older kernels) refuse the flag itself; linking keeps the guarantee.
  if (!refusesNoReplace(errnum)) return fail(error, errnum, true);
  if (gLink.load()(from.c_str(), to.c_str()) == 0) return unlinkSource(from, to, error);
  errnum = errno;
  if (!refusesLinks(errnum)) return fail(error, errnum, true);
  // Neither can be had here. Failing for ever would strand the file under its old name on
  // such a disk, so the destination is checked and a plain rename made.
  struct stat info;
  if (::lstat(to.c_str(), &info) == 0) return fail(error, EEXIST, true);
  if (errno != ENOENT) return fail(error, errno, true);
  if (::rename(from.c_str(), to.c_str()) != 0) return fail(error, errno, true);
  return true;
}

bool remove(const std::filesystem::path& path, Error* error) {
  std::error_code ec;
  auto status = std::filesystem::symlink_status(path, ec);
  if (ec || !std::filesystem::exists(status)) return fail(error, ec ? ec.value() : ENOENT, true);
  std::filesystem::remove_all(path, ec);
  if (ec) return fail(error, ec.value(), true);
  return true;
}

bool exists(const std::filesystem::path& path) {
  std::error_code ec;
  return std::filesystem::exists(path, ec);
}

std::optional<std::uint64_t> size(const std::filesystem::path& path) {
  struct stat info;
  if (::stat(path.c_str(), &info) != 0) return std::nullopt;
  return static_cast<std::uint64_t>(info.st_size);
}

std::optional<std::uint64_t> availableCapacity(const std::filesystem::path& path) {
  // A folder about to be created lives on the volume of its nearest existing ancestor.
  std::filesystem::path probe = path.empty() ? std::filesystem::path(".") : path;
  for (;;) {
    struct statvfs volume;
    if (::statvfs(probe.c_str(), &volume) == 0) {
      return static_cast<std::uint64_t>(volume.f_bavail) * static_cast<std::uint64_t>(volume.f_frsize);
    }
    if (errno != ENOENT) return std::nullopt;
    std::filesystem::path parent = probe.parent_path();
    if (parent.empty()) parent = ".";
    if (parent == probe) return std::nullopt;  // the root or a vanished working folder
    probe = std::move(parent);
  }
}

}  // namespace platform::foundation::files
