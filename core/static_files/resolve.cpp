/*
 * Maps decoded path segments to an open file beneath a root directory. decode_segments rejects any
 * piece that could name another place once decoded. open_beneath then tries openat2 with
 * RESOLVE_BENEATH; if the kernel lacks it (ENOSYS), it records that in a process-wide flag and
 * walks with one openat per segment, following no symlinks. finish_open attaches fstat data to the
 * descriptor or classifies errno as missing or failed, and FileHandle owns every descriptor so
 * early returns close it.
 */
#include "core/static_files/resolve.hpp"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>

#include "core/base/ascii.hpp"

namespace ombrel {

namespace {

// O_NONBLOCK keeps a FIFO from blocking the open, and O_NOCTTY keeps a terminal device from
// becoming the controlling terminal.
constexpr int kReadFlags = O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY;


std::optional<std::string> decode_segment(std::string_view piece) {
  std::string decoded;
  decoded.reserve(piece.size());
  for (std::size_t i = 0; i < piece.size(); ++i) {
    char c = piece[i];
    if (c == '%') {
      // A '%' needs two more characters, so "a%2" fails because i + 2 equals the size.
      if (i + 2 >= piece.size()) return std::nullopt;
      const int high = hex_digit_value(piece[i + 1]);
      const int low = hex_digit_value(piece[i + 2]);
      if (high < 0 || low < 0) return std::nullopt;
      c = static_cast<char>(high * 16 + low);
      i += 2;
    }
    // This check runs after decoding, so "%2F" and a literal "/" are both refused, as is "%00".
    if (c == '/' || c == '\\' || c == '\0') return std::nullopt;
    decoded += c;
  }
  // This also runs after decoding, so "%2e%2e" is refused just like "..".
  if (decoded == "." || decoded == "..") return std::nullopt;
  return decoded;
}

bool is_missing_error(int error) noexcept {
  // ELOOP: a symlink the walk refuses; EXDEV: a path that would leave the
  // root; ENOTDIR: a file where a directory was expected.
  return error == ENOENT || error == ENOTDIR || error == ELOOP || error == EXDEV || error == ENAMETOOLONG;
}

std::optional<OpenedFile> finish_open(int fd, OpenFailure& failure) {
  if (fd < 0) {
    // errno still holds the open's error here, so nothing that could change errno may run between
    // the open and this line.
    failure.error = errno;
    failure.kind = is_missing_error(failure.error) ? OpenFailure::Kind::missing : OpenFailure::Kind::failed;
    return std::nullopt;
  }
  OpenedFile opened;
  // The handle owns fd before fstat runs, so a failed fstat closes it when `opened` is dropped.
  opened.handle = FileHandle(fd);
  if (::fstat(fd, &opened.info) != 0) {
    failure.error = errno;
    failure.kind = OpenFailure::Kind::failed;
    return std::nullopt;
  }
  return opened;
}

// Set once the kernel said it has no openat2.
std::atomic<bool> no_openat2{false};

int openat2_beneath(int dir, const char* path) noexcept {
  open_how how{};
  how.flags = static_cast<std::uint64_t>(kReadFlags);
  // RESOLVE_BENEATH refuses any step, a symlink or ".." included, that would leave `dir` (EXDEV),
  // and RESOLVE_NO_MAGICLINKS refuses /proc-style links (ELOOP).
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
  return static_cast<int>(::syscall(SYS_openat2, dir, path, &how, sizeof how));
}

int open_per_segment(int root, const std::vector<std::string>& segments) noexcept {
  // No segments means the root itself, opened readable so that fstat reports a directory.
  if (segments.empty()) return ::openat(root, ".", kReadFlags | O_DIRECTORY);
  FileHandle current;
  int dir = root;
  for (std::size_t i = 0; i + 1 < segments.size(); ++i) {
    // Intermediate directories are opened O_PATH, only to walk through them; O_NOFOLLOW turns a
    // symlink into ELOOP, which counts as missing.
    const int next = ::openat(dir, segments[i].c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (next < 0) return -1;
    // Assigning closes the previous intermediate directory, which is no longer needed once `next`
    // is open.
    current = FileHandle(next);
    dir = current.get();
  }
  return ::openat(dir, segments.back().c_str(), kReadFlags | O_NOFOLLOW);
}

// Decoded segments hold no '/', so joining them with '/' gives exactly one path component per
// segment.
std::string joined(const std::vector<std::string>& segments) {
  if (segments.empty()) return ".";
  std::string path;
  for (const std::string& segment : segments) {
    if (!path.empty()) path += '/';
    path += segment;
  }
  return path;
}

}  // namespace

FileHandle& FileHandle::operator=(FileHandle&& other) noexcept {
  if (this != &other) {
    // The self-check keeps x = std::move(x) from closing the descriptor it keeps.
    if (fd_ >= 0) ::close(fd_);
    fd_ = other.release();
  }
  return *this;
}

FileHandle::~FileHandle() {
  if (fd_ >= 0) ::close(fd_);
}

int FileHandle::release() noexcept {
  const int fd = fd_;
  fd_ = -1;
  return fd;
}

std::optional<std::vector<std::string>> decode_segments(const std::vector<std::string_view>& encoded) {
  std::vector<std::string> segments;
  segments.reserve(encoded.size());
  for (std::string_view piece : encoded) {
    // Empty pieces come from repeated or trailing slashes, so "a//b/" gives {"a", "b"}.
    if (piece.empty()) continue;
    std::optional<std::string> segment = decode_segment(piece);
    if (!segment) return std::nullopt;
    segments.push_back(std::move(*segment));
  }
  return segments;
}

std::optional<OpenedFile> open_beneath(int root, const std::vector<std::string>& segments, Beneath how,
                                       OpenFailure& failure) {
  if (how == Beneath::kernel && !no_openat2.load(std::memory_order_relaxed)) {
    const std::string path = joined(segments);
    int fd = -1;
    do {
      fd = openat2_beneath(root, path.c_str());
    } while (fd < 0 && errno == EAGAIN);  // a rename raced the lookup
    // Any result other than ENOSYS is final, whether a success or a real error; ENOSYS alone falls
    // through to the per-segment walk.
    if (fd >= 0 || errno != ENOSYS) return finish_open(fd, failure);
    // Relaxed order is enough, because the flag guards no other data and a thread that misses it
    // only gets ENOSYS once more.
    no_openat2.store(true, std::memory_order_relaxed);
  }
  return finish_open(open_per_segment(root, segments), failure);
}

std::optional<OpenedFile> open_name_beneath(int dir, const std::string& name, Beneath how, OpenFailure& failure) {
  return open_beneath(dir, std::vector<std::string>{name}, how, failure);
}

FileHandle open_root_directory(const std::string& path) {
  // O_PATH is enough for a root, since it serves only as the base of openat and openat2.
  return FileHandle(::open(path.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
}

}  // namespace ombrel
