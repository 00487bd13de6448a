#pragma once
// File handles and the few file-manager operations the system uses. All failures are values.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/foundation/Error.h"

namespace platform::foundation {

class FileHandle {
 public:
  // O_WRONLY; with `append` every write lands at the end (O_APPEND), whatever other writers do.
  static std::optional<FileHandle> forWriting(const std::filesystem::path& path, bool append = false,
                                              Error* error = nullptr);
  static std::optional<FileHandle> forReading(const std::filesystem::path& path, Error* error = nullptr);
  static std::optional<FileHandle> forUpdating(const std::filesystem::path& path, Error* error = nullptr);

  FileHandle(FileHandle&& other) noexcept;
  FileHandle& operator=(FileHandle&& other) noexcept;
  FileHandle(const FileHandle&) = delete;
  FileHandle& operator=(const FileHandle&) = delete;
  ~FileHandle();  // closes

  int fileDescriptor() const { return fd_; }
  std::optional<std::uint64_t> seekToEnd(Error* error = nullptr);
  bool seek(std::uint64_t offset, Error* error = nullptr);
  // Writes all bytes (retrying short writes and EINTR).
  bool write(std::string_view data, Error* error = nullptr);
  std::optional<std::string> readToEnd(Error* error = nullptr);
  bool synchronize(Error* error = nullptr);
  // Starts writing the given bytes out to the disk without waiting for them, so that a later
  // synchronize() has little left to do. Only a hint: errors are left to synchronize().
  void startWritingOut(std::uint64_t offset, std::uint64_t length);
  // Truncates at `offset`; swallows any error.
  void truncateCompat(std::uint64_t offset);
  // Closes; swallows any error. Closing twice is harmless.
  void closeCompat();

 private:
  explicit FileHandle(int fd) : fd_(fd) {}
  int fd_ = -1;
};

namespace files {
std::optional<std::string> read(const std::filesystem::path& path, Error* error = nullptr);
// The whole of a regular file of at most `maxBytes` bytes, read without ever waiting: a FIFO,
// socket, device or folder at the path is refused before anything is opened that could block
// (and again on the descriptor, should the name have been swapped meanwhile). A missing file
// fails as read() does (NSFileNoSuchFileError); anything but a regular file with POSIX EINVAL
// underneath, a larger one (also one that grew while read) with EFBIG. Without `followLinks`
// a link at the path is refused too.
std::optional<std::string> readRegularFile(const std::filesystem::path& path, Error* error = nullptr,
                                           std::uint64_t maxBytes = UINT64_MAX, bool followLinks = true);
// Whether `error` says the file is not there.
bool isMissingFile(const Error& error);
// Writes to a temporary file in the same folder and renames it into place: readers see the old
// file or the new one whole, never a half-written one.
bool writeAtomically(const std::filesystem::path& path, std::string_view data, Error* error = nullptr);
// As writeAtomically, for files that must survive a power loss: the data is on the disk before
// the rename and the rename before the return (the folder is flushed after it), so a crash of
// the machine leaves the old file or the new one whole, never an empty or truncated one.
// `permissions` are those of a new file before the umask.
bool writeDurably(const std::filesystem::path& path, std::string_view data, Error* error = nullptr,
                  unsigned permissions = 0666);
// Flushes a file's data, or a folder's entries, to the disk. A file system that cannot flush
// what is asked (EINVAL) counts as done.
bool synchronize(const std::filesystem::path& path, Error* error = nullptr);
bool createDirectory(const std::filesystem::path& path, bool intermediates = true, Error* error = nullptr);
// Entries of a folder (full paths); absent when it cannot be listed.
std::optional<std::vector<std::filesystem::path>> contents(const std::filesystem::path& folder,
                                                           Error* error = nullptr);
// Renames without ever replacing an existing destination (renameat2 RENAME_NOREPLACE, with a
// link-and-unlink fallback). Fails with EEXIST when the destination exists (a Cocoa write error
// whose underlying POSIX error is EEXIST). On a file system that refuses both the flag and hard
// links (exFAT, some FUSE), a plain rename is made once the destination is seen not to exist:
// there the guarantee holds against everything but a writer racing for the same name.
bool moveNoReplace(const std::filesystem::path& from, const std::filesystem::path& to,
                   Error* error = nullptr);
// The fallback on its own, for file systems that refuse renameat2 (and for its tests).
bool moveNoReplaceByLinking(const std::filesystem::path& from, const std::filesystem::path& to,
                            Error* error = nullptr);
// Tests: the two calls behind moveNoReplace, so a test can act as a file system that refuses
// them. Each returns 0 or -1 with errno set; nullptr puts the system's call back.
struct MoveCalls {
  int (*renameNoReplace)(const char* from, const char* to) = nullptr;
  int (*link)(const char* from, const char* to) = nullptr;
};
void setMoveCallsForTesting(MoveCalls calls);
bool remove(const std::filesystem::path& path, Error* error = nullptr);
bool exists(const std::filesystem::path& path);
std::optional<std::uint64_t> size(const std::filesystem::path& path);
// Free bytes on the volume that holds `path`.
std::optional<std::uint64_t> availableCapacity(const std::filesystem::path& path);
// An Error for the current errno, in the POSIX domain, with a Cocoa wrapper for writes
// (ENOSPC becomes Cocoa 640 with the POSIX error underneath).
Error errorFromErrno(int errnum, bool writing);
}  // namespace files

}  // namespace platform::foundation
