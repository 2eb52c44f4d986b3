/*
 * Creates a uniquely named temporary file for upload bytes and appends to it, keeping count of the
 * bytes written. create picks the directory, lets mkostemp fill in the name, and gives the
 * descriptor and path to a shared SpillFile, whose destructor unlinks and closes them.
 */
#include "core/multipart/spill_file.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace ombrel {

std::variant<std::shared_ptr<SpillFile>, std::string> SpillFile::create(const std::string& directory) {
  std::string dir = directory;
  if (dir.empty()) {
    const char* tmpdir = std::getenv("TMPDIR");
    dir = tmpdir != nullptr && *tmpdir != '\0' ? tmpdir : "/tmp";
  }
  std::string path = dir + (dir.ends_with('/') ? "" : "/") + "ombrel-upload-XXXXXX";
  // mkostemp replaces the X's in place, so it needs a writable, NUL-terminated copy of the path.
  std::vector<char> name(path.begin(), path.end());
  name.push_back('\0');
  const int fd = ::mkostemp(name.data(), O_CLOEXEC);
  if (fd < 0) return "cannot create a file in " + dir + ": " + std::strerror(errno);
  return std::shared_ptr<SpillFile>(new SpillFile(fd, std::string(name.data())));
}

SpillFile::~SpillFile() {
  ::unlink(path_.c_str());
  ::close(fd_);
}

bool SpillFile::append(std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t written = ::write(fd_, bytes.data(), bytes.size());
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) {
      if (written == 0) errno = ENOSPC;  // a regular file that takes nothing is full
      return false;
    }
    // A short write drops only the bytes taken, and the loop sends the rest again.
    bytes.remove_prefix(static_cast<std::size_t>(written));
    size_ += static_cast<std::uint64_t>(written);
  }
  return true;
}

}  // namespace ombrel
