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

}  // namespace

std::optional<std::string> read(const std::filesystem::path& path, Error* error) {
  auto handle = FileHandle::forReading(path, error);
  if (!handle) return std::nullopt;
  return handle->readToEnd(error);
}

bool writeAtomically(const std::filesystem::path& path, std::string_view data, Error* error) {
  std::filesystem::path folder = path.parent_path();
  if (folder.empty()) folder = ".";
  std::filesystem::path temporary;
  int fd = -1;
  for (int attempt = 0; attempt < 100 && fd < 0; ++attempt) {
    temporary = folder / temporaryName(path);
    // 0666 before the umask, the mode any newly created file gets.
    fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd < 0 && errno != EEXIST && errno != EINTR) return fail(error, errno, true);
  }
  if (fd < 0) return fail(error, EEXIST, true);
  if (!writeAll(fd, data)) {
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

bool moveNoReplaceByLinking(const std::filesystem::path& from, const std::filesystem::path& to,
                            Error* error) {
  // link() never replaces: it fails with EEXIST when `to` exists, so of two racers one wins.
  if (::link(from.c_str(), to.c_str()) != 0) return fail(error, errno, true);
  if (::unlink(from.c_str()) != 0) {
    int errnum = errno;
    // Another mover took `from` under another name between our link and unlink; its move
    // stands, ours is undone, so the file is never claimed twice.
    if (errnum == ENOENT) ::unlink(to.c_str());
    return fail(error, errnum, true);
  }
  return true;
}

bool moveNoReplace(const std::filesystem::path& from, const std::filesystem::path& to, Error* error) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return true;
  int errnum = errno;
  // Some file systems (and older kernels) refuse the flag itself; linking keeps the guarantee.
  if (errnum == EINVAL || errnum == ENOSYS || errnum == ENOTSUP)
    return moveNoReplaceByLinking(from, to, error);
  return fail(error, errnum, true);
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
