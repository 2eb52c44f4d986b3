#pragma once
// Opening a file of a served directory from a request path, so that nothing
// outside the directory can ever be reached: segments are decoded strictly,
// and the kernel resolves them beneath the directory (openat2 with
// RESOLVE_BENEATH), symlinks included.

#include <sys/stat.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ombrel {

/// An open file descriptor, closed with its owner.
class FileHandle {
 public:
  FileHandle() noexcept = default;
  explicit FileHandle(int fd) noexcept : fd_(fd) {}
  FileHandle(FileHandle&& other) noexcept : fd_(other.release()) {}
  FileHandle& operator=(FileHandle&& other) noexcept;
  FileHandle(const FileHandle&) = delete;
  FileHandle& operator=(const FileHandle&) = delete;
  ~FileHandle();

  int get() const noexcept { return fd_; }
  explicit operator bool() const noexcept { return fd_ >= 0; }
  int release() noexcept;

 private:
  int fd_ = -1;
};

/// The decoded segments of the encoded path pieces below a mount: each
/// piece percent-decoded ("+" stays "+"); none when a piece is "." or "..",
/// holds "/", "\" or NUL once decoded, or a malformed escape. The pieces
/// that are empty (repeated slashes) are skipped.
std::optional<std::vector<std::string>> decode_segments(const std::vector<std::string_view>& encoded);

/// How a path is resolved beneath the root.
enum class Beneath {
  /// openat2 with RESOLVE_BENEATH: symlinks that stay inside are followed;
  /// falls back to `per_segment` where the kernel lacks openat2.
  kernel,
  /// openat one segment at a time with O_NOFOLLOW: no symlink is followed.
  per_segment,
};

/// A file opened for reading, with what fstat said of it.
struct OpenedFile {
  FileHandle handle;
  struct stat info {};
};

/// Why a file could not be opened: `missing` (nothing there, or outside the
/// root: the client is told 404 and no one else), or `failed` (the system
/// refused: permissions, I/O; told 500 with a log line).
struct OpenFailure {
  enum class Kind { missing, failed };
  Kind kind = Kind::missing;
  int error = 0;
};

/// Opens `segments` (from `decode_segments`) beneath the directory `root`
/// (an O_PATH or O_RDONLY descriptor of it). Directories and files that are
/// not regular come back as they are (fstat tells): the caller decides.
/// Never blocks on a FIFO.
std::optional<OpenedFile> open_beneath(int root, const std::vector<std::string>& segments, Beneath how,
                                       OpenFailure& failure);

/// Opens one name inside the directory `dir`, as `open_beneath` would.
std::optional<OpenedFile> open_name_beneath(int dir, const std::string& name, Beneath how, OpenFailure& failure);

/// Opens a directory to serve from; none (errno set) when it is not one.
FileHandle open_root_directory(const std::string& path);

}  // namespace ombrel
