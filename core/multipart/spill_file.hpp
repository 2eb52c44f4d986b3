#pragma once
// A temporary file holding one upload's bytes once they outgrow memory.
// It lives exactly as long as its owner: the destructor unlinks and closes
// it, so an upload abandoned halfway leaves nothing on disk.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <variant>

namespace ombrel {

class SpillFile {
 public:
  /// Creates an empty file named "ombrel-upload-XXXXXX" in `directory`
  /// ($TMPDIR, else /tmp, when empty), open for reading and writing and
  /// closed on exec. On failure, the reason (strerror text with the path).
  static std::variant<std::shared_ptr<SpillFile>, std::string> create(const std::string& directory);

  SpillFile(const SpillFile&) = delete;
  SpillFile& operator=(const SpillFile&) = delete;
  ~SpillFile();

  /// Appends every byte (write(2), retried on short writes and EINTR);
  /// false with errno set when the disk refuses.
  bool append(std::string_view bytes);

  int fd() const noexcept { return fd_; }
  const std::string& path() const noexcept { return path_; }
  std::uint64_t size() const noexcept { return size_; }

 private:
  SpillFile(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}

  int fd_;
  std::string path_;
  std::uint64_t size_ = 0;
};

}  // namespace ombrel
